import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, call, download, errorText } from '../api';
import { useAction, useApp } from '../app-context';
import { count, dateTime, isZeroTime, parseTime, relativeTime, shortDateTime, STATUS_LABEL, utf8Length } from '../format';
import { Icon } from '../icons';
import { hiddenBelowThreshold, normalThreshold, targetLabel, timelineGap, TIMELINE_LIMIT, visibleIncidents, type StatusFilter } from '../logic/alerts';
import { exploreHash } from '../routes';
import type { EventRecord, Incident, Module, Status } from '../types';
import { Badge, Button, Card, Confirm, Empty, ErrorText, Facts, Notice, SeverityBadge, Spinner } from '../ui';

const LEVELS: { id: string; label: string; scope: string; text: string }[] = [
  { id: 'info', label: 'Info', scope: 'Info, Low, Moderate and High', text: 'Newly discovered or reopened ports on your network.' },
  { id: 'low', label: 'Low', scope: 'Low, Moderate and High', text: 'Discovery requests, service probes and other basic decoy interactions.' },
  { id: 'medium', label: 'Moderate', scope: 'Moderate and High', text: 'SSH, Telnet, ADB, sign-in attempts and device actions.' },
  { id: 'high', label: 'High', scope: 'High only', text: 'Exploit indicators, download or execution attempts and disruptive actions.' },
];

// The service keeps notes of up to 8 KiB.
const NOTES_LIMIT = 8192;

const FILTERS: { id: StatusFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'new', label: 'Open' },
  { id: 'acknowledged', label: 'Ack' },
  { id: 'resolved', label: 'Resolved' },
];

export function exportEvidence(toast: (t: string) => void): void {
  download('/api/v1/export', 'Vellastone-evidence.json').catch((err) => toast(errorText(err)));
}

function StatusBadge({ status }: { status: string }) {
  const tone = status === 'new' ? 'warn' : status === 'resolved' ? 'good' : 'muted';
  return <Badge tone={tone}>{STATUS_LABEL[status] ?? status}</Badge>;
}

// A captured secret whose matches the list shows next, chosen on an incident's timeline.
let secretSearch = '';
function takeSecretSearch(): string {
  const s = secretSearch;
  secretSearch = '';
  return s;
}

export function Alerts({ incidentId }: { incidentId?: string }) {
  return incidentId ? <IncidentView id={incidentId} /> : <AlertList />;
}

function ThresholdCard() {
  const app = useApp();
  const cfg = (app.status as Status).config;
  const current = normalThreshold(cfg.alertThreshold);
  const [saving, run] = useAction();
  const choose = (id: string) => id !== current && run(id, () => app.saveConfig({ ...cfg, alertThreshold: id }), 'Alert threshold saved');
  return (
    <Card title="Alert threshold" class="threshold-card">
      <div class="levels" role="radiogroup" aria-label="Alert threshold">
        {LEVELS.map((l) => (
          <button type="button" role="radio" aria-checked={l.id === current} class={`level level-${l.id}${l.id === current ? ' selected' : ''}`} disabled={!!saving} onClick={() => choose(l.id)}>
            <span class="level-head">
              <span class={`level-dot sev-${l.id}`} aria-hidden="true" />
              <span class="level-name">{l.label}</span>
              {l.id === current ? <Icon name="check" size={16} /> : saving === l.id ? <span class="spinner spinner-inline" /> : null}
            </span>
            <span class="level-scope">{l.scope}</span>
            <span class="level-text">{l.text}</span>
          </button>
        ))}
      </div>
      <p class="level-current">{LEVELS.find((l) => l.id === current)?.scope}: {LEVELS.find((l) => l.id === current)?.text}</p>
    </Card>
  );
}

