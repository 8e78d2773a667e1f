// Standard port access: the port binding helper's state and the administrator commands.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../api';
import { useApp } from '../app-context';
import type { PortSetup } from '../types';
import { Button, Card, ErrorText, Notice, Spinner } from '../ui';

export type PortAccessState = 'ready' | 'not-ready' | 'unknown';

export function PortAccessCard({ compact, onState }: { compact?: boolean; onState?: (s: PortAccessState) => void }) {
  const app = useApp();
  const [setup, setSetup] = useState<PortSetup | null>(null);
  const [ready, setReady] = useState<boolean | null>(null);
  const [rejected, setRejected] = useState(false);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState('');
  const [manual, setManual] = useState(false);

  const load = async () => {
    try {
      const s = await call<PortSetup>('/api/port-setup');
      setSetup(s);
      setError('');
      const isReady = s.native.available && s.native.state === 'ready';
      setReady(isReady);
      setRejected(s.native.available && s.native.state !== '' && !isReady);
      onState?.(isReady ? 'ready' : 'not-ready');
    } catch (err) {
      setError(errorText(err));
      setReady(false);
      onState?.('not-ready');
    }
  };
  useEffect(() => {
    if (app.local) void load();
  }, []);

  if (!app.local) {
    return <Notice tone="info" title="Standard port access">Open Vellastone on the computer running your decoys to approve port access.</Notice>;
  }

  const act = async (route: 'enable' | 'remove') => {
    setBusy(route);
    setMessage('');
    setError('');
    try {
      await call(`/api/port-setup/${route}`, { method: 'POST', body: {} });
      if (route === 'enable') {
        await load();
        setMessage(ready ? 'Access verified. Standard port listeners have been retried.' : 'The helper is not ready yet. Check its status or try Repair port access.');
      } else {
        setMessage('Helper removed. Existing decoy listeners close when monitoring stops.');
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(setup?.commands ?? '');
      app.toast('Commands copied');
    } catch {
      app.toast('Select the commands and copy them by hand.');
    }
  };

  const body = (
    <div class="stack">
      {ready === null && !error ? <Spinner label="Checking port access…" /> : null}
      {ready ? <Notice tone="good" title="Port access is ready.">{app.status?.config.onboarded ? 'Decoys can listen on standard ports below 1024.' : 'Port access is ready. Monitoring starts when you finish setup.'}</Notice> : null}
      {ready === false ? (
        <p>Some decoys use standard ports below 1024, which need a small helper that an administrator starts once. {setup?.ports.length ? <>Ports: <span class="mono">{setup.ports.join(', ')}</span></> : null}</p>
      ) : null}
      {message ? <p role="status">{message}</p> : null}
      <ErrorText text={error} />
      <div class="row-actions">
        {ready === false ? <Button kind="primary" busy={busy === 'enable'} onClick={() => act('enable')}>{rejected ? 'Repair port access' : 'Enable standard ports'}</Button> : null}
        {ready ? <Button busy={busy === 'enable'} onClick={() => act('enable')}>Update port access</Button> : null}
        {ready ? <Button kind="ghost" busy={busy === 'remove'} onClick={() => act('remove')}>Remove helper</Button> : null}
      </div>
      {setup ? (
        <details open={manual} onToggle={(e) => setManual((e.currentTarget as HTMLDetailsElement).open)}>
          <summary>Advanced: manual setup</summary>
          <p class="hint">{setup.notice}</p>
          <pre class="commands mono">{setup.commands}</pre>
          <Button small icon="copy" onClick={copy}>Copy commands</Button>
        </details>
      ) : null}
    </div>
  );
  return compact ? <div class="port-access">{body}</div> : <Card title="Standard port access">{body}</Card>;
}
