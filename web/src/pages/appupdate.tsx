// Application updates: the panel of Settings and the dialog that offers a new build.
import { useEffect, useState } from 'preact/hooks';
import { call, callWithHeaders, errorText } from '../api';
import { useApp, usePoll } from '../app-context';
import { megabytes, relativeTime } from '../format';
import type { AppUpdateState, Session } from '../types';
import { Button, Card, Dialog, ErrorText, Progress, Spinner } from '../ui';

// One state poll shared by the panel and the dialog.
const listeners = new Set<(s: AppUpdateState | null, e: string) => void>();
let last: AppUpdateState | null = null;
let lastError = '';

function publish(s: AppUpdateState | null, e: string) {
  last = s ?? last;
  lastError = e;
  listeners.forEach((l) => l(last, lastError));
}

function useUpdateState(): [AppUpdateState | null, string] {
  const [state, setState] = useState(last);
  const [error, setError] = useState(lastError);
  useEffect(() => {
    const l = (s: AppUpdateState | null, e: string) => (setState(s), setError(e));
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return [state, error];
}

export function phaseLine(s: AppUpdateState): string {
  switch (s.phase) {
    case 'checking':
      return 'Checking for updates…';
    case 'downloading':
      return 'Downloading update…';
    case 'verifying':
      return 'Verifying release…';
    case 'ready':
    case 'installing':
      return 'Preparing to relaunch…';
    case 'rolled-back':
      return 'Previous version restored';
    case 'error':
      return 'Update check needs attention';
    case 'available':
      return s.available ? `Version ${s.available.version} is available` : 'Update available';
    case 'current':
      return 'You’re up to date';
    default:
      return 'Ready to check for updates';
  }
}

// The install whose relaunch the page waits for: the build it replaces and the dashboard's
// instance token then.
let waiting: { build: number; instance: string } | null = null;

// True while an install hands over to a new dashboard, so that the old one's going away is
// expected.
export function awaitingRelaunch(): boolean {
  return waiting !== null;
}

// Polls the state, opens the dialog once per offered build and follows an install to the
// relaunch.
export function AppUpdateWatcher() {
  const [state] = useUpdateState();
  const [dismissed, setDismissed] = useState<number>(0);
  const [shown, setShown] = useState<number>(0);
  const [open, setOpen] = useState(false);

  usePoll(async () => {
    try {
      const s = await call<AppUpdateState>('/api/application-update');
      publish(s, '');
      const w = waiting;
      if (w && s.build !== w.build) location.reload();
      if (w && (s.phase === 'error' || s.phase === 'rolled-back')) waiting = null;
    } catch (err) {
      publish(null, errorText(err));
      const w = waiting;
      if (w) {
        try {
          const r = await fetch('/api/health');
          const instance = r.headers.get('X-Vellastone-Instance') ?? '';
          if (instance && instance !== w.instance) location.reload();
        } catch {
          // The old dashboard is gone and the new one not yet there.
        }
      }
    }
  }, 2500);

  useEffect(() => {
    const b = state?.phase === 'available' ? state.available?.build ?? 0 : 0;
    if (b && b !== dismissed && b !== shown) {
      setShown(b);
      setOpen(true);
    }
  }, [state?.phase, state?.available?.build]);

  useEffect(() => {
    reviewListener = () => setOpen(true);
    return () => {
      reviewListener = null;
    };
  }, []);
  if (!open || !state) return null;
  return (
    <UpdateDialog
      state={state}
      onLater={() => {
        setDismissed(state.available?.build ?? 0);
        setOpen(false);
      }}
      onWaiting={(w) => (waiting = w)}
    />
  );
}

// "Review update" in Settings opens the watcher's dialog again.
let reviewListener: (() => void) | null = null;

function UpdateDialog({ state, onLater, onWaiting }: { state: AppUpdateState; onLater: () => void; onWaiting: (w: { build: number; instance: string }) => void }) {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const a = state.available;
  const relaunching = state.phase === 'ready' || state.phase === 'installing';
  const downloading = state.phase === 'downloading' || state.phase === 'verifying';
  const install = async () => {
    if (!a) return;
    setBusy(true);
    setError('');
    try {
      const r = await callWithHeaders<Session>('/api/session');
      onWaiting({ build: state.build, instance: r.headers.get('X-Vellastone-Instance') ?? '' });
      await call('/api/application-update/install', { method: 'POST', body: { build: a.build } });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const cancel = async () => {
    try {
      await call('/api/application-update/cancel', { method: 'POST', body: {} });
    } catch (err) {
      setError(errorText(err));
    }
  };
  if (relaunching) {
    return (
      <Dialog title="Relaunching Vellastone…" onClose={onLater}>
        <Spinner />
        <p>Your app will reopen automatically.</p>
      </Dialog>
    );
  }
  return (
    <Dialog
      title={a ? `Version ${a.version} is ready` : 'Application update'}
      subtitle={a ? `Build ${a.build} · ${megabytes(a.size)}` : undefined}
      onClose={onLater}
      footer={downloading ? <Button onClick={cancel}>Cancel download</Button> : <>
        <Button kind="ghost" onClick={onLater}>Later</Button>
        <Button kind="primary" busy={busy} disabled={!a} onClick={install}>Download and relaunch</Button>
      </>}
    >
      <p>Your settings, devices and alerts stay in place. Vellastone backs up your data and restarts its background services. Monitoring pauses briefly during the restart.</p>
      {a?.notes?.length ? <ul class="notes">{a.notes.map((n) => <li>{n}</li>)}</ul> : null}
      {downloading ? <Progress value={state.downloaded} max={state.total || a?.size || 1} label="Update download" /> : null}
      {state.phase === 'error' && state.error ? <ErrorText text={state.error} /> : null}
      <ErrorText text={error} />
    </Dialog>
  );
}

export function AppUpdatesPanel() {
  const app = useApp();
  const [state, pollError] = useUpdateState();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  if (!app.local) return null;
  const check = async () => {
    setBusy(true);
    setError('');
    try {
      publish(await call<AppUpdateState>('/api/application-update/check', { method: 'POST', body: {} }), '');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const working = state && ['checking', 'downloading', 'verifying', 'ready', 'installing'].includes(state.phase);
  return (
    <Card title="Application updates">
      <p>Vellastone {app.session.version} · build {app.session.build}</p>
      {!state ? (pollError ? <p class="hint">{pollError}</p> : <Spinner />) : (
        <div class="stack">
          <p class={`update-line${state.phase === 'error' || state.phase === 'rolled-back' ? ' is-bad' : ''}`} role="status">
            {working ? <span class="spinner spinner-inline" aria-hidden="true" /> : null}
            {phaseLine(state)}
          </p>
          {state.phase === 'downloading' ? <Progress value={state.downloaded} max={state.total || 1} label="Update download" /> : null}
          {state.error ? <p class="hint">{state.error}</p> : null}
          {state.result ? <p class="hint">{state.result}</p> : null}
          <p class="hint">Last checked {relativeTime(state.checkedAt)}</p>
          <div class="row-actions">
            <Button icon="refresh" busy={busy || state.phase === 'checking'} disabled={!!working} onClick={check}>Check now</Button>
            {state.phase === 'available' ? <Button kind="primary" onClick={() => reviewListener?.()}>Review update</Button> : null}
          </div>
        </div>
      )}
      <ErrorText text={error} />
    </Card>
  );
}
