// The setup wizard, shown while the configuration is not onboarded.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, call, errorText } from '../api';
import { copyConfig, useApp, type Navigation } from '../app-context';
import { sentence } from '../format';
import { Mark } from '../icons';
import { active, portSummary as portList } from '../logic/decoys';
import { desktopSummary } from '../logic/desktop';
import { choiceTitles, choosableNetworks, recommendedNetwork } from '../logic/networks';
import type { Channel, Config, DesktopState, Network, OnboardingStatus, StartupState, Status } from '../types';
import { Button, Notice, Switch } from '../ui';
import { PortAccessCard, type PortAccessState } from './portaccess';
import { NO_FIELDS } from './settings';

const STEPS = ['Welcome', 'Home network', 'Decoys', 'Port access', 'Alerts', 'Privacy', 'Updates', 'First scan'];

function withNetwork(c: Config, n: Network): Config {
  return { ...c, bindAddress: n.address, bindInterface: n.name, allowedNetworks: [n.cidr], networkFingerprint: n.fingerprint };
}

function desktopChannel(c: Config): Channel | undefined {
  return c.notifications.find((n) => n.kind === 'desktop');
}

export function Wizard({ onFinished }: { onFinished: (n: Navigation) => void }) {
  const app = useApp();
  const status = app.status as Status;
  const networks = choosableNetworks(status.networks, app.preview);
  const recommended = recommendedNetwork(networks);
  const [step, setStep] = useState(0);
  // Without a stored network the wizard chooses the recommended one for the owner, and keeps
  // choosing it on the way to the Home network step as networks become verified, until the owner
  // chooses one.
  const [suggesting, setSuggesting] = useState(() => app.preview || !status.config.networkFingerprint);
  const [work, setWork] = useState<Config>(() => {
    let c = copyConfig(status.config);
    c.modules = c.modules.map((m) => ({ ...m, enabled: !m.excluded }));
    if (suggesting && recommended) c = withNetwork(c, recommended);
    return c;
  });
  useEffect(() => {
    if (suggesting && step <= 1 && recommended) setWork((w) => withNetwork(w, recommended));
  }, [suggesting, step, recommended?.name, recommended?.address, recommended?.fingerprint]);
  const [chooseDecoys, setChooseDecoys] = useState(false);
  const [portState, setPortState] = useState<PortAccessState>('unknown');
  const [startup, setStartup] = useState<StartupState | null>(null);
  const [startupNote, setStartupNote] = useState('');
  const [scan, setScan] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const showStartup = app.local && !app.preview;
  useEffect(() => {
    if (showStartup && step === 4 && !startup)
      call<StartupState>('/api/startup').then(setStartup, (err) =>
        setStartupNote(err instanceof ApiError && err.missing ? 'Automatic startup is not available in this version of the dashboard.' : errorText(err)),
      );
  }, [step]);
  // What this computer can show, asked again on the Alerts step and on the summary, as Settings
  // asks it: the switch alone does not make the alerts appear.
  const [desktop, setDesktop] = useState<DesktopState | null>(null);
  const [desktopError, setDesktopError] = useState('');
  useEffect(() => {
    if (step !== 4 && step !== 6) return;
    call<DesktopState>('/notifications/desktop').then(
      (d) => {
        setDesktop(d);
        setDesktopError('');
      },
      (err) => setDesktopError(errorText(err)),
    );
  }, [step]);

  const selected = networks.find((n) => n.verified && n.address === work.bindAddress && n.name === work.bindInterface && n.fingerprint === work.networkFingerprint);
  const chosenCount = work.modules.filter(active).length;
  const lowPorts = work.modules.some((m) => active(m) && m.endpoints.some((e) => e.port >= 1 && e.port < 1024));
  const desk = desktopChannel(work);
  const desktopUnavailable = desktop?.state === 'unavailable';
  const titles = choiceTitles(networks, recommended);

  const next = async () => {
    setError('');
    if (step === 2) {
      setBusy(true);
      try {
        const saved = await call<Config>('/config', { method: 'PUT', body: { ...work, onboarded: false } });
        setWork({ ...copyConfig(saved), modules: saved.modules.map((m) => ({ ...m, enabled: !m.excluded })) });
      } catch (err) {
        setError(errorText(err));
        setBusy(false);
        return;
      }
      setBusy(false);
    }
    setStep(step + 1);
  };

  const finish = async () => {
    setBusy(true);
    setError('');
    try {
      const st = await call<Status>('/status');
      if (!st.config.onboarded) {
        try {
          await call<Config>('/onboarding/complete', { method: 'POST', body: { ...work, onboarded: true } });
        } catch (err) {
          // A service without guided setup takes the finished configuration as an ordinary
          // change; it then has no first-scan record either.
          if (!(err instanceof ApiError && err.missing)) throw err;
          await call<Config>('/config', { method: 'PUT', body: { ...work, onboarded: true } });
        }
      }
      let scanned = false;
      try {
        const ob = await call<OnboardingStatus>('/onboarding');
        if (ob.state === 'pending' || ob.state === 'interrupted') {
          await call('/onboarding/discovery', { method: 'POST', body: { action: scan ? 'scan' : 'skip' } });
          scanned = scan;
        }
      } catch (err) {
        if (!(err instanceof ApiError && err.missing)) throw err;
      }
      // The page is chosen before the refresh shows the shell, so that nothing the user does in
      // the shell is undone by the end of setup.
      history.replaceState(null, '', location.pathname + location.search);
      onFinished({ page: scanned ? 'Explore' : 'Home' });
      await app.refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const setDesktopOn = (on: boolean) => {
    const c = copyConfig(work);
    const d = desktopChannel(c);
    if (d) d.enabled = on;
    else c.notifications.push({ id: 'local-desktop', kind: 'desktop', name: 'This computer', enabled: on });
    setWork(c);
  };
  const setAutostart = async (on: boolean) => {
    try {
      setStartup(await call<StartupState>('/api/startup', { method: 'PUT', body: { enabled: on } }));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const blocked = (step === 1 || step === 2 || step === 6 || step === 7) && !selected;
  const portSummary = !lowPorts ? 'Not needed' : portState === 'ready' ? 'Ready' : 'Skipped · Some ports may need permission';

  let body;
  switch (step) {
    case 0:
      body = (
        <>
          <h1>Welcome to Vellastone</h1>
          <p class="lead">Vellastone places quiet decoys on your home network: services that look like cameras, routers, file shares and servers. Nothing legitimate ever connects to them, so when something does, you see exactly what it tried.</p>
          <ul class="welcome-points">
            <li><strong>Decoys</strong> listen only on your home network.</li>
            <li><strong>Alerts</strong> show each touch with its evidence and what to do.</li>
            <li><strong>Your data</strong> stays on this computer unless you choose to share.</li>
          </ul>
        </>
      );
      break;
    case 1:
      body = (
        <>
          <h1>Home network</h1>
          <p class="lead">Choose the connection your decoys listen on. They pause whenever this computer is on another network.</p>
          <div class="choice-list" role="radiogroup" aria-label="Home network">
            {networks.map((n, k) => {
              const isRec = recommended && n.address === recommended.address && n.name === recommended.name;
              const label = titles[k];
              const checked = !!selected && selected.address === n.address && selected.name === n.name;
              return (
                <button type="button" role="radio" aria-checked={checked} class={`choice${checked ? ' selected' : ''}`} disabled={!n.verified} onClick={() => { setSuggesting(false); setWork(withNetwork(work, n)); }}>
                  <span class="choice-title">{label}{isRec ? ' · Recommended' : ''}</span>
                  <span class="choice-sub mono">{n.name} · {n.address} · {n.cidr}</span>
                  {!n.verified ? <span class="choice-sub">Could not verify this network</span> : null}
                </button>
              );
            })}
          </div>
          {!selected ? <p class="hint" role="status">Choose an available connection to continue.</p> : null}
        </>
      );
      break;
    case 2:
      body = (
        <>
          <h1>Decoys</h1>
          <p class="lead"><strong class="num">{chosenCount}</strong> of {work.modules.length} decoys selected. The recommended set covers cameras, routers, remote access and common servers.</p>
          <Switch label="Choose individual decoys" checked={chooseDecoys} onChange={setChooseDecoys} />
          {chooseDecoys ? (
            <ul class="wizard-decoys">
              {work.modules.map((m) => (
                <li>
                  <Switch
                    label={<>{m.name} <span class="hint mono">{portList(m.endpoints, 4)}</span></>}
                    hint={m.description}
                    checked={active(m)}
                    onChange={(v) => setWork({ ...work, modules: work.modules.map((x) => (x.id === m.id ? { ...x, enabled: v, excluded: !v } : x)) })}
                  />
                </li>
              ))}
            </ul>
          ) : null}
          {!selected ? <p class="hint">Choose an available connection to continue.</p> : null}
        </>
      );
      break;
    case 3:
      body = (
        <>
          <h1>Port access</h1>
          {lowPorts ? (
            <PortAccessCard verified={portState === 'ready'} onState={setPortState} />
          ) : (
            <p class="lead">The decoys you chose need no special permission. Nothing to do here.</p>
          )}
        </>
      );
      break;
    case 4:
      body = (
        <>
          <h1>Alerts</h1>
          <p class="lead">Choose how Vellastone tells you when something touches a decoy.</p>
          {showStartup ? <Switch label="Start monitoring when I sign in" hint={startup?.detail ?? startupNote} checked={startup?.enabled ?? false} disabled={!startup?.supported} onChange={setAutostart} /> : null}
          {/* A channel this computer cannot serve shows as unavailable, not as on: the switch
              alone does not make the alerts appear. The choice itself is kept. */}
          <Switch
            label="Desktop notifications"
            hint={`Show alerts on this computer, even while the dashboard is closed.${desktopUnavailable ? ` Unavailable on this computer now: ${sentence(desktop.detail)}` : ''}`}
            checked={!desktopUnavailable && (desk?.enabled ?? false)}
            disabled={desktopUnavailable}
            onChange={setDesktopOn}
          />
          <p class="hint">You can add email, chat services and webhooks later in Settings → Notifications.</p>
        </>
      );
      break;
    case 5:
      body = (
        <>
          <h1>Privacy</h1>
          <p class="lead">Evidence, devices and settings stay on this computer. Nothing is uploaded unless you turn sharing on.</p>
          <Switch
            label="Share with Vellastone Cloud"
            hint="Send observations of decoy activity to help protect other homes. You choose the detail in Settings → Data sharing."
            checked={work.sharing?.enabled ?? false}
            onChange={(v) => setWork({ ...work, sharing: { enabled: v, profile: work.sharing?.profile || 'minimal', fields: work.sharing?.fields ?? NO_FIELDS } })}
          />
        </>
      );
      break;
    case 6:
      body = (
        <>
          <h1>Updates</h1>
          <dl class="summary">
            <div><dt>Home connection</dt><dd class="mono">{selected ? `${selected.name} · ${selected.address}` : '—'}</dd></div>
            <div><dt>Device decoys</dt><dd>{chosenCount} selected</dd></div>
            <div><dt>Standard port access</dt><dd>{portSummary}</dd></div>
            <div><dt>Desktop notifications</dt><dd>{desktopSummary(desk, desktop, desktopError)}</dd></div>
            <div><dt>Vellastone Cloud sharing</dt><dd>{work.sharing?.enabled ? 'On' : 'Off'}</dd></div>
          </dl>
          <p class="lead">How should decoy modules update?</p>
          <div class="choice-list" role="radiogroup" aria-label="Module updates">
            {[
              { v: 'manual', label: 'Ask me first', sub: 'You review each new release.' },
              { v: 'automatic', label: 'Update automatically', sub: 'Verified releases install by themselves.' },
            ].map((o) => (
              <button type="button" role="radio" aria-checked={(work.updateMode || 'manual') === o.v} class={`choice${(work.updateMode || 'manual') === o.v ? ' selected' : ''}`} onClick={() => setWork({ ...work, updateMode: o.v })}>
                <span class="choice-title">{o.label}</span>
                <span class="choice-sub">{o.sub}</span>
              </button>
            ))}
          </div>
        </>
      );
      break;
    case 7:
      body = (
        <>
          <h1>First scan</h1>
          <p class="lead">A first scan finds the devices on your home network and the services they offer. It creates no alerts, notifications or threat reports.</p>
          <Switch label="Scan my home network when setup finishes" checked={scan} onChange={setScan} />
        </>
      );
      break;
  }

  return (
    <main class="wizard">
      <div class="wizard-card">
        <header class="wizard-head">
          <Mark size={36} />
          <div class="wizard-steps" aria-label="Progress">
            <div class="step-count">STEP {step + 1} OF {STEPS.length}</div>
            <div class="step-name">{STEPS[step]}</div>
          </div>
        </header>
        <div class="step-bar" aria-hidden="true"><span style={{ width: `${((step + 1) / STEPS.length) * 100}%` }} /></div>
        <div class="wizard-body">{body}</div>
        {error ? <Notice tone="bad" title="Setup could not continue">{error}</Notice> : null}
        <footer class="wizard-foot">
          <Button kind="ghost" disabled={step === 0 || busy} onClick={() => setStep(step - 1)}>Back</Button>
          {step === 3 && lowPorts && portState !== 'ready' ? <Button kind="ghost" onClick={() => setStep(4)}>Continue without port access</Button> : null}
          {step < STEPS.length - 1 ? (
            step === 3 && lowPorts && portState !== 'ready' ? null : <Button kind="primary" busy={busy} disabled={blocked} onClick={next}>Continue</Button>
          ) : (
            <Button kind="primary" busy={busy} disabled={blocked} onClick={finish}>{scan ? 'Finish & discover devices' : 'Finish setup'}</Button>
          )}
        </footer>
      </div>
    </main>
  );
}
