// The first-scan card shown after setup until the first scan is run, skipped or dismissed.
import { useState } from 'preact/hooks';
import { call, errorText } from '../api';
import { useApp, usePoll } from '../app-context';
import { Icon } from '../icons';
import { firstScanView, WAITING } from '../logic/firstscan';
import type { OnboardingStatus } from '../types';
import { Button, ErrorText, Progress } from '../ui';

// On the Explore page itself the card points at the list below it rather than at the page.
export function FirstScanCard({ inExplore = false }: { inExplore?: boolean }) {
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

  const view = state ? firstScanView(state) : null;
  if (!state || !view) return null;

  const act = async (action: string) => {
    setBusy(action);
    setError('');
    try {
      if (action === 'stop' && state.job) {
        await call(`/explore/jobs/${state.job.job.id}/cancel`, { method: 'POST', body: {} });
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

  const running = state.state === 'running';
  const found = view.devices;
  const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

  return (
    <section class="card first-scan" aria-live="polite">
      <div class="first-scan-icon"><Icon name="scan" size={24} /></div>
      <div class="first-scan-body">
        <h2>{view.title}</h2>
        {state.state === 'pending' ? (
          <p>Vellastone can check <span class="mono">{state.target || state.subnet || 'your home network'}</span> for devices and the {state.commonPorts} most common services.</p>
        ) : null}
        {view.progress ? <Progress {...view.progress} /> : null}
        {state.state === 'completed' ? (
          <p>{found === 0 ? 'Devices may be asleep or may not answer scans. You can scan again from Explore.' : `${plural(found, 'device', 'devices')} answered, with ${plural(view.ports, 'open port', 'open ports')}. ${inExplore ? 'Each one is listed below with what it offers.' : 'Open Explore to see what each one offers.'}`}</p>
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
          {state.state === 'completed' && !inExplore ? <Button kind="primary" onClick={() => app.go({ page: 'Explore' })}>Open Explore</Button> : null}
        </div>
      </div>
      {state.state === 'completed' ? (
        <button type="button" class="icon-btn first-scan-close" aria-label="Dismiss" onClick={() => act('dismiss')}><Icon name="close" /></button>
      ) : null}
    </section>
  );
}
