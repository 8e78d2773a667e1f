import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, call, download, errorText, saveBlob } from '../api';
import { copyConfig, useAction, useApp, usePoll } from '../app-context';
import { bytes, count, dateTime, relativeTime, utf8Length } from '../format';
import { desktopLabel } from '../logic/desktop';
import { isAddressOrNetwork } from '../logic/networks';
import { parseExternalPorts } from '../logic/ports';
import type {
  AccessInfo,
  CertificateInfo,
  Channel,
  Config,
  Delivery,
  DesktopState,
  EventStorage,
  ExternalScans,
  Incident,
  LogPreview,
  Module,
  Network,
  SharingFields,
  SharingPreferences,
  SharingStatus,
  StartupState,
  Status,
} from '../types';
import { Badge, Button, Card, Confirm, Dialog, Empty, ErrorText, Facts, Field, Notice, Spinner, Switch, Tabs } from '../ui';
import { exportEvidence } from './alerts';
import { AppUpdatesPanel } from './appupdate';

type Section = 'General' | 'External scans' | 'Notifications' | 'Privacy' | 'Data sharing' | 'Access' | 'System' | 'Updates' | 'Support' | 'Advanced';

const SECTIONS: { id: Section; label: string; group: string; local?: boolean }[] = [
  { id: 'General', label: 'Home network', group: 'Protection' },
  { id: 'External scans', label: 'Internet exposure', group: 'Protection' },
  { id: 'Notifications', label: 'Notifications', group: 'Protection' },
  { id: 'Privacy', label: 'Data & privacy', group: 'Preferences' },
  { id: 'Data sharing', label: 'Data sharing', group: 'Preferences' },
  { id: 'Access', label: 'Remote access', group: 'Preferences' },
  { id: 'System', label: 'Background services', group: 'Application', local: true },
  { id: 'Updates', label: 'App updates', group: 'Application', local: true },
  { id: 'Support', label: 'Help & diagnostics', group: 'Application' },
  { id: 'Advanced', label: 'Advanced', group: 'Application' },
];

const PENDING = 'Save or discard pending changes first';

interface Working {
  work: Config;
  set: (c: Config) => void;
  dirty: boolean;
}

