import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../api';
import { copyConfig, useAction, useApp } from '../app-context';
import { count, dateTime, relativeTime } from '../format';
import { active, attentionCause, attentionGroups, attentionSentence, decoyFooter, needsAttention, notListening, endpointNote, hasHttpRules, portConflicts, sharesWith, statusBadge } from '../logic/decoys';
import { formatPortList, parseTcpPortList, tcpEndpoints } from '../logic/ports';
import type { Config, Limits, Module, ModuleUpdates, Status } from '../types';
import { Badge, Button, Card, Dialog, Empty, ErrorText, Field, Notice, Spinner, Switch, Tabs } from '../ui';
import type { HttpRulesEditorProps } from './httprules';
import { PortAccessCard } from './portaccess';

// The module updates error when the service offers no module updates at all.
export const MISSING_UPDATES = 'This version of the monitoring service does not offer module updates.';

export function Decoys() {
  const app = useApp();
  const [tab, setTab] = useState<'installed' | 'updates'>('installed');
  const [configure, setConfigure] = useState<string>('');
  const cfg = (app.status as Status).config;
  const running = cfg.modules.filter((m) => active(m) && m.status === 'running').length;
  const groups = attentionGroups(cfg.modules);
  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>Decoys</h1>
          <div class="page-sub">{count(cfg.modules.filter(active).length, 'decoy')} enabled · {running} listening</div>
        </div>
      </div>
      {groups.length ? <AttentionNotice groups={groups} /> : null}
      {groups.some((g) => g.cause === 'port-access') ? <PortAccessCard /> : null}
      <Tabs label="Decoy views" value={tab} onChange={setTab} tabs={[{ id: 'installed', label: 'Installed' }, { id: 'updates', label: 'Updates' }]} />
      {tab === 'installed' ? <Installed onConfigure={setConfigure} /> : <Updates />}
      {configure ? <ConfigureDialog id={configure} onClose={() => setConfigure('')} /> : null}
    </div>
  );
}

// One sentence per cause instead of every listener's error; the service's own words stay one
// click away.
function AttentionNotice({ groups }: { groups: ReturnType<typeof attentionGroups> }) {
  const n = groups.reduce((k, g) => k + g.modules.length, 0);
  return (
    <Notice tone="warn" title={`${n === 1 ? '1 decoy needs' : `${n} decoys need`} attention`}>
      {groups.map((g) => <p class="attention-cause">{attentionSentence(g.cause, g.modules)}</p>)}
      <details class="attention-detail">
        <summary>Show details</summary>
        <ul>
          {groups.flatMap((g) => g.modules).map((m) => (
            <li><strong>{m.name}</strong>{m.detail ? <ul class="mono">{m.detail.split(/; (?=Port \d+:)/).map((d) => <li>{d}</li>)}</ul> : null}</li>
          ))}
        </ul>
      </details>
    </Notice>
  );
}

const CAUSE_LABEL = { 'port-access': 'Needs port access', 'port-in-use': 'Port in use by another program', other: 'Could not start' };

function EndpointList({ m }: { m: Module }) {
  // In number order; each keeps its own place for the note about its default.
  const shown = m.endpoints.map((e, i) => ({ e, i })).sort((a, b) => a.e.port - b.e.port || a.e.transport.localeCompare(b.e.transport)).slice(0, 8);
  return (
    <ul class="endpoint-list">
      {shown.map(({ e, i }) => (
        <li><span class="port-tag">{e.port}/{e.transport}</span><span class="endpoint-note">{endpointNote(m, i)}</span></li>
      ))}
      {m.endpoints.length > 8 ? <li class="hint">+{m.endpoints.length - 8} ports</li> : null}
    </ul>
  );
}