function AlertList() {
  const app = useApp();
  const cfg = (app.status as Status).config;
  const threshold = normalThreshold(cfg.alertThreshold);
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const [secret, setSecret] = useState<string>(takeSecretSearch);
  const [secretMatches, setSecretMatches] = useState<Incident[] | null>(null);

  useEffect(() => {
    if (!secret) {
      setSecretMatches(null);
      return;
    }
    let live = true;
    setSecretMatches(null);
    call<Incident[]>(`/incidents?limit=100&threshold=current&q=${encodeURIComponent(secret)}`)
      .then((list) => live && setSecretMatches(list ?? []))
      .catch((err) => live && (setSecretMatches([]), setError(errorText(err))));
    return () => {
      live = false;
    };
  }, [secret, app.incidents]);

  const source = secret ? secretMatches ?? [] : app.incidents;
  const list = useMemo(
    () => visibleIncidents(source, threshold, filter, search, cfg.modules).sort((a, b) => parseTime(b.lastSeen) - parseTime(a.lastSeen)),
    [source, threshold, filter, search, cfg.modules],
  );
  const shownIds = new Set(list.map((i) => i.id));
  const chosen = [...selected].filter((id) => shownIds.has(id));

  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };

  const batch = async (action: 'acknowledge' | 'resolve' | 'delete') => {
    setBusy(action);
    setError('');
    try {
      const r = await call<{ count: number }>('/incidents/batch', { method: 'POST', body: { action, ids: chosen } });
      const verb = action === 'acknowledge' ? 'acknowledged' : action === 'resolve' ? 'resolved' : 'deleted';
      app.toast(`${count(r.count, 'alert')} ${verb}`);
      setSelected(new Set());
      setConfirmDelete(false);
      await app.refresh();
    } catch (err) {
      setError(err instanceof ApiError && err.status === 409 ? err.message : 'Could not update the selected alerts. Try again.');
    } finally {
      setBusy('');
    }
  };

  const open = (i: Incident) => app.go({ page: 'Alerts', incident: i.id });

  const allShown = list.length > 0 && list.every((i) => selected.has(i.id));
  const level = LEVELS.find((l) => l.id === threshold)?.label;
  // Incidents under the threshold exist even when the list is empty: say so, never "not touched".
  const hidden = secret ? 0 : hiddenBelowThreshold((app.status as Status).stats?.incidents ?? 0, app.incidents, threshold);
  const lower = threshold === 'info' ? '' : threshold === 'low' ? 'Info' : 'Low or Info';
  const hiddenText = hidden > 0 ? `${count(hidden, 'incident')} below the ${level} threshold ${hidden === 1 ? 'is' : 'are'} hidden. Choose ${lower} under Alert threshold to see ${hidden === 1 ? 'it' : 'them'}.` : '';

  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>Alerts</h1>
          <div class="page-sub">{count(visibleIncidents(app.incidents, threshold, 'new', '', cfg.modules).length, 'open incident')} · threshold {LEVELS.find((l) => l.id === threshold)?.label}</div>
        </div>
        <div class="page-actions">
          <Button icon="download" onClick={() => exportEvidence(app.toast)}>Export</Button>
        </div>
      </div>

      <ThresholdCard />

      {secret ? (
        <div class="secret-bar" role="status">
          <Icon name="lock" />
          <div>
            <strong>Matching secret</strong> <span class="mono">{secret.slice(0, 20)}…</span>
            <div class="hint">{secretMatches === null ? 'Searching…' : 'Most recent 100 matches'}</div>
          </div>
          <Button small kind="ghost" icon="close" onClick={() => setSecret('')}>Clear</Button>
        </div>
      ) : null}

      <div class="toolbar">
        <div class="segmented" role="group" aria-label="Status">
          {FILTERS.map((f) => (
            <button type="button" aria-pressed={filter === f.id} class={filter === f.id ? 'active' : ''} onClick={() => setFilter(f.id)}>{f.label}</button>
          ))}
        </div>
        <label class="search">
          <Icon name="explore" size={16} />
          <span class="sr-only">Search alerts</span>
          <input type="search" placeholder="Search device, address or activity…" value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
        </label>
      </div>

      {chosen.length > 0 ? (
        <div class="batch-bar" role="region" aria-label="Selected alerts">
          <span class="num">{count(chosen.length, 'alert')} selected</span>
          <Button small icon="check" busy={busy === 'acknowledge'} onClick={() => batch('acknowledge')}>Acknowledge</Button>
          <Button small icon="shield" busy={busy === 'resolve'} onClick={() => batch('resolve')}>Resolve</Button>
          <Button small kind="danger" icon="trash" onClick={() => setConfirmDelete(true)}>Delete</Button>
        </div>
      ) : null}
      <ErrorText text={error} />

      {secret && secretMatches === null ? (
        <Spinner label="Searching…" />
      ) : list.length === 0 ? (
        <Card>
          {app.incidents.length === 0 && !secret && hidden === 0 ? (
            <Empty icon="shield" title="No alerts yet">Your decoys have not been touched. When something on your network connects to one, it shows up here within seconds. Try “Help &amp; test incident” to see a sample.</Empty>
          ) : app.incidents.length === 0 && !secret ? (
            <Empty icon="shield" title={`No alerts at the ${level} threshold`}>{hiddenText}</Empty>
          ) : (
            <Empty icon="explore" title="No alerts match">Change the status filter or the search text.{hiddenText ? ` ${hiddenText}` : ''}</Empty>
          )}
        </Card>
      ) : (
        <div class="table-card card">
          <table class="alerts-table">
            <thead>
              <tr>
                <th class="col-check">
                  <input type="checkbox" aria-label="Select all shown alerts" checked={allShown} onChange={() => setSelected(allShown ? new Set() : new Set(list.map((i) => i.id)))} />
                </th>
                <th>Priority</th>
                <th>Activity</th>
                <th>Device</th>
                <th>Status</th>
                <th>Last seen</th>
              </tr>
            </thead>
            <tbody>
              {list.map((i) => (
                <tr class={`alert-row status-${i.status}`}>
                  <td class="col-check"><input type="checkbox" aria-label={`Select ${i.summary}`} checked={selected.has(i.id)} onChange={() => toggle(i.id)} /></td>
                  <td class="col-sev"><SeverityBadge severity={i.severity} /></td>
                  <td class="col-activity">
                    <button type="button" class="row-link" onClick={() => open(i)}>
                      <span class="row-title">{i.summary}{i.synthetic ? <span class="sample-tag">SAMPLE</span> : null}</span>
                      <span class="row-sub">{targetLabel(i, cfg.modules)} · {count(i.count, 'event')}</span>
                    </button>
                  </td>
                  <td class="col-device"><span class="mono">{i.sourceIp}</span>{i.deviceName && i.deviceName !== i.sourceIp ? <span class="row-sub">{i.deviceName}</span> : null}</td>
                  <td class="col-status"><StatusBadge status={i.status} /></td>
                  <td class="col-time"><time dateTime={i.lastSeen} title={dateTime(i.lastSeen)}>{relativeTime(i.lastSeen)}</time></td>
                </tr>
              ))}
            </tbody>
          </table>
          {source.length >= 100 ? <div class="table-foot">Latest 100 incidents · Export for the full record</div> : hiddenText ? <div class="table-foot">{hiddenText}</div> : null}
        </div>
      )}

      {confirmDelete ? (
        <Confirm title={`Delete ${count(chosen.length, 'alert')}?`} confirm="Delete" danger busy={busy === 'delete'} onConfirm={() => batch('delete')} onClose={() => setConfirmDelete(false)}>
          <p>Permanently remove the selected alerts, their notes and recorded evidence. This cannot be undone.</p>
          <ul class="preview-list">
            {list.filter((i) => selected.has(i.id)).slice(0, 3).map((i) => (
              <li><SeverityBadge severity={i.severity} /> {i.summary} <span class="mono">{i.sourceIp}</span></li>
            ))}
          </ul>
          <p class="hint">Devices and scan history in Explore will be kept.</p>
        </Confirm>
      ) : null}
    </div>
  );
}

