// The first-scan card shown after setup until the first scan is run, skipped or dismissed.
import { useState } from 'preact/hooks';
import { call, errorText } from '../api';
import { useApp, usePoll } from '../app-context';
import { Icon } from '../icons';
import type { OnboardingStatus, ScanJob } from '../types';
import { Button, ErrorText, Progress } from '../ui';

const WAITING = ['pending', 'running', 'interrupted'];

// A running job's progress line: finding hosts, then probing their ports.
export function scanPhaseLabel(job: ScanJob): string {
  return job.request.mode !== 'ports' || job.phase === 'Identifying devices' ? 'Checking devices' : 'Scanning services';
}

export function FirstScanCard() {
  const app = useApp();
  const [state, setState] = useState<OnboardingStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const polling = failed || !state || WAITING.includes(state.state);

  usePoll(
    async () => {
      if (!polling && state) return;
      try {
        setState(await call<OnboardingStatus>('/onboarding'));
        setFailed(false);
      } catch {
        setFailed(true);
      }
    },
    2500,
    [polling],
  );

  if (!state || (!WAITING.includes(state.state) && !(state.state === 'completed' && !state.viewed))) return null;

  const act = async (action: string) => {
    setBusy(action);
    setError('');
    try {
      if (action === 'stop' && state.job) {
        await call(`/explore/jobs/${state.job.id}/cancel`, { method: 'POST', body: {} });
        setState(await call<OnboardingStatus>('/onboarding'));
      } else {
        setState(await call<OnboardingStatus>('/onboarding/discovery', { method: 'POST', body: { action } }));
      }
      void app.refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };

  const job = state.job;
  const running = state.state === 'running';
  const found = job?.reachable ?? 0;
  let title = 'Discover the devices on your network';
  if (running) title = 'Discovering your devices';
  else if (state.state === 'interrupted') title = 'Your first scan stopped';
  else if (state.state === 'completed') title = found === 0 ? 'No devices responded this time' : 'Your first network view is ready';

  return (
    <section class="card first-scan" aria-live="polite">
      <div class="first-scan-icon"><Icon name="scan" size={24} /></div>
      <div class="first-scan-body">
        <h2>{title}</h2>
        {state.state === 'pending' ? (
          <p>Vellastone can check <span class="mono">{state.target || state.subnet || 'your home network'}</span> for devices and the {state.commonPorts} most common services.</p>
        ) : null}
        {running && job ? <Progress value={job.completed} max={job.total} label={scanPhaseLabel(job)} /> : null}
        {state.state === 'completed' ? (
          <p>{found === 0 ? 'Devices may be asleep or may not answer scans. You can scan again from Explore.' : `${found} ${found === 1 ? 'device' : 'devices'} answered. Open Explore to see what each one offers.`}</p>
        ) : null}
        {state.state === 'interrupted' ? <p>The scan ended before it finished. You can run it again or skip it.</p> : null}
        {!state.allowed && state.state !== 'completed' ? <p class="hint">{state.reason}</p> : null}
        <p class="hint">This first scan creates no alerts, notifications or threat reports.</p>
        <ErrorText text={error} />
        <div class="row-actions">
          {state.state === 'pending' ? (
            <>
              <Button kind="primary" icon="scan" busy={busy === 'scan'} disabled={!state.allowed} onClick={() => act('scan')}>Discover my devices</Button>
              <Button kind="ghost" busy={busy === 'skip'} onClick={() => act('skip')}>Skip this scan</Button>
            </>
          ) : null}
          {running ? <Button icon="close" busy={busy === 'stop'} onClick={() => act('stop')}>Stop scan</Button> : null}
          {state.state === 'interrupted' ? (
            <>
              <Button kind="primary" icon="refresh" busy={busy === 'scan'} disabled={!state.allowed} onClick={() => act('scan')}>Retry scan</Button>
              <Button kind="ghost" busy={busy === 'skip'} onClick={() => act('skip')}>Skip</Button>
            </>
          ) : null}
          {state.state === 'completed' ? <Button kind="primary" onClick={() => app.go({ page: 'Explore' })}>Open Explore</Button> : null}
        </div>
      </div>
      {state.state === 'completed' ? (
        <button type="button" class="icon-btn first-scan-close" aria-label="Dismiss" onClick={() => act('dismiss')}><Icon name="close" /></button>
      ) : null}
    </section>
  );
}
