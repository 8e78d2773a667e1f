// Standard port access: the port binding helper's state and the administrator commands.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, call, errorText } from '../api';
import { useApp } from '../app-context';
import { active, attentionCause, portSummary } from '../logic/decoys';
import type { Endpoint, PortSetup } from '../types';
import { Button, Card, ErrorText, Notice, Spinner } from '../ui';

export type PortAccessState = 'ready' | 'not-ready' | 'unknown';

// verified: the helper passed its check earlier in this setup (the wizard keeps that across its
// steps).
export function PortAccessCard({ compact, verified, onState }: { compact?: boolean; verified?: boolean; onState?: (s: PortAccessState) => void }) {
  const app = useApp();
  const [setup, setSetup] = useState<PortSetup | null>(null);
  const [ready, setReady] = useState<boolean | null>(null);
  const [rejected, setRejected] = useState(false);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState('');
  const [manual, setManual] = useState(false);
  const passed = useRef(!!verified);

  // Without the other platform's helper service (Linux) the helper is one an administrator
  // started by hand; it is ready when the decoys on standard ports listen. During setup every
  // decoy waits for setup to finish, so there the helper's answer to the last check tells.
  const helperReady = (): boolean => {
    if (!app.status?.config.onboarded) return passed.current;
    const low = (app.status?.config.modules ?? []).filter((m) => active(m) && m.endpoints.some((e) => e.port < 1024));
    return low.length > 0 && low.every((m) => m.status === 'running' || (m.status === 'limited' && attentionCause(m) !== 'port-access'));
  };

  const load = async (): Promise<boolean> => {
    try {
      const s = await call<PortSetup>('/api/port-setup');
      setSetup(s);
      setError('');
      const isReady = s.native.available ? s.native.state === 'ready' : helperReady();
      setReady(isReady);
      setRejected(s.native.available && s.native.state !== '' && !isReady);
      onState?.(isReady ? 'ready' : 'not-ready');
      return isReady;
    } catch (err) {
      setError(errorText(err));
      setReady(false);
      onState?.('not-ready');
      return false;
    }
  };
  useEffect(() => {
    if (app.local) void load();
  }, []);
  // The hand-started helper's readiness follows the decoys' statuses, which arrive with each
  // status reload (a check of port access reloads it).
  useEffect(() => {
    if (!setup || setup.native.available) return;
    const isReady = helperReady();
    setReady(isReady);
    onState?.(isReady ? 'ready' : 'not-ready');
  }, [app.status, setup]);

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
        const verified = await load();
        setMessage(verified ? 'Access verified. Standard port listeners have been retried.' : 'The helper is not ready yet. Check its status or try Repair port access.');
      } else {
        setMessage('Helper removed. Existing decoy listeners close when monitoring stops.');
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };
  // The helper started by hand: the service retries its standard-port listeners through it, or
  // answers that the helper does not answer yet.
  const check = async () => {
    setBusy('check');
    setMessage('');
    setError('');
    try {
      await call('/binding/retry', { method: 'POST', body: {} });
      passed.current = true;
      setMessage('Access verified. Standard port listeners have been retried.');
      await app.refresh();
      await load();
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) {
        passed.current = false;
        await load();
        setMessage('The helper is not ready yet. Run the commands below as an administrator, then check again.');
        setManual(true);
      } else {
        setError(errorText(err));
      }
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

  const native = !!setup?.native.available;
  const body = (
    <div class="stack">
      {ready === null && !error ? <Spinner label="Checking port access…" /> : null}
      {ready ? <Notice tone="good" title="Port access is ready.">{app.status?.config.onboarded ? 'Decoys can listen on standard ports below 1024.' : 'Port access is ready. Monitoring starts when you finish setup.'}</Notice> : null}
      {ready === false ? (
        <p>
          Some decoys use standard ports below 1024, which need a small helper that an administrator starts once.
          {native ? null : ' On this computer an administrator starts it with the commands below; then choose Check port access.'}
          {setup?.ports.length ? <> Ports: <span class="mono">{portSummary(setup.ports.map(bindingEndpoint))}</span></> : null}
        </p>
      ) : null}
      {message ? <p role="status">{message}</p> : null}
      <ErrorText text={error} />
      <div class="row-actions">
        {native && ready === false ? <Button kind="primary" busy={busy === 'enable'} onClick={() => act('enable')}>{rejected ? 'Repair port access' : 'Enable standard ports'}</Button> : null}
        {native && ready ? <Button busy={busy === 'enable'} onClick={() => act('enable')}>Update port access</Button> : null}
        {native && ready ? <Button kind="ghost" busy={busy === 'remove'} onClick={() => act('remove')}>Remove helper</Button> : null}
        {setup && !native && ready !== null ? <Button kind={ready ? 'secondary' : 'primary'} busy={busy === 'check'} onClick={check}>Check port access</Button> : null}
      </div>
      {setup ? (
        <details open={manual || (!native && ready === false)} onToggle={(e) => setManual((e.currentTarget as HTMLDetailsElement).open)}>
          <summary>{native ? 'Advanced: manual setup' : 'Port helper setup'}</summary>
          <p class="hint">{setup.notice}</p>
          <pre class="commands mono">{setup.commands}</pre>
          <Button small icon="copy" onClick={copy}>Copy commands</Button>
        </details>
      ) : null}
    </div>
  );
  return compact ? <div class="port-access">{body}</div> : <Card title="Standard port access">{body}</Card>;
}

// A binding of the helper's policy ("ip:port" or "udp ip:port") as the endpoint it opens.
function bindingEndpoint(b: string): Endpoint {
  const udp = b.startsWith('udp ');
  return { transport: udp ? 'udp' : 'tcp', port: Number(b.slice(b.lastIndexOf(':') + 1)) };
}