// The incident in one sentence when the service gave no guidance title.
export function whatHappened(i: Incident, modules: Module[]): string {
  const who = i.deviceName && i.deviceName !== i.sourceIp ? `${i.deviceName} (${i.sourceIp})` : i.sourceIp;
  return `${who} reached ${targetLabel(i, modules)}; ${count(i.count, 'event')} recorded.`;
}

function moduleName(modules: Module[], id: string): string {
  return modules.find((m) => m.id === id)?.name ?? id;
}

function IncidentView({ id }: { id: string }) {
  const app = useApp();
  const cfg = (app.status as Status).config;
  const [data, setData] = useState<{ incident: Incident; events: EventRecord[] } | null>(null);
  const [missing, setMissing] = useState(false);
  const [error, setError] = useState('');
  const [notes, setNotes] = useState('');
  const [notesError, setNotesError] = useState('');
  const [busy, setBusy] = useState('');

  const load = async () => {
    try {
      const d = await call<{ incident: Incident; events: EventRecord[] }>(`/incidents/${id}`);
      setData((old) => {
        if (!old || old.incident.notes !== d.incident.notes) setNotes(d.incident.notes);
        return d;
      });
      setMissing(false);
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) setMissing(true);
      else setError(errorText(err));
    }
  };
  useEffect(() => {
    setData(null);
    void load();
  }, [id]);
  // The list refreshes on every change; the open incident follows it.
  useEffect(() => {
    if (data) void load();
  }, [app.incidents]);

  const back = () => {
    if (history.state?.vellastoneAlertReturn) history.back();
    else app.go({ page: 'Alerts' });
  };

  const patch = async (change: Partial<Pick<Incident, 'status' | 'notes' | 'mutedUntil'>>, label: string) => {
    if (!data) return;
    const i = data.incident;
    if (change.notes !== undefined && utf8Length(change.notes) > NOTES_LIMIT) {
      setNotesError(`Notes are limited to ${NOTES_LIMIT.toLocaleString('en-US')} characters; shorten them to save.`);
      return;
    }
    setBusy(label);
    setError('');
    setNotesError('');
    try {
      await call(`/incidents/${id}`, {
        method: 'PATCH',
        body: { status: change.status ?? i.status, notes: change.notes ?? i.notes, mutedUntil: change.mutedUntil ?? (isZeroTime(i.mutedUntil) ? '0001-01-01T00:00:00Z' : i.mutedUntil),
        },
      });
      app.toast('Incident updated');
      await load();
      void app.refresh();
    } catch (err) {
      // The failure is said where the action was taken; an older confirmation must not stand beside it.
      app.toast('');
      if (change.notes !== undefined) setNotesError(errorText(err));
      else setError(errorText(err));
    } finally {
      setBusy('');
    }
  };

  if (missing) {
    return (
      <div class="page">
        <Button kind="ghost" icon="back" onClick={back}>Alerts</Button>
        <Card><Empty icon="clock" title="Incident unavailable">This incident is no longer available. Its evidence may have expired under your retention settings.</Empty></Card>
      </div>
    );
  }
  if (!data) return <div class="page"><Button kind="ghost" icon="back" onClick={back}>Alerts</Button>{error ? <ErrorText text={error} /> : <Spinner label="Loading incident…" />}</div>;

  const i = data.incident;
  const events = [...data.events].sort((a, b) => parseTime(a.at) - parseTime(b.at));
  // The service sends the oldest events only; the timeline says so, and where the rest are.
  const gap = timelineGap(i.count, events.length);
  const cut = gap !== '' && events.length >= TIMELINE_LIMIT;
  const lastShown = events.length ? events[events.length - 1].at : '';
  const muted = parseTime(i.mutedUntil) > Date.now();
  const rec = i.recommendation;
  const exploreDevice = exploreHash({ tab: 'alerts', ip: i.sourceIp, mac: i.sourceMac || undefined, network: i.networkId || undefined, returnTo: i.id });

  return (
    <div class="page incident">
      <div class="incident-nav">
        <Button kind="ghost" icon="back" onClick={back}>Alerts</Button>
        <Button small icon="download" onClick={() => exportEvidence(app.toast)}>Export</Button>
      </div>
      <header class={`incident-head sev-edge-${i.severity}`}>
        <div class="incident-badges">
          <SeverityBadge severity={i.severity} />
          <StatusBadge status={i.status} />
          {i.synthetic ? <span class="sample-tag">SAMPLE</span> : null}
          {muted ? <Badge tone="muted">Muted until {dateTime(i.mutedUntil)}</Badge> : null}
        </div>
        <h1>{i.summary}</h1>
        <p class="incident-source">From <span class="mono">{i.sourceIp}</span>{i.deviceName && i.deviceName !== i.sourceIp ? ` · ${i.deviceName}` : ''} · {targetLabel(i, cfg.modules)}</p>
        <div class="row-actions">
          <Button kind="primary" icon="check" disabled={i.status === 'acknowledged'} busy={busy === 'ack'} onClick={() => patch({ status: 'acknowledged' }, 'ack')}>Acknowledge</Button>
          <Button icon="shield" disabled={i.status === 'resolved'} busy={busy === 'resolve'} onClick={() => patch({ status: 'resolved' }, 'resolve')}>Resolve</Button>
          <Button kind="ghost" icon="bell" busy={busy === 'mute'} onClick={() => patch({ mutedUntil: new Date(Date.now() + 3600_000).toISOString() }, 'mute')}>Mute notifications for one hour</Button>
        </div>
        <ErrorText text={error} />
      </header>

      <Facts items={[
        ['First seen', <time dateTime={i.firstSeen}>{dateTime(i.firstSeen)}</time>],
        ['Last activity', <time dateTime={i.lastSeen}>{dateTime(i.lastSeen)}</time>],
        ['Events', <span class="num">{i.count}</span>],
        ['Source', <a href={exploreDevice} class="mono">{i.sourceIp}</a>],
      ]} />

      <div class="grid-2 incident-grid">
        <div class="stack">
          <Card title="What happened" class="guidance">
            {rec.title ? <p class="guidance-title">{rec.title}</p> : <p class="guidance-title">{whatHappened(i, cfg.modules)}</p>}
            {rec.context ? <p>{rec.context}</p> : null}
            {rec.steps.length ? (
              <ol class="steps">{rec.steps.map((s) => <li>{s}</li>)}</ol>
            ) : i.origin ? null : (
              <p>Nothing on a home network has a reason to connect to a decoy. Find the device at <span class="mono">{i.sourceIp}</span> in Explore and check what runs on it.</p>
            )}
          </Card>
          <Card title="ACTIVITY TIMELINE" class="timeline-card">
            {gap ? (
              <div class="timeline-gap">
                <Notice tone="info" title={`${gap}.`} actions={cut ? <Button small icon="download" onClick={() => exportEvidence(app.toast)}>Export</Button> : null}>
                  {cut ? (
                    <>
                      {parseTime(lastShown) < parseTime(i.lastSeen) ? <>The timeline ends at <time dateTime={lastShown}>{shortDateTime(lastShown)}</time>; the last activity was at <time dateTime={i.lastSeen}>{shortDateTime(i.lastSeen)}</time>. </> : null}
                      The export holds every event.
                    </>
                  ) : null}
                </Notice>
              </div>
            ) : null}
            {events.length === 0 ? (
              <Empty icon="clock" title="No events kept">The events of this incident were removed under your retention settings.</Empty>
            ) : (
              <ol class="timeline">
                {events.map((e) => (
                  <li class={`tl-item sev-edge-${e.severity}`}>
                    <div class="tl-time"><time dateTime={e.at} title={dateTime(e.at)}>{shortDateTime(e.at)}</time></div>
                    <div class="tl-body">
                      <div class="tl-title"><SeverityBadge severity={e.severity} /> {e.summary}</div>
                      <div class="tl-meta">
                        {e.detection ? <span>Detection <span class="mono">{e.detection}</span></span> : null}
                        {e.policyVersion ? <span>Policy v{e.policyVersion}</span> : null}
                        {e.kind ? <span>{e.kind}</span> : null}
                        {e.destination ? <span class="mono">→ {e.destination}</span> : null}
                      </div>
                      {e.evidence ? <pre class="evidence">{e.evidence}</pre> : null}
                      {e.secrets?.length ? (
                        <div class="secrets">
                          {e.secrets.map((s) => (
                            <span class="secret-chip">
                              <Icon name="lock" size={14} /> {s.kind} <span class="mono">{s.id.slice(8, 18)}…</span>
                              <button type="button" class="link-btn" onClick={() => { secretSearch = s.id; app.go({ page: 'Alerts' }); }}>Find matches</button>
                            </span>
                          ))}
                        </div>
                      ) : null}
                    </div>
                  </li>
                ))}
              </ol>
            )}
            {cut ? <div class="table-foot timeline-foot">First {events.length.toLocaleString('en-US')} of {i.count.toLocaleString('en-US')} events · Export for the full record</div> : null}
          </Card>
        </div>
        <div class="stack">
          <Card title="Source and protocol details">
            <Facts items={[
              ['Address', <a class="mono" href={exploreDevice}>{i.sourceIp}</a>],
              ['MAC address', <span class="mono">{i.sourceMac || '—'}</span>],
              ['Device', i.deviceName || '—'],
              ['Decoy', moduleName(cfg.modules, i.moduleId)],
              ['Targets', targetLabel(i, cfg.modules)],
              ['Origin', i.origin ? i.origin[0].toUpperCase() + i.origin.slice(1) : 'Decoy'],
            ]} />
            {i.exposedServices?.length ? (
              <div class="exposed">
                <h3>Exposed services</h3>
                <ul>
                  {i.exposedServices.map((s) => (
                    <li>
                      <a href={exploreHash({ view: 'services', port: s.port, network: i.networkId || undefined, returnTo: i.id })} class="mono nowrap">TCP {s.port}</a> {s.service}
                      {s.risk ? <Badge tone={s.risk.level === 'high' ? 'bad' : s.risk.level === 'medium' ? 'warn' : 'muted'}>{s.risk.title}</Badge> : null}
                    </li>
                  ))}
                </ul>
              </div>
            ) : null}
            <a class="btn btn-secondary btn-small" href={exploreDevice}><Icon name="explore" size={15} />Open device in Explore</a>
          </Card>
          <Card title="Investigation notes">
            <label class="sr-only" for="incident-notes">Investigation notes</label>
            <div class={`field${notesError ? ' has-error' : ''}`}>
              <textarea id="incident-notes" rows={5} placeholder="Add investigation notes…" aria-describedby="incident-notes-rule" value={notes} onInput={(e) => setNotes(e.currentTarget.value)} onBlur={() => notes !== i.notes && patch({ notes }, 'notes')} />
              {notesError ? <div class="field-error" role="alert">{notesError}</div> : null}
              <div class="hint" id="incident-notes-rule">{busy === 'notes' ? 'Saving…' : `Saved when you leave the field · up to ${NOTES_LIMIT.toLocaleString('en-US')} characters`}</div>
            </div>
          </Card>
        </div>
      </div>
    </div>
  );
}
