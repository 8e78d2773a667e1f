import { useState } from 'preact/hooks';
import { call, errorText } from '../api';
import { Icon, Mark } from '../icons';
import { Button, ErrorText, Field } from '../ui';

export function SignIn({ onSignedIn }: { onSignedIn: (csrf: string) => Promise<void> }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const r = await call<{ csrf: string }>('/api/login', { method: 'POST', body: { username, password } });
      await onSignedIn(r.csrf);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="signin">
      <section class="signin-intro" aria-label="About Vellastone">
        <Mark size={64} />
        <h2>Vellastone</h2>
        <p class="signin-tagline">Quiet decoys on your home network, and clear evidence when something touches them.</p>
        <ul class="signin-points">
          <li><Icon name="decoy" /> Decoys that look like cameras, routers and servers</li>
          <li><Icon name="explore" /> A map of the devices on your network</li>
          <li><Icon name="shield" /> Your evidence stays on your computer</li>
        </ul>
      </section>
      <form class="signin-card" onSubmit={submit}>
        <h1>Remote sign-in</h1>
        <p>Use the remote account configured in Vellastone.</p>
        <Field label="Your name">{(id) => <input id={id} autoComplete="username" placeholder="e.g. Alex" value={username} onInput={(e) => setUsername(e.currentTarget.value)} required />}</Field>
        <Field label="Password">{(id) => <input id={id} type="password" autoComplete="current-password" placeholder="Your remote account password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required />}</Field>
        <ErrorText text={error} />
        <Button kind="primary" type="submit" busy={busy} class="btn-block">Sign in</Button>
        <p class="signin-foot"><Icon name="lock" size={14} /> Remote access · Encrypted connection</p>
      </form>
    </main>
  );
}