export function Settings({ section }: { section?: string }) {
  const app = useApp();
  const stored = (app.status as Status).config;
  const sections = SECTIONS.filter((s) => !s.local || app.local);
  const [current, setCurrent] = useState<Section>(() => (sections.find((s) => s.id === section)?.id ?? 'General'));
  const [work, setWorkState] = useState<Config>(() => copyConfig(stored));
  const [base, setBaseState] = useState<Config>(stored);
  // The working copy and what it started from as last set, also before the page renders them
  // again: a refresh that lands between an edit and its render must not take the edit back.
  const latest = useRef({ work, base });
  const setWork = (c: Config) => {
    latest.current.work = c;
    setWorkState(c);
  };
  const setBase = (c: Config) => {
    latest.current.base = c;
    setBaseState(c);
  };
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const dirty = useMemo(() => JSON.stringify(work) !== JSON.stringify(base), [work, base]);

  useEffect(() => {
    if (section && sections.some((s) => s.id === section)) setCurrent(section as Section);
  }, [section]);
  // A change saved elsewhere replaces an untouched working copy.
  useEffect(() => {
    if (JSON.stringify(latest.current.work) === JSON.stringify(latest.current.base)) {
      setWork(copyConfig(stored));
      setBase(stored);
    }
  }, [stored]);

  const save = async () => {
    // A field that shows its own error is not sent: the service would only refuse it less clearly.
    const bad = document.querySelector<HTMLElement>('.settings-body .field.has-error');
    if (bad) {
      setError(`Correct ${bad.querySelector('label')?.textContent ?? 'the marked field'} first.`);
      bad.querySelector<HTMLElement>('input, textarea, select')?.focus();
      return;
    }
    setBusy(true);
    setError('');
    try {
      const saved = await app.saveConfig(work);
      setBase(saved);
      setWork(copyConfig(saved));
      app.toast('Settings saved');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const discard = () => {
    setWork(copyConfig(stored));
    setBase(stored);
    setError('');
  };

  const w: Working = { work, set: setWork, dirty };
  let content: ComponentChildren;
  switch (current) {
    case 'General':
      content = <HomeNetwork w={w} />;
      break;
    case 'External scans':
      content = <InternetExposure dirty={dirty} />;
      break;
    case 'Notifications':
      content = <Notifications w={w} />;
      break;
    case 'Privacy':
      content = <Privacy w={w} />;
      break;
    case 'Data sharing':
      content = <DataSharing w={w} />;
      break;
    case 'Access':
      content = <RemoteAccess w={w} />;
      break;
    case 'System':
      content = <ServiceControls />;
      break;
    case 'Updates':
      content = <AppUpdatesPanel />;
      break;
    case 'Support':
      content = <SupportPanel />;
      break;
    case 'Advanced':
      content = <Advanced w={w} />;
      break;
  }

  const groups = [...new Set(sections.map((s) => s.group))];
  // On a phone the sections are one strip that scrolls sideways: keep the open one in view.
  const strip = useRef<HTMLElement>(null);
  useEffect(() => {
    const nav = strip.current;
    const link = nav?.querySelector<HTMLElement>('.settings-link.active');
    if (!nav || !link || nav.scrollWidth <= nav.clientWidth) return;
    const box = nav.getBoundingClientRect();
    const r = link.getBoundingClientRect();
    nav.scrollLeft += r.left - box.left - (box.width - r.width) / 2;
  }, [current]);
  return (
    <div class="page">
      <div class="page-head"><div><h1>Settings</h1></div></div>
      <div class="settings">
        <nav class="settings-nav" aria-label="Settings sections" ref={strip}>
          {groups.map((g) => (
            <div class="settings-group">
              <div class="nav-caption">{g}</div>
              {sections.filter((s) => s.group === g).map((s) => (
                <button type="button" class={`settings-link${current === s.id ? ' active' : ''}`} aria-current={current === s.id ? 'page' : undefined} onClick={() => setCurrent(s.id)}>{s.label}</button>
              ))}
            </div>
          ))}
        </nav>
        <div class="settings-body">
          <h2 class="settings-title">{SECTIONS.find((s) => s.id === current)?.label}</h2>
          {content}
        </div>
      </div>
      {dirty ? (
        <div class="save-bar" role="region" aria-label="Unsaved changes">
          <div>
            <strong>Unsaved changes</strong>
            <div class="hint">Apply your changes when you’re ready.</div>
            <ErrorText text={error} />
          </div>
          <div class="row-actions">
            <Button kind="ghost" onClick={discard}>Discard</Button>
            <Button kind="primary" busy={busy} onClick={save}>Save changes</Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function DirectButton(props: Parameters<typeof Button>[0] & { dirty: boolean }) {
  const { dirty, title, disabled, ...rest } = props;
  return <Button {...rest} disabled={disabled || dirty} title={dirty ? PENDING : title} />;
}

function networkLabel(n: Network): string {
  return `${n.name} · ${n.address} (${n.cidr})`;
}

function HomeNetwork({ w }: { w: Working }) {
  const app = useApp();
  const status = app.status as Status;
  const guard = status.networkGuard;
  const cfg = w.work;
  const [busy, run] = useAction();
  const paused = status.config.monitoringPaused;
  const current = guard.current;
  const stored = status.config.networkFingerprint;
  const verifiedOther = status.networks.find((n) => n.verified && n.fingerprint && n.fingerprint !== stored && n.address === status.config.bindAddress) ?? (current && current.verified && current.fingerprint !== stored ? current : undefined);

  const direct = (label: string, change: (c: Config) => Config, toast: string) => run(label, () => app.saveConfig(change(copyConfig(status.config))), toast);
  const pauseLabel = paused ? 'Resume' : guard.allowed ? 'Pause' : 'Keep paused';

  return (
    <div class="stack">
      <Card>
        <div class="guard">
          <div>
            <h3>{guard.title || 'Approved network'}</h3>
            <p>{guard.detail || 'Decoys listen only on the selected network.'}</p>
          </div>
          <DirectButton dirty={w.dirty} kind={paused ? 'primary' : 'secondary'} icon={paused ? 'play' : 'pause'} busy={busy === 'pause'} onClick={() => direct('pause', (c) => ({ ...c, monitoringPaused: pauseLabel !== 'Resume' }), pauseLabel === 'Resume' ? 'Monitoring resumed' : 'Monitoring paused')}>{pauseLabel}</DirectButton>
        </div>
      </Card>
      {verifiedOther ? (
        <Card title="Current network">
          <Facts items={[['Name', verifiedOther.name], ['Address', <span class="mono">{verifiedOther.address}</span>], ['Gateway MAC', <span class="mono">{verifiedOther.gatewayMac || '—'}</span>]]} />
          <DirectButton dirty={w.dirty} kind="primary" busy={busy === 'use'} onClick={() => direct('use', (c) => ({ ...c, bindAddress: verifiedOther.address, bindInterface: verifiedOther.name, allowedNetworks: [verifiedOther.cidr], networkFingerprint: verifiedOther.fingerprint }), 'Home network updated')}>Use current network as home</DirectButton>
        </Card>
      ) : null}
      <Card>
        <Switch label="Pause on network changes" hint="Stop decoys and scans when this computer joins a network other than your home network." checked={!cfg.allowUnfamiliarNetworks} onChange={(v) => w.set({ ...cfg, allowUnfamiliarNetworks: !v })} />
        {cfg.allowUnfamiliarNetworks ? <Notice tone="warn" title="Network protection is off.">Network protection is off. Decoys and scans may run on workplace or public networks when you move this computer.</Notice> : null}
      </Card>
      <Card title="Network connection">
        <Field label="Interface and address">
          {(id) => (
            <select
              id={id}
              value={`${cfg.bindInterface}|${cfg.bindAddress}`}
              onChange={(e) => {
                const [name, address] = e.currentTarget.value.split('|');
                const n = status.networks.find((x) => x.name === name && x.address === address);
                w.set({ ...cfg, bindInterface: name, bindAddress: address, ...(n ? { allowedNetworks: [n.cidr], networkFingerprint: n.fingerprint } : {}) });
              }}
            >
              {!status.networks.some((n) => n.name === cfg.bindInterface && n.address === cfg.bindAddress) ? <option value={`${cfg.bindInterface}|${cfg.bindAddress}`}>{cfg.bindAddress || 'Not chosen'}</option> : null}
              {status.networks.map((n) => <option value={`${n.name}|${n.address}`} disabled={!n.verified}>{networkLabel(n)}{n.verified ? '' : ' · Could not verify this network'}</option>)}
            </select>
          )}
        </Field>
      </Card>
    </div>
  );
}

function InternetExposure({ dirty }: { dirty: boolean }) {
  const [state, setState] = useState<ExternalScans | null>(null);
  const [prefs, setPrefs] = useState<ExternalScans['preferences'] | null>(null);
  const [custom, setCustom] = useState(false);
  const [portText, setPortText] = useState('');
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState('');
  const load = async () => {
    try {
      const s = await call<ExternalScans>('/external-scans');
      setState(s);
      setPrefs((p) => p ?? s.preferences);
      setCustom((c) => c || JSON.stringify(s.preferences.ports) !== JSON.stringify(s.defaultPorts));
      setPortText((t) => t || s.preferences.ports.join(', '));
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  };
  usePoll(load, 5000);
  if (error && !state) return <Notice tone="warn" title="Internet exposure is unavailable">{error}</Notice>;
  if (!state || !prefs) return <Spinner />;
  const parsed = custom ? parseExternalPorts(portText) : { ports: state.defaultPorts };
  const portError = 'error' in parsed ? parsed.error : '';
  const save = async () => {
    if (!('ports' in parsed)) return;
    setBusy('save');
    setMessage('');
    try {
      await call('/external-scans', { method: 'PUT', body: { ...prefs, ports: parsed.ports } });
      setMessage(prefs.enabled ? 'Saved. Scan results will appear in Alerts.' : 'External scans disabled.');
      await load();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy('');
    }
  };
  const run = async () => {
    setBusy('run');
    setMessage('');
    try {
      await call('/external-scans/run', { method: 'POST', body: {} });
      setMessage('Scan requested.');
      await load();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy('');
    }
  };
  return (
    <div class="stack">
      <Card>
        <p>Vellastone Cloud can scan your home’s public address from the internet and tell you which ports answer there.</p>
        <label class="check">
          <input type="checkbox" checked={prefs.authorized} onChange={(e) => setPrefs({ ...prefs, authorized: e.currentTarget.checked })} />
          <span>I manage this network and authorize Vellastone to scan its public address.</span>
        </label>
        <Switch label="Enable external scans" disabled={!prefs.authorized && !prefs.enabled} checked={prefs.enabled} onChange={(v) => setPrefs({ ...prefs, enabled: v })} />
        <Switch label="Check daily" checked={prefs.daily} onChange={(v) => setPrefs({ ...prefs, daily: v })} />
        {!state.networkReady ? <p class="hint">Connect to your approved home network to enable external scans.</p> : null}
      </Card>
      <Card title="Ports">
        <fieldset class="radio-group">
          <legend class="sr-only">Ports</legend>
          <label class="radio"><input type="radio" name="ext-ports" checked={!custom} onChange={() => setCustom(false)} /><span><strong>Recommended · 100 TCP ports</strong></span></label>
          <label class="radio"><input type="radio" name="ext-ports" checked={custom} onChange={() => setCustom(true)} /><span><strong>Custom · up to 100 TCP ports</strong></span></label>
        </fieldset>
        {custom ? (
          <Field label="Custom ports" error={portError}>{(id) => <textarea id={id} class="mono" rows={3} value={portText} onInput={(e) => setPortText(e.currentTarget.value)} />}</Field>
        ) : null}
        <div class="row-actions">
          <Button kind="primary" busy={busy === 'save'} disabled={!!portError} onClick={save}>Save scan settings</Button>
          <DirectButton dirty={dirty} icon="scan" busy={busy === 'run'} disabled={!state.preferences.enabled} onClick={run}>Scan now</DirectButton>
        </div>
        {message ? <p role="status">{message}</p> : null}
      </Card>
      <Card title="Last result">
        <Facts items={[
          ['Public IPv4', <span class="mono">{state.target || '—'}</span>],
          ['Responding ports', <span class="num">{state.openPorts}</span>],
          ['Last completed', state.lastScan ? relativeTime(state.lastScan * 1000) : 'Never'],
          ['Next check', state.nextScan && state.preferences.daily && state.preferences.enabled ? relativeTime(state.nextScan * 1000) : '—'],
        ]} />
        {state.message ? <p class="hint">{state.message}</p> : null}
      </Card>
    </div>
  );
}

const KINDS: { kind: string; label: string }[] = [
  { kind: 'webhook', label: 'Webhook' },
  { kind: 'email', label: 'Email' },
  { kind: 'pushover', label: 'Pushover' },
  { kind: 'telegram', label: 'Telegram' },
  { kind: 'discord', label: 'Discord' },
  { kind: 'slack', label: 'Slack' },
];
const MASK = '********';

function randomId(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Checks of the channel form; the service checks everything again when the settings are saved.
const NAME_LIMIT = 100;

// The first field of a channel form that cannot be saved, and why.
export function channelError(c: Channel): { field: keyof Channel; text: string } | null {
  const e = (field: keyof Channel, text: string) => ({ field, text });
  if (!c.name.trim()) return e('name', 'Give the channel a name.');
  if ([...c.name].length > NAME_LIMIT) return e('name', `Use a name of at most ${NAME_LIMIT} characters.`);
  switch (c.kind) {
    case 'pushover':
      if (!(c.token === MASK || /^[A-Za-z0-9]{30}$/.test(c.token ?? ''))) return e('token', 'Pushover application token must contain 30 letters or digits');
      if (!(c.userKey === MASK || /^[A-Za-z0-9]{30}$/.test(c.userKey ?? ''))) return e('userKey', 'Pushover user or group key must contain 30 letters or digits');
      if (c.device && !/^[A-Za-z0-9_-]{1,25}$/.test(c.device)) return e('device', 'Pushover device name must be 1–25 letters, digits, underscores or hyphens');
      return null;
    case 'telegram':
      if (!c.token) return e('token', 'Enter the bot token.');
      return c.chatId ? null : e('chatId', 'Enter the chat id.');
    case 'email':
      if (!c.host) return e('host', 'Enter the mail server.');
      if (!c.from) return e('from', 'Enter the sender’s address.');
      return c.to ? null : e('to', 'Enter the recipient’s address.');
    default:
      return c.url === MASK || /^https:\/\/[^/\s]+/.test(c.url ?? '') ? null : e('url', 'Enter the HTTPS address of the receiver, starting with https://.');
  }
}

function ChannelForm({ initial, onDone, onClose }: { initial: Channel; onDone: (c: Channel) => void; onClose: () => void }) {
  const [c, setC] = useState<Channel>(initial);
  const [error, setError] = useState<{ field: keyof Channel; text: string } | null>(null);
  const text = (key: keyof Channel, label: string, opts: { type?: 'text' | 'number' | 'password'; hint?: string; placeholder?: string; maxLength?: number } = {}) => (
    <Field
      label={label}
      error={error?.field === key ? error.text : ''}
      // A saved secret comes back masked; say so rather than show stars unexplained.
      hint={c[key] === MASK && initial[key] === MASK ? 'Saved and kept secret, so it shows as ********. Type a new value to replace it.' : opts.hint}
    >
      {(id) => <input id={id} type={(opts.type ?? 'text') as 'text'} placeholder={opts.placeholder} maxLength={opts.maxLength} value={(c[key] as string | number | undefined) ?? ''} onInput={(e) => setC({ ...c, [key]: opts.type === 'number' ? Number(e.currentTarget.value) : e.currentTarget.value })} />}
    </Field>
  );
  const submit = () => {
    const e = channelError(c);
    setError(e);
    if (!e) onDone(c);
  };
  return (
    <Dialog title={initial.name ? `Edit ${initial.name}` : 'Add channel'} onClose={onClose} footer={<><Button kind="ghost" onClick={onClose}>Cancel</Button><Button kind="primary" onClick={submit}>{initial.name ? 'Done' : 'Add channel'}</Button></>}>
      <div class="stack">
        <Field label="Service">
          {(id) => (
            <select id={id} value={c.kind} disabled={!!initial.name} onChange={(e) => setC({ id: c.id, kind: e.currentTarget.value, name: c.name, enabled: c.enabled })}>
              {KINDS.map((k) => <option value={k.kind}>{k.label}</option>)}
            </select>
          )}
        </Field>
        {text('name', 'Name', { placeholder: 'e.g. Phone alerts', hint: `Up to ${NAME_LIMIT} characters.`, maxLength: NAME_LIMIT })}
        {c.kind === 'email' ? (
          <div class="form-grid">
            {text('host', 'Mail server')}
            {text('port', 'Port', { type: 'number', placeholder: '587' })}
            {text('username', 'Username')}
            {text('password', 'Password', { type: 'password' })}
            {text('from', 'From')}
            {text('to', 'To')}
          </div>
        ) : c.kind === 'pushover' ? (
          <>
            {text('token', 'Application token', { hint: '30 letters or digits' })}
            {text('userKey', 'User or group key', { hint: '30 letters or digits' })}
            {text('device', 'Device name (optional)')}
            <p class="hint"><a href="https://pushover.net/api" target="_blank" rel="noreferrer noopener">Pushover API documentation</a></p>
          </>
        ) : c.kind === 'telegram' ? (
          <>
            {text('token', 'Bot token')}
            {text('chatId', 'Chat id')}
          </>
        ) : (
          text('url', 'Address', { placeholder: 'https://', hint: 'Alerts are posted to this HTTPS address.' })
        )}
      </div>
    </Dialog>
  );
}

function deliveryLabel(d: Delivery): string {
  switch (d.state) {
    case 'delivered':
      return 'Delivered';
    case 'failed':
      return 'Failed';
    case 'pending':
      return d.attempts > 0 ? 'Retrying' : 'Queued';
    case 'cancelled':
      return 'Cancelled';
    default:
      return d.state;
  }
}

// What a delivery was about: a channel test, a module notice, or an incident (by its summary
// when the list holds it).
function deliverySubject(d: Delivery, incidents: Incident[], modules: Module[]): string {
  if (d.test || d.incidentId === 'test') return 'Test notification';
  if (d.incidentId.startsWith('module-')) {
    const id = d.incidentId.slice('module-'.length);
    return `Module update · ${modules.find((m) => m.id === id)?.name ?? id}`;
  }
  return incidents.find((i) => i.id === d.incidentId)?.summary ?? 'An alert';
}

function Notifications({ w }: { w: Working }) {
  const app = useApp();
  const cfg = w.work;
  const [deliveries, setDeliveries] = useState<Delivery[] | null>(null);
  const [desktop, setDesktop] = useState<DesktopState | null>(null);
  const [editing, setEditing] = useState<Channel | null>(null);
  const [removing, setRemoving] = useState<Channel | null>(null);
  const [busy, run] = useAction();
  usePoll(async () => setDeliveries(await call<Delivery[]>('/deliveries')), 5000);
  usePoll(async () => setDesktop(await call<DesktopState>('/notifications/desktop')), 5000);
  const desk = cfg.notifications.find((c) => c.kind === 'desktop');
  const others = cfg.notifications.filter((c) => c.kind !== 'desktop');
  const names = new Map(cfg.notifications.map((c) => [c.id, c.name]));

  const setChannels = (list: Channel[]) => w.set({ ...cfg, notifications: list });
  const test = (c: Channel) => run(c.id, () => call(`/notifications/test/${c.id}`, { method: 'POST', body: {} }), 'Test notification queued');
  const authorize = () => run('authorize', () => call('/notifications/desktop/authorize', { method: 'POST', body: {} }));

  return (
    <div class="stack">
      <Card title="This computer">
        <div class="channel">
          <div class="channel-main">
            <div class="row-title">Desktop notifications <Badge tone={desktopLabel(desk, desktop) === 'Ready' ? 'good' : desktopLabel(desk, desktop) === 'Off' ? 'muted' : 'warn'}>{desktopLabel(desk, desktop)}</Badge></div>
            <div class="row-sub">{desktop?.detail ?? ''}</div>
          </div>
          {desk ? <Switch label={<span class="sr-only">Enable desktop notifications</span>} checked={desk.enabled} onChange={(v) => setChannels(cfg.notifications.map((c) => (c.id === desk.id ? { ...c, enabled: v } : c)))} /> : null}
        </div>
        <div class="row-actions">
          {app.local ? (
            desktop?.canAuthorize ? <Button small busy={busy === 'authorize'} onClick={authorize}>Allow notifications</Button> : null
          ) : (
            <p class="hint">Open Vellastone on this computer to allow notifications.</p>
          )}
          {desk ? <DirectButton dirty={w.dirty} small icon="bell" disabled={!desk.enabled} busy={busy === desk.id} onClick={() => test(desk)}>Send test alert</DirectButton> : null}
        </div>
      </Card>
      <Card title="Other channels" actions={<Button small icon="plus" onClick={() => setEditing({ id: randomId(), kind: 'webhook', name: '', enabled: true })}>Add channel</Button>}>
        {others.length === 0 ? (
          <Empty icon="bell" title="No other channels">Add email, a chat service or a webhook to get alerts away from this computer.</Empty>
        ) : (
          <ul class="channel-list">
            {others.map((c) => (
              <li class="channel">
                <div class="channel-main">
                  <div class="row-title">{c.name} <Badge>{KINDS.find((k) => k.kind === c.kind)?.label ?? c.kind}</Badge></div>
                  <div class="row-sub mono clip">{c.kind === 'email' ? `${c.to ?? ''} via ${c.host ?? ''}` : c.kind === 'pushover' ? `token ${c.token ?? ''}` : c.kind === 'telegram' ? `chat ${c.chatId ?? ''} · token ${c.token ?? ''}` : c.url === MASK ? 'Address saved · kept secret' : c.url}</div>
                  {c.detail ? <div class="row-sub channel-detail">{c.detail}</div> : null}
                </div>
                <Switch label={<span class="sr-only">Enable {c.name}</span>} checked={c.enabled} onChange={(v) => setChannels(cfg.notifications.map((x) => (x.id === c.id ? { ...x, enabled: v } : x)))} />
                <div class="channel-actions">
                  <DirectButton dirty={w.dirty} small busy={busy === c.id} disabled={!c.enabled} onClick={() => test(c)}>Send test</DirectButton>
                  <Button small kind="ghost" onClick={() => setEditing(c)}>Edit</Button>
                  <Button small kind="ghost" icon="trash" aria-label={`Remove ${c.name}`} onClick={() => setRemoving(c)}>Remove</Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <Card title="Delivery history">
        {!deliveries ? <Spinner /> : deliveries.length === 0 ? <p class="hint">No notifications sent yet.</p> : (
          <ul class="history-list">
            {deliveries.slice(0, 50).map((d) => (
              <li>
                <Badge tone={d.state === 'delivered' ? 'good' : d.state === 'failed' ? 'bad' : d.state === 'cancelled' ? 'muted' : 'warn'}>{deliveryLabel(d)}</Badge>
                <span><strong>{deliverySubject(d, app.incidents, cfg.modules)}</strong> · {names.get(d.channel) ?? d.channel}{d.error ? ` · ${d.error}` : ''}{d.attempts > 1 ? ` · ${d.attempts} attempts` : ''}</span>
                <span class="hint">{relativeTime(d.at)}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {editing ? (
        <ChannelForm
          initial={editing}
          onClose={() => setEditing(null)}
          onDone={(c) => {
            const exists = cfg.notifications.some((x) => x.id === c.id);
            setChannels(exists ? cfg.notifications.map((x) => (x.id === c.id ? c : x)) : [...cfg.notifications, c]);
            setEditing(null);
          }}
        />
      ) : null}
      {removing ? (
        <Confirm title={`Remove ${removing.name}?`} confirm="Remove" danger onClose={() => setRemoving(null)} onConfirm={() => (setChannels(cfg.notifications.filter((x) => x.id !== removing.id)), setRemoving(null))}>
          <p>Alerts stop going to this channel once you save your changes.</p>
        </Confirm>
      ) : null}
    </div>
  );
}

// A whole number field that shows what was typed, even when it cannot be saved, with the rule
// beside it; the working copy gets the number (NaN for no number) so that it stays unsaved.
function NumberField({ label, value, min, max, unit, hint, onChange }: { label: string; value: number; min: number; max: number; unit?: string; hint?: string; onChange: (v: number) => void }) {
  const [text, setText] = useState(String(value));
  useEffect(() => {
    if (Number(text) !== value && !(Number.isNaN(value) && text.trim() === '')) setText(Number.isNaN(value) ? '' : String(value));
  }, [value]);
  const n = text.trim() === '' ? NaN : Number(text);
  const error = Number.isInteger(n) && n >= min && n <= max ? '' : `Enter a whole number from ${min.toLocaleString('en-US')} to ${max.toLocaleString('en-US')}${unit ? ` ${unit}` : ''}.`;
  return (
    <Field label={label} hint={hint} error={error}>
      {(id) => <input id={id} type="number" inputMode="numeric" min={min} max={max} value={text} onInput={(e) => { setText(e.currentTarget.value); onChange(e.currentTarget.value.trim() === '' ? NaN : Number(e.currentTarget.value)); }} />}
    </Field>
  );
}

function Privacy({ w }: { w: Working }) {
  const app = useApp();
  const cfg = w.work;
  return (
    <div class="stack">
      <Card title="Retention">
        <div class="form-grid">
          <NumberField label="History (days)" value={cfg.retentionDays} min={1} max={365} unit="days" hint="Events and incidents older than this are removed." onChange={(v) => w.set({ ...cfg, retentionDays: v })} />
          <NumberField label="Storage limit (MiB)" value={cfg.evidenceBudgetMB} min={16} max={16384} unit="MiB" hint="16 to 16,384 MiB of evidence." onChange={(v) => w.set({ ...cfg, evidenceBudgetMB: v })} />
        </div>
        <Switch label="Keep additional raw evidence" hint="Store the raw bytes of each session beside the readable evidence." checked={cfg.rawEvidence} onChange={(v) => w.set({ ...cfg, rawEvidence: v })} />
      </Card>
      <Card title="Evidence export">
        <p>Download every recorded event, with secrets redacted, as one file.</p>
        <Button icon="download" onClick={() => exportEvidence(app.toast)}>Export redacted evidence</Button>
      </Card>
    </div>
  );
}

const PROFILES: { id: string; label: string; text: string }[] = [
  { id: 'minimal', label: 'Minimal', text: 'Severity, time, decoy and port only.' },
  { id: 'context', label: 'Activity context', text: 'Adds the kind of activity and how it was detected.' },
  { id: 'full', label: 'Full activity', text: 'Adds addresses, device names, summaries and evidence.' },
  { id: 'custom', label: 'Custom', text: 'Choose each field yourself.' },
];
const FIELD_LABELS: [keyof SharingFields, string][] = [
  ['context', 'Activity kind and detection'],
  ['sourceIp', 'Source address'],
  ['fullMac', 'Full MAC address'],
  ['deviceName', 'Device name'],
  ['destinationIp', 'Decoy address'],
  ['summary', 'Summary'],
  ['evidence', 'Evidence'],
  ['rawEvidence', 'Raw evidence'],
];
export const NO_FIELDS: SharingFields = { context: false, sourceIp: false, fullMac: false, deviceName: false, destinationIp: false, summary: false, evidence: false, rawEvidence: false, secretValues: false };

function DataSharing({ w }: { w: Working }) {
  const cfg = w.work;
  const prefs: SharingPreferences = cfg.sharing ?? { enabled: false, profile: 'minimal', fields: NO_FIELDS };
  const [status, setStatus] = useState<SharingStatus | null>(null);
  const [statusError, setStatusError] = useState(false);
  const [preview, setPreview] = useState<unknown>(null);
  const [previewError, setPreviewError] = useState(false);
  const [absent, setAbsent] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  usePoll(async () => {
    try {
      setStatus(await call<SharingStatus>('/sharing'));
      setStatusError(false);
    } catch (err) {
      setStatusError(true);
      if (err instanceof ApiError && err.missing) setAbsent(err.message);
    }
  }, 5000);
  const key = JSON.stringify(prefs);
  useEffect(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      try {
        setPreview(await call('/sharing/preview', { method: 'POST', body: { ...prefs, profile: prefs.profile || 'minimal' } }));
        setPreviewError(false);
      } catch (err) {
        setPreviewError(true);
        if (err instanceof ApiError && err.missing) setAbsent(err.message);
      }
    }, 150);
    return () => timer.current && clearTimeout(timer.current);
  }, [key]);
  const set = (p: SharingPreferences) => w.set({ ...cfg, sharing: p });
  const profile = prefs.profile || 'minimal';
  // A service without sharing keeps the choice off: nothing would carry it out.
  if (absent) {
    return (
      <Notice tone="warn" title="Data sharing is unavailable">
        {absent.replace(/\.?$/, '.')} Nothing is shared with Vellastone Cloud{prefs.enabled ? ', even though sharing is switched on in your settings' : ''}.
      </Notice>
    );
  }
  return (
    <div class="stack">
      <Card>
        <Switch label="Share with Vellastone Cloud" hint="Help improve protection for everyone with observations of what touched your decoys. Off by default." checked={prefs.enabled} onChange={(v) => set({ ...prefs, enabled: v })} />
      </Card>
      <Card title="What is shared">
        <fieldset class="radio-group">
          <legend class="sr-only">Sharing profile</legend>
          {PROFILES.map((p) => (
            <label class="radio"><input type="radio" name="sharing-profile" checked={profile === p.id} onChange={() => set({ ...prefs, profile: p.id })} /><span><strong>{p.label}</strong><span class="hint">{p.text}</span></span></label>
          ))}
        </fieldset>
        {profile === 'custom' ? (
          <div class="check-grid">
            {FIELD_LABELS.map(([k, label]) => (
              <label class="check"><input type="checkbox" checked={prefs.fields[k]} onChange={(e) => set({ ...prefs, fields: { ...prefs.fields, [k]: e.currentTarget.checked } })} /><span>{label}</span></label>
            ))}
            <label class="check"><input type="checkbox" checked={prefs.fields.secretValues} onChange={(e) => set({ ...prefs, fields: { ...prefs.fields, secretValues: e.currentTarget.checked } })} /><span>Include retained secret values</span></label>
          </div>
        ) : null}
      </Card>
      <Card title="Preview data sent to Vellastone Cloud" actions={<Badge>Example only · Never uploaded</Badge>}>
        {previewError ? <p class="form-error">Preview unavailable. Your sharing choices have not been sent.</p> : preview ? <pre class="code mono">{JSON.stringify(preview, null, 2)}</pre> : <Spinner />}
      </Card>
      <Card title="Delivery activity">
        {statusError ? <p class="hint">Delivery status unavailable. Retrying shortly.</p> : !status ? <Spinner /> : (
          <>
            <p class="hint">{status.pending > 0 ? `Waiting to send · ${count(status.pending, 'observation')} (${bytes(status.queuedBytes)})` : 'Nothing waiting to send.'}</p>
            {status.recent.length ? (
              <ul class="history-list">
                {status.recent.map((r) => (
                  <li><Badge tone={r.state === 'delivered' ? 'good' : r.state === 'failed' ? 'bad' : r.state === 'pending' ? 'warn' : 'muted'}>{{ pending: 'Queued', delivered: 'Delivered', discarded: 'Discarded', failed: 'Failed' }[r.state] ?? r.state}</Badge><span>{r.message ?? ''}</span><span class="hint">{relativeTime(r.created)}</span></li>
                ))}
              </ul>
            ) : null}
          </>
        )}
      </Card>
    </div>
  );
}

function sourceLines(text: string): string[] {
  return text.split('\n').map((s) => s.trim()).filter(Boolean);
}

// The service counts bytes; so does this check, so that a name of accented letters is judged alike.

export function accountIssue(a: { username: string; password: string }): { field: 'username' | 'password'; text: string } | null {
  const name = utf8Length(a.username.trim());
  if (name < 2 || name > 80) return { field: 'username', text: 'Use a username of 2 to 80 characters.' };
  const pass = utf8Length(a.password);
  if (pass < 12 || pass > 72) return { field: 'password', text: 'Use a password of 12 to 72 characters.' };
  return null;
}

const ACCESS_MODE: Record<string, string> = { local: 'Local access only', remote: 'Remote access enabled', blocked: 'Remote access paused', error: 'Remote listener unavailable', preview: 'Preview · local access only' };

function RemoteAccess({ w }: { w: Working }) {
  const app = useApp();
  const status = app.status as Status;
  const cfg = w.work;
  const rm = cfg.remoteManagement;
  const [access, setAccess] = useState<AccessInfo | null>(null);
  const [accessError, setAccessError] = useState(false);
  const [sources, setSources] = useState(() => rm.allowedSources.join('\n'));
  // Discard, or a change saved elsewhere, replaces the text typed here.
  useEffect(() => {
    if (JSON.stringify(sourceLines(sources)) !== JSON.stringify(rm.allowedSources)) setSources(rm.allowedSources.join('\n'));
  }, [rm.allowedSources.join('\n')]);
  const sourceError = sourceLines(sources).map((line) => (isAddressOrNetwork(line) ? '' : `“${line.length > 60 ? line.slice(0, 60) + '…' : line}” is not an IP address or a CIDR network such as 192.168.1.0/24.`)).find(Boolean) ?? '';
  const [account, setAccount] = useState<{ username: string; password: string } | null>(null);
  const [accountError, setAccountError] = useState('');
  const [accountField, setAccountField] = useState<'username' | 'password' | ''>('');
  const [busy, setBusy] = useState('');
  usePoll(async () => {
    try {
      setAccess(await call<AccessInfo>('/api/dashboard'));
      setAccessError(false);
    } catch {
      setAccessError(true);
    }
  }, 5000);
  const setRm = (change: Partial<Config['remoteManagement']>) => w.set({ ...cfg, remoteManagement: { ...rm, ...change } });
  const saveAccount = async () => {
    if (!account) return;
    const issue = accountIssue(account);
    if (issue) {
      setAccountError(issue.text);
      setAccountField(issue.field);
      return;
    }
    setBusy('account');
    setAccountError('');
    setAccountField('');
    try {
      await call('/api/remote-account', { method: 'POST', body: account });
      setAccount(null);
      app.toast('Remote account saved');
      void app.refresh();
    } catch (err) {
      setAccountError(errorText(err));
    } finally {
      setBusy('');
    }
  };
  return (
    <div class="stack">
      <Card>
        <div class="access-state">
          <strong>{accessError ? 'Access status unavailable' : access ? ACCESS_MODE[access.mode] ?? access.mode : 'Checking access…'}</strong>
          {accessError ? <span class="hint"> Retrying automatically.</span> : null}
        </div>
        {access ? (
          <Facts items={[
            ['Local:', <a class="mono" href={access.localUrl + '/'}>{access.localUrl}</a>],
            ['Remote:', access.remoteUrl ? <a class="mono" href={access.remoteUrl + '/'}>{access.remoteUrl}</a> : '—'],
          ]} />
        ) : null}
        {access?.detail ? <p class="hint">{access.detail}</p> : null}
      </Card>
      <Card title="Access from other devices">
        <Switch label="Allow remote access" hint="Manage Vellastone over HTTPS from other computers on your home network." checked={rm.enabled} onChange={(v) => setRm({ enabled: v })} />
        <div class="form-grid">
          <NumberField label="HTTPS port" value={rm.port || 47843} min={1024} max={65535} onChange={(v) => setRm({ port: v === 47843 ? 0 : v })} />
          <Field label="Remote interface">{(id) => <input id={id} class="mono" readOnly value={`${cfg.bindInterface || 'any'} · ${cfg.bindAddress}`} />}</Field>
        </div>
        <Field label="Allowed devices" hint="One IP address or CIDR network per line." error={sourceError}>
          {(id) => <textarea id={id} class="mono" rows={4} value={sources} onInput={(e) => { setSources(e.currentTarget.value); setRm({ allowedSources: sourceLines(e.currentTarget.value) }); }} />}
        </Field>
      </Card>
      <Card title="Remote sign-in" actions={!account ? <Button small onClick={() => setAccount({ username: status.accountName ?? '', password: '' })}>{status.accountExists ? 'Change account' : 'Create account'}</Button> : null}>
        <p>{status.accountExists ? <>Account <strong>{status.accountName}</strong> signs in from other devices.</> : 'No remote account yet.'}</p>
        {account ? (
          <div class="stack">
            <div class="form-grid">
              <Field label="Username" hint="2 to 80 characters" error={accountField === 'username' ? accountError : ''}>{(id) => <input id={id} autoComplete="username" maxLength={80} value={account.username} onInput={(e) => setAccount({ ...account, username: e.currentTarget.value })} />}</Field>
              <Field label="Password" hint="12 to 72 characters" error={accountField === 'password' ? accountError : ''}>{(id) => <input id={id} type="password" autoComplete="new-password" value={account.password} onInput={(e) => setAccount({ ...account, password: e.currentTarget.value })} />}</Field>
            </div>
            <p class="hint">Used only from other devices. Changing it signs out remote sessions.</p>
            {accountField ? null : <ErrorText text={accountError} />}
            <div class="row-actions">
              <Button kind="primary" busy={busy === 'account'} onClick={saveAccount} disabled={!app.local}>Save remote account</Button>
              <Button kind="ghost" onClick={() => setAccount(null)}>Cancel</Button>
            </div>
          </div>
        ) : null}
      </Card>
      {app.local ? <CertificateTrust /> : null}
    </div>
  );
}

function CertificateTrust() {
  const app = useApp();
  const [cert, setCert] = useState<CertificateInfo | null>(null);
  const [error, setError] = useState('');
  const [platform, setPlatform] = useState<'macos' | 'windows' | 'linux'>('linux');
  const [busy, run] = useAction();
  useEffect(() => {
    call<CertificateInfo>('/api/certificate')
      .then((c) => {
        setCert(c);
        setPlatform(c.platform === 'darwin' ? 'macos' : c.platform === 'windows' ? 'windows' : 'linux');
      })
      .catch((err) => setError(errorText(err)));
  }, []);
  const steps = {
    macos: ['Open the downloaded file in Keychain Access.', 'Double-click the “Vellastone” certificate and open Trust.', 'Set “When using this certificate” to Always Trust.'],
    windows: ['Open the downloaded file and choose Install Certificate.', 'Choose Current User, then “Place all certificates in the following store”.', 'Select Trusted Root Certification Authorities and finish.'],
    linux: ['In Firefox, open Settings → Privacy & Security → View Certificates.', 'Under Authorities choose Import and select the downloaded file.', 'Tick “Trust this CA to identify websites”. Other browsers use the system store (update-ca-certificates).'],
  }[platform];
  return (
    <Card title="Certificate trust">
      {error ? <p class="hint">{error}</p> : !cert ? <Spinner /> : (
        <div class="stack">
          <Facts items={[['Fingerprint', <span class="mono break">{cert.fingerprint.match(/.{1,2}/g)?.join(':')}</span>], ['Expires', dateTime(cert.expires)]]} />
          <div class="row-actions">
            <Button icon="download" onClick={() => download('/api/certificate/download', 'Vellastone-remote-access.crt').catch((err) => app.toast(errorText(err)))}>Download certificate</Button>
            {cert.canOpen ? <Button icon="lock" busy={busy === 'open'} onClick={() => run('open', () => call('/api/certificate/open', { method: 'POST', body: { fingerprint: cert.fingerprint } }))}>Open certificate</Button> : null}
          </div>
          <Tabs label="Trust instructions" value={platform} onChange={setPlatform} tabs={[{ id: 'macos', label: 'macOS' }, { id: 'windows', label: 'Windows' }, { id: 'linux', label: 'Linux / Firefox' }]} />
          <ol class="steps">{steps.map((s) => <li>{s}</li>)}</ol>
        </div>
      )}
    </Card>
  );
}

const RUNTIME_LABEL: Record<string, string> = { ready: 'Running', unresponsive: 'Not responding', stopped: 'Stopped', starting: 'Connecting…', unavailable: 'Stopped', incompatible: 'Not responding' };

// Events the service holds in memory for a storage fault go with it when it stops. Those only on
// their way to the database, or waiting for a reader of it, are saved as it stops.
function heldAtStop(storage: EventStorage | undefined): number {
  return storage?.error && !storage.logHeld ? storage.held : 0;
}

// Why the events wait, what the action does to them, and what keeps them.
function heldReason(storage: EventStorage | undefined, held: number, doing: string): string {
  const they = held === 1 ? 'It is' : 'They are';
  const them = held === 1 ? 'it' : 'them';
  return storage?.locked
    ? `${they} waiting in memory because another program is writing to the Vellastone database, and ${doing} monitoring now throws ${them} away. To keep ${them}, close that program first: waiting events are saved as soon as it lets go.`
    : `${they} waiting in memory because the disk is full, and ${doing} monitoring now throws ${them} away. To keep ${them}, free space on the disk that holds the Vellastone data folder first: waiting events are saved as soon as there is room.`;
}

type ServiceAction = 'stop' | 'restart' | 'repair';

const CONFIRM: Record<ServiceAction, { title: string; confirm: string; text: string }> = {
  stop: { title: 'Stop monitoring?', confirm: 'Stop service', text: 'Detection, notifications and module updates will stop until you start the service again.' },
  restart: { title: 'Restart monitoring?', confirm: 'Restart service', text: 'The background service stops and starts again.' },
  repair: { title: 'Repair connection?', confirm: 'Repair connection', text: 'The background service is stopped and started again.' },
};

export function ServiceControls() {
  const app = useApp();
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const [confirm, setConfirm] = useState<ServiceAction | null>(null);
  const [startup, setStartup] = useState<StartupState | null>(null);
  const [startupError, setStartupError] = useState('');
  const [startupMsg, setStartupMsg] = useState('');
  const rt = app.runtime;
  useEffect(() => {
    call<StartupState>('/api/startup').then(setStartup, (err) =>
      setStartupError(err instanceof ApiError && err.missing ? 'Automatic startup is not available in this version of the dashboard.' : 'Could not load automatic startup. Reopen this step to retry.'),
    );
  }, []);
  const act = async (action: string) => {
    setBusy(action);
    setError('');
    try {
      await call(`/api/runtime/${action}`, { method: 'POST', body: {} });
      setConfirm(null);
      await app.refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };
  // The dialog says what the action would throw away by the service's count as it is asked, read
  // afresh: the page's may be some seconds old. A restart or repair asks first only when it
  // would throw held events away; a stop always asks.
  const [asking, setAsking] = useState<EventStorage | undefined>(undefined);
  const ask = async (action: ServiceAction) => {
    setBusy(action);
    const storage = await call<Status>('/status').then((st) => st.eventStorage, () => app.status?.eventStorage);
    setBusy('');
    setAsking(storage);
    if (action === 'stop' || heldAtStop(storage) > 0) {
      setConfirm(action);
      void app.refresh();
    } else {
      await act(action);
    }
  };
  const setAuto = async (enabled: boolean) => {
    setStartupMsg('');
    try {
      setStartup(await call<StartupState>('/api/startup', { method: 'PUT', body: { enabled } }));
      setStartupMsg('Startup preference saved.');
    } catch (err) {
      setStartupMsg(errorText(err));
    }
  };
  const state = rt?.state ?? 'starting';
  const storage = asking ?? app.status?.eventStorage;
  const held = heldAtStop(storage);
  const asked = confirm ? CONFIRM[confirm] : null;
  return (
    <div class="stack">
      <Card title="Monitoring service">
        <div class="service-state">
          <span class={`pill pill-${state === 'ready' ? 'good' : state === 'starting' ? 'muted' : 'bad'}`}><span class="pill-dot" aria-hidden="true" />{rt?.busy ? 'Connecting…' : RUNTIME_LABEL[state] ?? state}</span>
          {rt?.detail ? <span class="hint">{rt.detail}</span> : null}
        </div>
        {rt?.restartWaiting ? (
          <p class="hint">An older version of the service is running. It is restarted with this version once the recorded events it holds in memory are saved.</p>
        ) : null}
        <ErrorText text={error} />
        <div class="row-actions">
          {rt?.running ? (
            <>
              <Button icon="refresh" busy={busy === 'restart'} onClick={() => void ask('restart')}>Restart</Button>
              <Button kind="danger" icon="power" busy={busy === 'stop' && !confirm} onClick={() => void ask('stop')}>Stop monitoring</Button>
            </>
          ) : state === 'unresponsive' || state === 'incompatible' ? (
            <Button kind="primary" icon="refresh" busy={busy === 'repair'} onClick={() => void ask('repair')}>Repair connection</Button>
          ) : (
            <Button kind="primary" icon="play" busy={busy === 'start'} disabled={rt?.busy} onClick={() => act('start')}>Start monitoring</Button>
          )}
        </div>
      </Card>
      <Card title="Dashboard">
        <p>Closing the dashboard leaves the monitoring service as it is.</p>
        <Button icon="power" onClick={() => void app.closeDashboard()}>Close dashboard</Button>
      </Card>
      <Card title="Automatic startup">
        {startupError ? <p class="hint">{startupError}</p> : !startup ? <Spinner /> : (
          <>
            <Switch label="Start monitoring when I sign in" hint={startup.detail} checked={startup.enabled} disabled={!startup.supported} onChange={setAuto} />
            {startupMsg ? <p role="status" class="hint">{startupMsg}</p> : null}
          </>
        )}
      </Card>
      {confirm && asked ? (
        <Confirm title={asked.title} confirm={asked.confirm} danger={confirm === 'stop' || held > 0} busy={busy === confirm} onConfirm={() => act(confirm)} onClose={() => setConfirm(null)}>
          <p>{asked.text}</p>
          {held > 0 ? (
            <Notice tone="bad" title={`${count(held, 'recorded event')} will be lost`}>
              {heldReason(storage, held, confirm === 'stop' ? 'stopping' : confirm === 'restart' ? 'restarting' : 'repairing')}
            </Notice>
          ) : null}
        </Confirm>
      ) : null}
    </div>
  );
}

interface LogLine {
  time?: string;
  level?: string;
  code?: string;
  message?: string;
}

export function SupportPanel() {
  const app = useApp();
  const [logs, setLogs] = useState<LogPreview | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const load = async () => {
    setBusy(true);
    try {
      setLogs(await call<LogPreview>('/api/support/logs'));
      setError('');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => void load(), []);
  const lines: LogLine[] = useMemo(
    () =>
      (logs?.text ?? '')
        .split('\n')
        .filter(Boolean)
        .slice(-400)
        .map((l) => {
          try {
            return JSON.parse(l) as LogLine;
          } catch {
            return { message: l };
          }
        })
        .reverse(),
    [logs],
  );
  return (
    <div class="stack">
      <Card title="Report an issue">
        <p>Tell us what went wrong. You can include recent debug logs after reviewing them.</p>
        <Button icon="bug" onClick={app.openBugReport}>Report a bug</Button>
      </Card>
      <Card title="Debug logs" actions={<>
        <Button small icon="refresh" busy={busy} onClick={load}>Refresh</Button>
        <Button small icon="download" disabled={!logs} onClick={() => logs && saveBlob(new Blob([logs.text], { type: 'application/x-ndjson' }), 'Vellastone-debug.jsonl')}>Save logs</Button>
      </>}>
        {error ? <p class="hint">{error}</p> : !logs ? <Spinner /> : lines.length === 0 ? <p class="hint">No log entries yet.</p> : (
          <div class="log-view" tabIndex={0} aria-label="Recent debug log entries">
            {lines.map((l) => (
              <div class={`log-line log-${l.level ?? 'info'}`}>
                <span class="log-time">{l.time ? dateTime(l.time) : ''}</span>
                <span class="log-code mono">{l.code ?? ''}</span>
                <span class="log-msg">{l.message ?? ''}</span>
              </div>
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}

function Advanced({ w }: { w: Working }) {
  const app = useApp();
  const status = app.status as Status;
  const [yaml, setYaml] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    call<{ yaml: string }>('/config/yaml').then((r) => setYaml(r.yaml), (err) => setError(errorText(err)));
  }, []);
  const apply = async () => {
    setBusy(true);
    setError('');
    try {
      await call('/config/yaml', { method: 'PUT', body: { yaml } });
      app.toast('YAML validated and applied. Reloading settings.');
      setTimeout(() => location.reload(), 1200);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  const cov = status.workerCoverage ?? {};
  const lost = status.eventStorage?.lost ?? 0;
  return (
    <div class="stack">
      <Card title="Diagnostics">
        <Facts items={[
          ['Service start', dateTime(status.started)],
          ['Storage', bytes(status.stats.storageBytes)],
          ['Dropped activity', <span class="num">{status.dropped}{lost ? ` · ${count(lost, 'event')} could not be saved` : ''}</span>],
          ['Limited activity', <span class="num">{cov.rejected ?? 0}{cov.limited ? ' · limiting now' : ''}</span>],
          ['Application version', `${app.session.version} (build ${app.session.build})`],
        ]} />
      </Card>
      <Card title="Module repository">
        <Field label="Module repository URL" hint="Leave empty for the Vellastone repository.">
          {(id) => <input id={id} class="mono" placeholder="https://" value={w.work.repository} onInput={(e) => w.set({ ...w.work, repository: e.currentTarget.value })} />}
        </Field>
      </Card>
      <Card title="YAML configuration" actions={<Badge>Schema 1</Badge>}>
        {yaml === null ? (error ? <ErrorText text={error} /> : <Spinner />) : (
          <div class="stack">
            <label class="sr-only" for="config-yaml">YAML configuration</label>
            <textarea id="config-yaml" class="code mono" rows={18} wrap="off" spellcheck={false} value={yaml} onInput={(e) => setYaml(e.currentTarget.value)} />
            <ErrorText text={error} />
            <div class="row-actions">
              <DirectButton dirty={w.dirty} kind="primary" busy={busy} onClick={apply}>Validate &amp; apply YAML</DirectButton>
              <Button icon="copy" onClick={() => navigator.clipboard.writeText(yaml).then(() => app.toast('Copied'), () => app.toast('Select the text and copy it by hand.'))}>Copy</Button>
            </div>
          </div>
        )}
      </Card>
    </div>
  );
}