function Installed({ onConfigure }: { onConfigure: (id: string) => void }) {
  const app = useApp();
  const cfg = (app.status as Status).config;
  const [saving, run] = useAction();
  const toggle = (m: Module, on: boolean) => {
    const next = copyConfig(cfg);
    const mod = next.modules.find((x) => x.id === m.id) as Module;
    mod.enabled = on;
    mod.excluded = !on;
    return run(m.id, () => app.saveConfig(next), on ? `${m.name} enabled` : `${m.name} disabled`);
  };
  if (cfg.modules.length === 0) return <Card><Empty icon="decoy" title="No decoys installed">Module updates can add decoys from the module repository.</Empty></Card>;
  return (
    <ul class="decoy-grid">
      {cfg.modules.map((m) => {
        const badge = statusBadge(m);
        return (
          <li class={`decoy-card card${active(m) ? ' is-on' : ''}`}>
            <div class="decoy-head">
              <div>
                <h3>{m.name}</h3>
                <div class="decoy-cat">{m.category} · v{m.version}</div>
              </div>
              <Badge tone={badge.tone}>{badge.label}</Badge>
            </div>
            <p class="decoy-desc">{m.description}</p>
            <EndpointList m={m} />
            {m.detail && needsAttention(m) ? (
              <details class="decoy-detail is-bad">
                <summary>{CAUSE_LABEL[attentionCause(m)]}</summary>
                <span class="mono">{m.detail}</span>
              </details>
            ) : m.detail ? <p class="decoy-detail">{m.detail}</p> : m.autoDisabledReason && !m.enabled ? <p class="decoy-detail is-bad">{m.autoDisabledReason}</p> : null}
            <div class="decoy-foot">
              <Switch label={<span class="sr-only">Enable {m.name}</span>} checked={active(m)} disabled={saving === m.id} onChange={(v) => toggle(m, v)} />
              <Button small icon="settings" onClick={() => onConfigure(m.id)}>Configure</Button>
            </div>
          </li>
        );
      })}
    </ul>
  );
}

const LIMIT_FIELDS: { key: keyof Limits; label: string; unit: string; def: number; min: number; max: number }[] = [
  { key: 'memoryMiB', label: 'Engine memory', unit: 'MiB', def: 64, min: 16, max: 64 },
  { key: 'callTimeoutMs', label: 'Time per engine call', unit: 'ms', def: 2000, min: 50, max: 2000 },
  { key: 'maxSessions', label: 'Sessions at once', unit: '', def: 4, min: 1, max: 4 },
  { key: 'sessionSeconds', label: 'Session lifetime', unit: 's', def: 120, min: 5, max: 120 },
  { key: 'inputKiB', label: 'Client bytes per session', unit: 'KiB', def: 128, min: 16, max: 1024 },
  { key: 'outputKiB', label: 'Reply bytes per session', unit: 'KiB', def: 256, min: 16, max: 1024 },
  { key: 'maxEvents', label: 'Events per session', unit: '', def: 128, min: 8, max: 128 },
];

const HIDDEN_PERSONA = ['username', 'password', 'authentication'];

type ConfigureTab = 'connection' | 'identity' | 'http' | 'isolation' | 'evidence';

let editorModule: Promise<{ HttpRulesEditor: ComponentType<HttpRulesEditorProps> }> | null = null;

function HttpRulesTab(props: HttpRulesEditorProps) {
  const [Editor, setEditor] = useState<ComponentType<HttpRulesEditorProps> | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    editorModule ??= import('./httprules');
    editorModule.then((m) => setEditor(() => m.HttpRulesEditor)).catch(() => {
      editorModule = null;
      setError('The HTTP rules editor could not be loaded. Reload the dashboard and try again.');
    });
  }, []);
  if (error) return <ErrorText text={error} />;
  return Editor ? <Editor {...props} /> : <Spinner label="Loading HTTP coverage…" />;
}

function ConfigureDialog({ id, onClose }: { id: string; onClose: () => void }) {
  const app = useApp();
  const cfg = (app.status as Status).config;
  const [work, setWork] = useState<Config>(() => copyConfig(cfg));
  const [tab, setTab] = useState<ConfigureTab>('connection');
  const [portText, setPortText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const m = work.modules.find((x) => x.id === id);
  useEffect(() => {
    if (m?.id === 'generic-tcp') setPortText(formatPortList(m.endpoints.filter((e) => e.transport === 'tcp').map((e) => e.port)));
  }, []);
  if (!m) return null;
  const update = (change: (mod: Module) => void) => {
    const next = copyConfig(work);
    change(next.modules.find((x) => x.id === id) as Module);
    setWork(next);
  };
  // A stored value that today's rules refuse, kept from an earlier release, says so while it stands.
  const stored = cfg.modules.find((x) => x.id === id);
  const keptNote = (key: string, value: string) => {
    const note = stored?.kept?.[key];
    return note && stored?.persona[key] === value ? <span class="field-kept">{note}</span> : undefined;
  };
  const generic = m.id === 'generic-tcp';
  const parsed = generic ? parseTcpPortList(portText) : null;
  const portError = parsed && 'error' in parsed ? parsed.error : '';
  const conflicts = portConflicts(m, work.modules);
  const shared = sharesWith(m, work.modules);
  const lowPorts = m.endpoints.some((e) => e.port < 1024);

  const save = async () => {
    setBusy(true);
    setError('');
    try {
      const next = copyConfig(work);
      if (generic && parsed && 'ports' in parsed) (next.modules.find((x) => x.id === id) as Module).endpoints = tcpEndpoints(parsed.ports);
      await app.saveConfig(next);
      app.toast('Decoy saved');
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const tabs: { id: ConfigureTab; label: string }[] = [
    { id: 'connection', label: 'Connection' },
    { id: 'identity', label: 'Device identity' },
    ...(hasHttpRules(m) ? [{ id: 'http' as const, label: 'HTTP rules' }] : []),
    { id: 'isolation', label: 'Isolation' },
    { id: 'evidence', label: 'Evidence' },
  ];

  return (
    <Dialog
      wide
      title={m.name}
      subtitle={`${m.category} · version ${m.version}`}
      onClose={onClose}
      footer={
        <>
          <span class={`decoy-state ${notListening(m) ? 'warn' : active(m) ? 'on' : ''}`}><span class="pill-dot" aria-hidden="true" />{decoyFooter(m)}</span>
          <span class="spacer" />
          <Button kind="ghost" onClick={onClose}>Cancel</Button>
          <Button kind="primary" busy={busy} disabled={!!portError} onClick={save}>Save changes</Button>
        </>
      }
    >
      <Tabs label="Decoy settings" value={tab} onChange={setTab} tabs={tabs} />
      <div class="tab-panel">
        {tab === 'connection' ? (
          <div class="stack">
            {generic ? (
              <Field label="Ports & ranges" error={portError} hint="Up to 32 TCP ports, such as 10000, 12000–12005.">
                {(fid) => <input id={fid} class="mono" maxLength={512} value={portText} onInput={(e) => setPortText(e.currentTarget.value)} />}
              </Field>
            ) : (
              <ul class="port-rows">
                {m.endpoints.map((e, i) => (
                  <li>
                    <Field label={`${e.transport.toUpperCase()} port · ${endpointNote(m, i).replace(/^\s*·\s*/, '')}`}>
                      {(fid) => (
                        <input
                          id={fid}
                          class="mono"
                          type="number"
                          min={1}
                          max={65535}
                          value={e.port}
                          onInput={(ev) => update((mod) => (mod.endpoints[i].port = Number(ev.currentTarget.value)))}
                        />
                      )}
                    </Field>
                  </li>
                ))}
              </ul>
            )}
            {conflicts.length ? (
              <Notice tone="bad" title="Port conflict">
                {conflicts.map((c) => `Port ${c.port} is also selected by ${c.with}.`).join(' ')}
              </Notice>
            ) : null}
            {shared.length ? (
              <p class="hint">Shares this port with {shared.map((s) => s.name).join(', ')}. Requests are routed to the right decoy automatically.</p>
            ) : null}
            {lowPorts ? <PortAccessCard compact /> : null}
            <Switch label="Pin this version" hint="Keep this release when module updates arrive." checked={m.pinned} onChange={(v) => update((mod) => (mod.pinned = v))} />
          </div>
        ) : null}
        {tab === 'identity' ? (
          <div class="form-grid">
            {Object.keys(m.persona ?? {}).filter((k) => !HIDDEN_PERSONA.includes(k)).length === 0 ? <p class="hint">This decoy has no identity settings.</p> : null}
            {Object.entries(m.persona ?? {})
              .filter(([k]) => !HIDDEN_PERSONA.includes(k))
              .map(([k, v]) => (
                <Field label={k[0].toUpperCase() + k.slice(1).replace(/([A-Z])/g, ' $1').toLowerCase()} hint={keptNote(k, v)}>
                  {(fid) => <input id={fid} value={v} onInput={(e) => update((mod) => (mod.persona[k] = e.currentTarget.value))} />}
                </Field>
              ))}
          </div>
        ) : null}
        {tab === 'http' ? (
          <HttpRulesTab
            defaults={m.httpRules ?? ''}
            override={m.files?.['http-routes.yaml']}
            disabled={false}
            onChange={(text) =>
              update((mod) => {
                const files = { ...(mod.files ?? {}) };
                if (text === undefined) delete files['http-routes.yaml'];
                else files['http-routes.yaml'] = text;
                mod.files = files;
              })
            }
          />
        ) : null}
        {tab === 'isolation' ? (
          <div class="stack">
            <p class="hint">Each session runs in its own sandboxed worker with these limits. Empty fields use the default.</p>
            <div class="form-grid">
              {LIMIT_FIELDS.map((f) => (
                <Field label={`${f.label}${f.unit ? ` (${f.unit})` : ''}`} hint={`Default ${f.def} · ${f.min}–${f.max}`}>
                  {(fid) => (
                    <input
                      id={fid}
                      type="number"
                      min={f.min}
                      max={f.max}
                      placeholder={String(f.def)}
                      value={m.limits?.[f.key] || ''}
                      onInput={(e) => update((mod) => {
                        const v = Number(e.currentTarget.value);
                        mod.limits = { ...(mod.limits ?? {}) };
                        if (v > 0) mod.limits[f.key] = v;
                        else delete mod.limits[f.key];
                      })}
                    />
                  )}
                </Field>
              ))}
            </div>
          </div>
        ) : null}
        {tab === 'evidence' ? (
          <fieldset class="radio-group">
            <legend>Captured secrets</legend>
            {[
              { v: 'inherit', label: 'App default', hint: 'Follow the setting in Data & privacy.' },
              { v: 'redact', label: 'Hide values', hint: 'Keep a fingerprint of each password or key, never the value.' },
              { v: 'retain', label: 'Keep values', hint: 'Store passwords and keys as typed, for your own investigation.' },
            ].map((o) => (
              <label class="radio">
                <input type="radio" name="secret-capture" checked={(m.secretCapture || 'inherit') === o.v} onChange={() => update((mod) => (mod.secretCapture = o.v))} />
                <span><strong>{o.label}</strong><span class="hint">{o.hint}</span></span>
              </label>
            ))}
          </fieldset>
        ) : null}
      </div>
      <ErrorText text={error} />
    </Dialog>
  );
}

// A check that never reached the repository, one the repository stopped answering and one whose
// certificate failed say so in words; what failed technically is one click away. Other failures
// are the repository's own answers, shown as they are.
function UpdateCheckFailed({ u }: { u: ModuleUpdates }) {
  if (!u.unreachable && !u.stalled && !u.unverified) return <Notice tone="warn" title="Update check failed">{u.error}</Notice>;
  let host = '';
  try {
    host = new URL(u.repository).host;
  } catch {
    // A repository that is not a URL is named no further.
  }
  const at = host ? <> at <span class="mono">{host}</span></> : null;
  return (
    <Notice tone="warn" title="Update check failed">
      {u.unverified ? (
        <p>The identity of the module repository{at} could not be verified, so nothing was downloaded from it. Installed decoys keep running. Check this computer’s date and time, then choose Check for updates.</p>
      ) : u.stalled ? (
        <p>The module repository{at} stopped answering before the check was done. Installed decoys keep running. Choose Check for updates to try again later.</p>
      ) : (
        <p>The module repository{at} could not be reached. Installed decoys keep running. Check this computer’s internet connection, then choose Check for updates.</p>
      )}
      <details class="attention-detail">
        <summary>Show details</summary>
        <p class="mono">{u.error}</p>
      </details>
    </Notice>
  );
}

function Updates() {
  const app = useApp();
  const cfg = (app.status as Status).config;
  const u = app.updates;
  const [busy, run] = useAction();
  const setMode = (mode: string) => run('mode', () => app.saveConfig({ ...cfg, updateMode: mode }), 'Update preference saved');
  const check = () => run('check', () => call('/updates/check', { method: 'POST', body: {} }), 'Update check started');
  const install = (id: string) => run(id, () => call(`/updates/install/${id}`, { method: 'POST', body: {} }), 'Verifying and installing module…');
  const installed = new Map(cfg.modules.map((m) => [m.id, m.version]));
  return (
    <div class="stack">
      <Card title="Module updates" actions={<Button small icon="refresh" busy={busy === 'check'} disabled={!!app.updatesError} onClick={check}>Check for updates</Button>}>
        <div class="segmented" role="group" aria-label="Module updates">
          <button type="button" aria-pressed={cfg.updateMode !== 'automatic'} class={cfg.updateMode !== 'automatic' ? 'active' : ''} disabled={busy === 'mode'} onClick={() => setMode('manual')}>Manual</button>
          <button type="button" aria-pressed={cfg.updateMode === 'automatic'} class={cfg.updateMode === 'automatic' ? 'active' : ''} disabled={busy === 'mode'} onClick={() => setMode('automatic')}>Automatic</button>
        </div>
        <p class="hint">{cfg.updateMode === 'automatic' ? 'New verified releases install by themselves.' : 'You choose when a new release installs.'}{u ? ` Last checked ${relativeTime(u.lastCheck)}.` : ''}</p>
        {app.updatesError ? <Notice tone="warn" title={app.updatesError === MISSING_UPDATES ? 'Module updates unavailable' : 'Update check failed'}>{app.updatesError}</Notice> : null}
        {u?.error ? <UpdateCheckFailed u={u} /> : null}
        {u && !u.configured ? (
          <Notice tone="info" title="Repository not configured" actions={<Button small onClick={() => app.go({ page: 'Settings', section: 'Advanced' })}>Configure repository</Button>} />
        ) : null}
      </Card>
      {u ? (
        <Card title="Available releases">
          {u.catalog.modules.length === 0 ? (
            <Empty icon="decoy" title="No releases offered">Check for updates to read the module repository.</Empty>
          ) : (
            <ul class="release-list">
              {u.catalog.modules.map((r) => (
                <li>
                  <div>
                    <div class="row-title">{r.name} <span class="mono">v{r.version}</span></div>
                    <div class="row-sub">{r.description}{installed.has(r.id) ? ` · installed v${installed.get(r.id)}` : ' · new decoy'}</div>
                  </div>
                  {r.revoked ? <Badge tone="bad">Revoked</Badge> : installed.get(r.id) === r.version ? <Badge tone="good">Installed</Badge> : (
                    <Button small kind="primary" busy={busy === r.id} onClick={() => install(r.id)}>Install / update</Button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </Card>
      ) : null}
      {u ? (
        <Card title="Update history">
          {u.history.length === 0 ? <p class="hint">No updates recorded.</p> : (
            <ul class="history-list">
              {u.history.map((h) => (
                <li>
                  <Badge tone={h.status === 'installed' || h.status === 'checked' ? 'good' : h.status === 'failed' ? 'bad' : 'warn'}>{h.status}</Badge>
                  <span>{h.moduleId ? <strong>{h.moduleId} {h.version} · </strong> : null}{h.message}</span>
                  <span class="hint">{dateTime(h.at)}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>
      ) : null}
    </div>
  );
}

