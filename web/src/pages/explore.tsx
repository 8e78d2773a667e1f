import { useEffect, useState } from 'preact/hooks';
import { ApiError, call, errorText, saveJSON } from '../api';
import { useAction, useApp, usePoll } from '../app-context';
import { count, dateTime, isZeroTime, parseTime, relativeTime, sentence, severityLabel } from '../format';
import { Icon } from '../icons';
import { scanTargetError } from '../logic/networks';
import { scanPortsError } from '../logic/ports';
import { deviceName, filterDevices, lastSeenAt, readSort, SORT_KEY, SORT_OPTIONS, sortDevices, type InventoryFilter, type Sort } from '../logic/inventory';
import type { ExploreLink } from '../routes';
import type {
  Assessment,
  DeviceAlertPage,
  DiscoveryPreferences,
  ExploreOverview,
  ExposureDetail,
  ExposureSummary,
  InventoryDetail,
  InventoryList,
  ScanDetail,
  ScanJob,
  ScanRequest,
} from '../types';
import { Badge, Button, Card, Confirm, Dialog, Empty, ErrorText, Facts, Field, Notice, Progress, SeverityBadge, Spinner, Switch, Tabs } from '../ui';
import { scanPhaseLabel } from '../logic/firstscan';
import { FirstScanCard } from './firstscan';

type Tab = 'devices' | 'services' | 'scans' | 'discovery';

interface DeviceView {
  tab: string;
  query: string;
  closed: boolean;
}

function readDeviceView(): DeviceView {
  const v = history.state?.vellastoneDeviceView as DeviceView | undefined;
  return { tab: typeof v?.tab === 'string' ? v.tab : 'devices', query: typeof v?.query === 'string' ? v.query.slice(0, 200) : '', closed: v?.closed ?? true };
}

function writeDeviceView(v: DeviceView): void {
  history.replaceState({ ...(history.state ?? {}), vellastoneDeviceView: v }, '');
}

export function RiskBadge({ risk }: { risk?: Assessment | null }) {
  if (!risk || !risk.level) return null;
  const tone = risk.level === 'high' ? 'bad' : risk.level === 'medium' ? 'warn' : risk.level === 'low' ? 'info' : 'muted';
  return <span class={`badge tone-${tone}`} title={risk.reason}>{risk.level === 'medium' ? 'Moderate' : severityLabel(risk.level)} risk</span>;
}

export function Explore({ link }: { link?: ExploreLink }) {
  const app = useApp();
  const initial = readDeviceView();
  const [tab, setTab] = useState<Tab>(link?.view === 'services' ? 'services' : ((['devices', 'services', 'scans', 'discovery'].includes(initial.tab) ? initial.tab : 'devices') as Tab));
  const [overview, setOverview] = useState<ExploreOverview | null>(null);
  const [overviewError, setOverviewError] = useState('');
  const [unavailable, setUnavailable] = useState(false);
  const [deviceId, setDeviceId] = useState('');
  const [lookupError, setLookupError] = useState('');
  const [servicePort, setServicePort] = useState<number | undefined>(link?.port);

  usePoll(async () => {
    try {
      setOverview(await call<ExploreOverview>('/explore'));
      setOverviewError('');
    } catch (err) {
      setOverviewError(errorText(err));
      setUnavailable(err instanceof ApiError && err.missing);
    }
  }, tab === 'scans' ? 2000 : 2500, [tab]);

  // A link from an incident names an address: find its device.
  useEffect(() => {
    setServicePort(link?.port);
    if (link?.view === 'services') setTab('services');
    if (!link?.ip && !link?.mac) return;
    const q = new URLSearchParams();
    if (link.ip) q.set('ip', link.ip);
    if (link.mac) q.set('mac', link.mac);
    if (link.network) q.set('network', link.network);
    call<{ deviceId: string }>(`/explore/device?${q}`)
      .then((r) => {
        if (r.deviceId) setDeviceId(r.deviceId);
        else setLookupError('This address is not in the device inventory yet. Scan your network to add it.');
      })
      .catch((err) => setLookupError(errorText(err)));
  }, [link?.ip, link?.mac, link?.network, link?.port, link?.view]);

  const chooseTab = (t: Tab) => {
    setTab(t);
    setDeviceId('');
    writeDeviceView({ ...readDeviceView(), tab: t });
  };

  const back = link?.returnTo ? (
    <Button kind="ghost" icon="back" onClick={() => app.go({ page: 'Alerts', incident: link.returnTo })}>Back to incident</Button>
  ) : null;

  if (deviceId) {
    return (
      <div class="page">
        {back}
        <DevicePage id={deviceId} initialTab={link?.tab === 'alerts' ? 'alerts' : 'services'} onClose={() => (setDeviceId(''), writeDeviceView({ ...readDeviceView(), closed: true }))} onScan={() => chooseTab('scans')} />
      </div>
    );
  }

  return (
    <div class="page">
      {back}
      <div class="page-head">
        <div>
          <h1>Explore</h1>
          <div class="page-sub">{overview ? <>Home network <span class="mono">{overview.subnet || overview.source || '—'}</span></> : 'Devices, services and scans of your home network'}</div>
        </div>
      </div>
      <FirstScanCard inExplore />
      {unavailable ? (
        <Card>
          <Empty icon="explore" title="Explore is unavailable">{overviewError.replace(/\.?$/, '.')} Decoy alerts keep working; devices and scans appear here once the monitoring service offers them.</Empty>
        </Card>
      ) : overviewError ? (
        <Notice tone="warn" title="Explore is unavailable">{overviewError}</Notice>
      ) : null}
      {lookupError ? <Notice tone="info" title="Device not found">{lookupError}</Notice> : null}
      {unavailable ? null : <>
      <Tabs<Tab>
        label="Explore views"
        value={tab}
        onChange={chooseTab}
        tabs={[
          { id: 'devices', label: 'Devices' },
          { id: 'services', label: 'Services' },
          { id: 'scans', label: 'Scans' },
          { id: 'discovery', label: 'Discovery' },
        ]}
      />
      {tab === 'devices' ? <Inventory onOpen={(id) => (setDeviceId(id), writeDeviceView({ ...readDeviceView(), closed: false }))} onScan={() => chooseTab('scans')} /> : null}
      {tab === 'services' ? <Services port={servicePort} onPort={setServicePort} onOpen={setDeviceId} /> : null}
      {tab === 'scans' ? <Scans overview={overview} /> : null}
      {tab === 'discovery' ? <Discovery overview={overview} onSaved={(p) => overview && setOverview({ ...overview, preferences: p })} /> : null}
      </>}
    </div>
  );
}

function Inventory({ onOpen, onScan }: { onOpen: (id: string) => void; onScan: () => void }) {
  const [query, setQuery] = useState(() => readDeviceView().query);
  const [filter, setFilter] = useState<InventoryFilter>('all');
  const [sort, setSort] = useState<Sort>(() => readSort(localStorage.getItem(SORT_KEY)));
  const [data, setData] = useState<InventoryList | null>(null);
  const [error, setError] = useState('');

  usePoll(async () => {
    try {
      setData(await call<InventoryList>(`/explore/inventory?network=current&q=${encodeURIComponent(query.slice(0, 200))}`));
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  }, 2500, [query]);

  const changeSort = (value: string) => {
    const s = SORT_OPTIONS[Number(value)]?.sort;
    if (!s) return;
    setSort(s);
    localStorage.setItem(SORT_KEY, JSON.stringify(s));
  };

  const devices = data ? sortDevices(filterDevices(data.devices, filter), sort) : [];
  const sortIndex = SORT_OPTIONS.findIndex((o) => o.sort.key === sort.key && o.sort.direction === sort.direction);

  return (
    <div class="stack">
      <div class="toolbar">
        <label class="search">
          <Icon name="explore" size={16} />
          <span class="sr-only">Search devices</span>
          <input type="search" maxLength={200} placeholder="Name, IP, MAC, port or service…" value={query} onInput={(e) => { setQuery(e.currentTarget.value); writeDeviceView({ ...readDeviceView(), query: e.currentTarget.value }); }} />
        </label>
        <label class="select">
          <span class="sr-only">Show</span>
          <select value={filter} onChange={(e) => setFilter(e.currentTarget.value as InventoryFilter)}>
            <option value="all">All devices</option>
            <option value="recent">Recently seen</option>
            <option value="alerts">Devices with alerts</option>
            <option value="changes">Changes · 24h</option>
          </select>
        </label>
        <label class="select">
          <span class="sr-only">Sort</span>
          <select value={String(sortIndex)} onChange={(e) => changeSort(e.currentTarget.value)}>
            {SORT_OPTIONS.map((o, i) => <option value={String(i)}>{o.label}</option>)}
          </select>
        </label>
        <Button icon="download" disabled={!data} onClick={() => data && saveJSON(data, 'Vellastone-inventory.json')}>Export</Button>
      </div>
      {error ? <ErrorText text={error} /> : null}
      {!data && !error ? <Spinner label="Loading devices…" /> : null}
      {data && devices.length === 0 ? (
        <Card>
          {data.devices.length === 0 && !query ? (
            <Empty icon="device" title="No devices yet" action={<Button kind="primary" icon="scan" onClick={onScan}>New scan</Button>}>Scan your network to find devices and their services.</Empty>
          ) : (
            <Empty icon="explore" title="No devices match">Change the search text or the filter.</Empty>
          )}
        </Card>
      ) : null}
      {devices.length > 0 ? (
        <ul class="device-grid">
          {devices.map((d) => (
            <li>
              <button type="button" class="device-card" onClick={() => onOpen(d.id)}>
                <span class="device-top">
                  <span class="device-icon"><Icon name="device" /></span>
                  <span class="device-names">
                    <span class="device-name">{deviceName(d)}</span>
                    <span class="mono device-ip">{d.ip}{d.addressReassigned ? ' · reassigned' : ''}</span>
                  </span>
                  <RiskBadge risk={d.risk} />
                </span>
                <span class="device-meta">
                  <span>{d.vendor || (d.macAssignment === 'local' ? 'Private address' : d.mac ? 'Unknown maker' : 'No MAC yet')}</span>
                  <span class="num">{count(d.openPortCount, 'open port')}</span>
                  {d.alerts && d.alerts.unresolved > 0 ? <span class="device-alerts"><SeverityBadge severity={d.alerts.severity ?? 'low'} /> {count(d.alerts.unresolved, 'alert')}</span> : null}
                  {d.recentChanges > 0 ? <span>{count(d.recentChanges, 'change')} · 24h</span> : null}
                </span>
                {d.services?.length ? (
                  <span class="port-list">{d.services.filter((s) => s.state === 'open').slice(0, 8).map((s) => <span class={`port-tag${s.localDecoy ? ' decoy' : ''}`}>{s.port}{s.service ? ` ${s.service}` : ''}</span>)}</span>
                ) : null}
                <span class="device-seen">Seen {relativeTime(lastSeenAt(d)).replace('Just now', 'just now')}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

type DeviceTab = 'services' | 'alerts' | 'ips' | 'changes';

function DevicePage({ id, initialTab, onClose, onScan }: { id: string; initialTab: DeviceTab; onClose: () => void; onScan: () => void }) {
  const app = useApp();
  const [detail, setDetail] = useState<InventoryDetail | null>(null);
  const [error, setError] = useState('');
  const [tab, setTab] = useState<DeviceTab>(initialTab);
  const [alerts, setAlerts] = useState<DeviceAlertPage | null>(null);
  const [offset, setOffset] = useState<number>(() => Number(history.state?.vellastoneDeviceAlertOffset) || 0);
  const [label, setLabel] = useState<string | null>(null);
  const [busy, run] = useAction();

  usePoll(async () => {
    try {
      setDetail(await call<InventoryDetail>(`/explore/inventory/${id}`));
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  }, 2500, [id]);
  usePoll(async () => {
    if (tab !== 'alerts') return;
    setAlerts(await call<DeviceAlertPage>(`/explore/inventory/${id}/alerts?offset=${offset}`));
  }, 2500, [id, tab, offset]);

  if (!detail) return error ? <Card><Empty icon="device" title="Device unavailable">{error}</Empty><Button icon="back" onClick={onClose}>All devices</Button></Card> : <Spinner label="Loading device…" />;
  const d = detail.device;

  const saveLabel = async () => {
    if (label === null) return;
    const saved = label;
    if (await run('label', () => call(`/explore/inventory/${id}`, { method: 'PATCH', body: { label: saved } }), 'Device name saved')) {
      // The new name shows at once, not at the next poll.
      setDetail((old) => (old ? { ...old, device: { ...old.device, label: saved } } : old));
      setLabel(null);
    }
  };
  const scan = async () => {
    // This computer is scanned with its own decoys, which are most of what it exposes.
    const own = d.ip === app.status?.config.bindAddress || detail.services.some((s) => s.localDecoy);
    const req: ScanRequest = { scope: 'device', target: d.ip, mode: 'ports', portSet: 'common', ports: '', banners: true, timeoutMs: 0, ...(own ? { includeLocalDecoys: true } : {}) };
    if (await run('scan', () => call('/explore/jobs', { method: 'POST', body: req }), 'Scan started')) onScan();
  };
  const pageTo = (o: number) => {
    setOffset(o);
    history.replaceState({ ...(history.state ?? {}), vellastoneDeviceAlertOffset: o }, '');
  };

  return (
    <div class="stack">
      <div class="page-head">
        <div>
          <Button kind="ghost" small icon="back" onClick={onClose}>All devices</Button>
          <h1>{deviceName(d)}</h1>
          <div class="page-sub"><span class="mono">{d.ip}</span>{d.risk ? <> · <RiskBadge risk={d.risk} /></> : null}</div>
        </div>
        <div class="page-actions">
          <Button kind="primary" icon="scan" busy={busy === 'scan'} onClick={scan}>Scan device</Button>
          <Button icon="download" onClick={() => saveJSON(detail, `Vellastone-device-${d.id}.json`)}>Export</Button>
        </div>
      </div>
      <div class="grid-2">
        <Card title="Identity">
          <Facts items={[
            ['Last known IP', <span class="mono">{d.ip}</span>],
            ['MAC address', <span class="mono">{d.mac || '—'}</span>],
            ['Hostname', d.name || '—'],
            ['Manufacturer', d.vendor || (d.macAssignment === 'local' ? 'Private (randomized) address' : '—')],
            ['Category', d.os?.name ? `${d.os.name} (${d.os.confidence} confidence)` : '—'],
            ['First observed', dateTime(d.firstSeen)],
            ['Last response', d.lastSeen && !isZeroTime(d.lastSeen) ? dateTime(d.lastSeen) : '—'],
          ]} />
        </Card>
        <Card title="Name and risk">
          <Field label="Device name" hint="Shown in place of the hostname across Vellastone.">
            {(fid) => <input id={fid} maxLength={100} value={label ?? d.label ?? ''} placeholder={d.name || d.ip} onInput={(e) => setLabel(e.currentTarget.value)} />}
          </Field>
          <Button kind="primary" disabled={label === null} busy={busy === 'label'} onClick={saveLabel}>Save name</Button>
          {d.risk ? (
            <div class="risk-box">
              <h3>Highest service risk</h3>
              <p><RiskBadge risk={d.risk} /> <strong>{d.risk.title}</strong> · <span class="nowrap">TCP {d.risk.port}</span></p>
              <p>{d.risk.reason}</p>
              {d.risk.action ? <p class="hint">{d.risk.action}</p> : null}
            </div>
          ) : null}
        </Card>
      </div>
      <Tabs
        label="Device details"
        value={tab}
        onChange={setTab}
        tabs={[
          { id: 'services', label: `Services · ${detail.services.length}` },
          { id: 'alerts', label: 'Alerts' },
          { id: 'ips', label: 'IP history' },
          { id: 'changes', label: 'Changes' },
        ]}
      />
      {tab === 'services' ? (
        detail.services.length === 0 ? <Card><Empty icon="scan" title="No services found" action={<Button icon="scan" onClick={scan}>Scan device</Button>}>Scan this device to see which ports it opens.</Empty></Card> : (
          <div class="card table-card">
            <table class="stack-table">
              <thead><tr><th>Port</th><th>Service</th><th>State</th><th>Risk</th><th>Last seen</th></tr></thead>
              <tbody>
                {detail.services.map((s) => (
                  <tr>
                    <td data-label="Port" class="mono nowrap">TCP {s.port}</td>
                    <td data-label="Service" class="grow-cell">{s.service || 'Unknown'}{s.localDecoy ? <> <Badge tone="info">Vellastone decoy</Badge></> : null}{s.banner ? <div class="row-sub mono clip" title={s.banner}>{s.banner}</div> : null}</td>
                    <td data-label="State">{s.state}</td>
                    <td data-label="Risk"><RiskBadge risk={s.risk} /></td>
                    <td data-label="Last seen">{relativeTime(s.lastSeen)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )
      ) : null}
      {tab === 'alerts' ? (
        !alerts ? <Spinner /> : alerts.items.length === 0 ? <Card><Empty icon="shield" title="No alerts for this device" /></Card> : (
          <div class="card table-card">
            <table class="stack-table">
              <thead><tr><th>Priority</th><th>Activity</th><th>Status</th><th>Last seen</th></tr></thead>
              <tbody>
                {alerts.items.map((a) => (
                  <tr>
                    <td data-label="Priority"><SeverityBadge severity={a.severity} /></td>
                    <td data-label="Activity"><button type="button" class="row-link" onClick={() => app.go({ page: 'Alerts', incident: a.id })}><span class="row-title">{a.summary}</span><span class="row-sub">{count(a.count, 'event')}</span></button></td>
                    <td data-label="Status">{a.status}</td>
                    <td data-label="Last seen">{relativeTime(a.lastSeen)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <div class="table-foot">
              <span>{alerts.offset + 1}–{alerts.offset + alerts.items.length} of {alerts.total}</span>
              <Button small disabled={alerts.offset === 0} onClick={() => pageTo(Math.max(0, offset - 20))}>Newer</Button>
              <Button small disabled={!alerts.hasMore} onClick={() => pageTo(offset + 20)}>Older</Button>
            </div>
          </div>
        )
      ) : null}
      {tab === 'ips' ? (
        <div class="card table-card">
          <table class="stack-table">
            <thead><tr><th>Address</th><th>First seen</th><th>Last seen</th></tr></thead>
            <tbody>
              {d.addresses.map((a) => (
                <tr><td data-label="Address" class="mono">{a.ip}{a.reassigned ? <> <Badge tone="warn">Now used by another device</Badge></> : null}</td><td data-label="First seen">{dateTime(a.firstSeen)}</td><td data-label="Last seen">{dateTime(a.lastSeen)}</td></tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      {tab === 'changes' ? (
        detail.changes.length === 0 ? <Card><Empty icon="clock" title="No changes recorded" /></Card> : (
          <Card>
            <ol class="timeline">
              {detail.changes.map((c) => (
                <li class="tl-item"><div class="tl-time">{dateTime(c.at)}</div><div class="tl-body"><div class="tl-title">{c.summary}</div></div></li>
              ))}
            </ol>
          </Card>
        )
      ) : null}
    </div>
  );
}

function Services({ port, onPort, onOpen }: { port?: number; onPort: (p?: number) => void; onOpen: (id: string) => void }) {
  const [summary, setSummary] = useState<ExposureSummary | null>(null);
  const [detail, setDetail] = useState<ExposureDetail | null>(null);
  const [offset, setOffset] = useState(0);
  const [error, setError] = useState('');
  usePoll(async () => {
    try {
      if (port) setDetail(await call<ExposureDetail>(`/explore/services?network=current&port=${port}&offset=${offset}`));
      else setSummary(await call<ExposureSummary>('/explore/services?network=current'));
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  }, 2500, [port, offset]);

  if (error) return <ErrorText text={error} />;
  if (port) {
    if (!detail || detail.port !== port) return <Spinner />;
    return (
      <div class="stack">
        <div class="toolbar"><Button kind="ghost" small icon="back" onClick={() => (onPort(undefined), setOffset(0))}>All services</Button><strong>TCP {port} · {count(detail.total, 'device')}</strong></div>
        <div class="card table-card">
          <table class="stack-table">
            <thead><tr><th>Device</th><th>Service</th><th>Risk</th><th>Last seen</th></tr></thead>
            <tbody>
              {detail.endpoints.map((e) => (
                <tr>
                  <td data-label="Device"><button type="button" class="row-link" onClick={() => onOpen(e.device.id)}><span class="row-title">{deviceName(e.device)}</span><span class="row-sub mono">{e.device.ip}</span></button></td>
                  <td data-label="Service">{e.service.service || 'Unknown'}{e.service.localDecoy ? <> <Badge tone="info">Vellastone decoy</Badge></> : null}</td>
                  <td data-label="Risk"><RiskBadge risk={e.service.risk} /></td>
                  <td data-label="Last seen">{relativeTime(e.service.lastSeen)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {detail.total > detail.limit ? (
            <div class="table-foot">
              <Button small disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - detail.limit))}>Previous</Button>
              <Button small disabled={offset + detail.limit >= detail.total} onClick={() => setOffset(offset + detail.limit)}>Next</Button>
            </div>
          ) : null}
        </div>
      </div>
    );
  }
  if (!summary) return <Spinner />;
  return (
    <div class="stack">
      <div class="toolbar">
        <div class="summary-figs">
          <span><strong class="num">{summary.endpoints.toLocaleString('en-US')}</strong> {summary.endpoints === 1 ? 'open service' : 'open services'}</span>
          <span><strong class="num">{summary.devices.toLocaleString('en-US')}</strong> {summary.devices === 1 ? 'device' : 'devices'}</span>
          <span><strong class="num">{summary.localDecoys.toLocaleString('en-US')}</strong> {summary.localDecoys === 1 ? 'decoy' : 'decoys'}</span>
        </div>
        <Button icon="download" onClick={() => saveJSON(summary, 'Vellastone-service-exposures.json')}>Export</Button>
      </div>
      {summary.groups.length === 0 ? (
        <Card><Empty icon="scan" title="No open services found">Run a port scan from the Scans tab to see what your devices expose.</Empty></Card>
      ) : (
        <div class="card table-card">
          <table class="stack-table">
            <thead><tr><th>Port</th><th>Service</th><th>Devices</th><th>Risk</th><th>Last seen</th></tr></thead>
            <tbody>
              {summary.groups.map((g) => (
                <tr>
                  <td data-label="Port" class="nowrap"><button type="button" class="row-link mono nowrap" onClick={() => onPort(g.port)}>TCP {g.port}</button></td>
                  <td data-label="Service">{g.service || 'Unknown'}{g.localDecoys ? <span class="row-sub">{count(g.localDecoys, 'decoy')}</span> : null}</td>
                  <td data-label="Devices" class="num">{g.devices}</td>
                  <td data-label="Risk"><RiskBadge risk={g.risk} /></td>
                  <td data-label="Last seen">{relativeTime(g.lastSeen)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

// The time a running scan still needs at its pace so far, once it has gone on long enough to tell.
export function timeLeft(job: ScanJob, now = Date.now()): string {
  const started = parseTime(job.started);
  const elapsed = now - started;
  if (!started || !(elapsed > 10_000) || job.completed <= 0 || job.completed >= job.total) return '';
  const left = ((job.total - job.completed) * elapsed) / job.completed;
  if (left < 60_000) return 'less than a minute left';
  const minutes = Math.round(left / 60_000);
  return minutes < 90 ? `about ${count(minutes, 'minute')} left` : `about ${count(Math.round(minutes / 60), 'hour')} left`;
}

// A past scan's hosts and their open ports, as the scan detail holds them.
function ScanDetailDialog({ job, onClose }: { job: ScanJob; onClose: () => void }) {
  const [detail, setDetail] = useState<ScanDetail | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    call<ScanDetail>(`/explore/jobs/${job.id}`).then(setDetail).catch((err) => setError(errorText(err)));
  }, [job.id]);
  const hosts = (detail?.hosts ?? []).filter((h) => h.reachable);
  return (
    <Dialog wide title={job.request.mode === 'ports' ? 'Device and service scan' : 'Device discovery'} subtitle={`${job.request.target || 'known devices'} · ${dateTime(job.started)}`} onClose={onClose}>
      {error ? <ErrorText text={error} /> : !detail ? <Spinner label="Loading scan…" /> : hosts.length === 0 ? (
        <Empty icon="scan" title="No devices answered">Devices may be asleep or may not answer scans.</Empty>
      ) : (
        <table class="stack-table scan-hosts">
          <thead><tr><th>Device</th><th>Address</th><th>Open ports</th></tr></thead>
          <tbody>
            {hosts.map((h) => {
              const open = h.ports.filter((p) => p.state === 'open').sort((a, b) => a.port - b.port);
              return (
                <tr>
                  <td data-label="Device" class="grow-cell"><span class="clip">{h.name || h.vendor || h.mac || 'Unknown device'}</span></td>
                  <td data-label="Address" class="mono nowrap">{h.ip}</td>
                  <td data-label="Open ports">{open.length ? open.map((p) => <span class="port-tag">TCP {p.port}{p.service ? ` ${p.service}` : ''}</span>) : <span class="hint">None found</span>}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </Dialog>
  );
}

function ScanProgress({ job, onStop }: { job: ScanJob; onStop: () => void }) {
  const left = timeLeft(job);
  return (
    <Card title="Scan in progress" class="scan-progress" actions={<Button small icon="close" onClick={onStop}>Stop</Button>}>
      <p><span class="mono">{job.request.target || 'known devices'}</span> · {count(job.targets, 'address', 'addresses')} · {job.request.mode === 'ports' ? 'ports' : 'discovery'}</p>
      <Progress value={job.completed} max={job.total} label={scanPhaseLabel(job)} />
      <div class="hint">{count(job.reachable, 'device')} answered · {count(job.openPorts, 'open port')}{left ? ` · ${left}` : ''}</div>
    </Card>
  );
}

function Scans({ overview }: { overview: ExploreOverview | null }) {
  const app = useApp();
  const [form, setForm] = useState<ScanRequest | null>(null);
  const [running, setRunning] = useState<ScanJob | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [checked, setChecked] = useState(false);
  const [serviceError, setServiceError] = useState<{ field: 'target' | 'ports'; text: string } | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<ScanJob | null>(null);
  const [opened, setOpened] = useState<ScanJob | null>(null);
  const [, act] = useAction();
  const active = running ?? overview?.jobs.find((j) => j.state === 'running') ?? null;

  usePoll(async () => {
    if (!active) return;
    try {
      const d = await call<ScanDetail>(`/explore/jobs/${active.id}`);
      setRunning(d.job.state === 'running' ? d.job : null);
    } catch (err) {
      // A job deleted meanwhile is no longer followed.
      if (err instanceof ApiError && err.status === 404) setRunning(null);
      throw err;
    }
  }, 1500, [active?.id]);

  const targetError = form && form.scope !== 'known' ? scanTargetError(form.target) : '';
  const portsError = form && form.mode === 'ports' && form.portSet === 'custom' ? scanPortsError(form.ports) : '';
  const start = async () => {
    if (!form) return;
    setChecked(true);
    setServiceError(null);
    if (targetError || portsError) return;
    setBusy(true);
    setError('');
    try {
      const job = await call<ScanJob>('/explore/jobs', { method: 'POST', body: { ...form, target: form.scope === 'known' ? '' : form.target } });
      setRunning(job);
      setForm(null);
      setChecked(false);
      app.toast('Scan started');
    } catch (err) {
      // The service's refusal goes beside the field it is about, as a sentence.
      const text = sentence(errorText(err));
      const field = /port/i.test(text) && !/address|network|range|cidr/i.test(text) ? 'ports' : /address|network|range|cidr|target|device/i.test(text) ? 'target' : '';
      if (field) setServiceError({ field, text });
      else setError(text);
    } finally {
      setBusy(false);
    }
  };
  const stop = (job: ScanJob) => act('stop', () => call(`/explore/jobs/${job.id}/cancel`, { method: 'POST', body: {} }), 'Stopping scan');
  const remove = async (job: ScanJob) => {
    if (await act('delete', () => call(`/explore/jobs/${job.id}`, { method: 'DELETE' }), 'Scan deleted')) setConfirmDelete(null);
  };
  const exportJob = (job: ScanJob) =>
    act('export', async () => saveJSON({ schemaVersion: 1, ...(await call<ScanDetail>(`/explore/jobs/${job.id}`)) }, `Vellastone-scan-${job.id}.json`));

  return (
    <div class="stack">
      {active ? <ScanProgress job={active} onStop={() => stop(active)} /> : null}
      {overview && !overview.allowed ? <Notice tone="warn" title={overview.reason}>Scans run only on your approved home network.</Notice> : null}
      {!form ? (
        <div class="toolbar">
          <Button kind="primary" icon="scan" disabled={!overview?.allowed || !!active} onClick={() => setForm({ scope: 'network', target: overview?.recommendedTarget ?? '', mode: 'ports', portSet: 'common', ports: '', banners: true, timeoutMs: 800 })}>New scan</Button>
        </div>
      ) : (
        <Card title="New scan">
          <div class="form-grid">
            <Field label="What to scan">
              {(id) => (
                <select id={id} value={form.scope} onChange={(e) => setForm({ ...form, scope: e.currentTarget.value })}>
                  <option value="network">Whole home network</option>
                  <option value="device">One device or range</option>
                  <option value="known">Known devices</option>
                </select>
              )}
            </Field>
            {form.scope !== 'known' ? (
              <Field
                label="Target"
                error={(checked && targetError) || (serviceError?.field === 'target' ? serviceError.text : '')}
                hint={`One address, or a CIDR range of up to 1,024 addresses.${overview?.subnet ? ` Your home network is ${overview.subnet}.` : ''}`}
              >
                {(id) => <input id={id} class="mono" value={form.target} onInput={(e) => setForm({ ...form, target: e.currentTarget.value })} />}
              </Field>
            ) : null}
            <Field label="Scan type">
              {(id) => (
                <select id={id} value={form.mode} onChange={(e) => setForm({ ...form, mode: e.currentTarget.value })}>
                  <option value="discovery">Find devices</option>
                  <option value="ports">Find devices and services</option>
                </select>
              )}
            </Field>
            {form.mode === 'ports' ? (
              <Field label="Ports">
                {(id) => (
                  <select id={id} value={form.portSet} onChange={(e) => setForm({ ...form, portSet: e.currentTarget.value })}>
                    {(overview?.portPresets ?? []).map((p) => <option value={p.id}>{p.label}</option>)}
                  </select>
                )}
              </Field>
            ) : null}
            {form.mode === 'ports' && form.portSet === 'custom' ? (
              <Field label="Custom ports" hint="Ports or ranges, such as 22, 80, 8000-8100." error={(checked && portsError) || (serviceError?.field === 'ports' ? serviceError.text : '')}>
                {(id) => <input id={id} class="mono" value={form.ports} onInput={(e) => setForm({ ...form, ports: e.currentTarget.value })} />}
              </Field>
            ) : null}
          </div>
          {form.mode === 'ports' ? <p class="hint">{overview?.portPresets.find((p) => p.id === form.portSet)?.description}</p> : null}
          {form.mode === 'ports' ? <Switch label="Read service banners" checked={form.banners} onChange={(v) => setForm({ ...form, banners: v })} /> : null}
          {form.mode === 'ports' ? <Switch label="Include this computer’s decoys" hint="Probe the ports Vellastone’s own decoys hold; they show as Vellastone decoys." checked={!!form.includeLocalDecoys} onChange={(v) => setForm({ ...form, includeLocalDecoys: v })} /> : null}
          <ErrorText text={error} />
          <div class="row-actions">
            <Button kind="primary" icon="scan" busy={busy} onClick={start}>Start scan</Button>
            <Button kind="ghost" onClick={() => (setForm(null), setChecked(false), setServiceError(null), setError(''))}>Cancel</Button>
          </div>
        </Card>
      )}
      <Card title="Scan history">
        {!overview ? <Spinner /> : overview.jobs.length === 0 ? (
          <Empty icon="scan" title="No scans yet">Start a scan to see the devices on your network and what they expose.</Empty>
        ) : (
          <ul class="job-list">
            {overview.jobs.map((j) => (
              <li class="job">
                <div class="job-main">
                  <div class="row-title">{j.request.mode === 'ports' ? 'Device and service scan' : 'Device discovery'} <span class="mono">{j.request.target || 'known devices'}</span></div>
                  <div class="row-sub">{dateTime(j.started)} · {count(j.reachable, 'device')} · {count(j.openPorts, 'open port')}{j.message ? ` · ${j.message}` : ''}</div>
                </div>
                <Badge tone={j.state === 'completed' ? 'good' : j.state === 'running' ? 'info' : 'muted'}>{j.state === 'running' ? j.phase : j.state[0].toUpperCase() + j.state.slice(1)}</Badge>
                {j.state !== 'running' ? <Button small kind="ghost" aria-label={`Open scan of ${dateTime(j.started)}`} onClick={() => setOpened(j)}>Open</Button> : null}
                <Button small kind="ghost" icon="download" aria-label={`Export scan of ${dateTime(j.started)}`} onClick={() => exportJob(j)}>Export</Button>
                <Button small kind="ghost" icon="trash" disabled={j.state === 'running'} aria-label={`Delete scan of ${dateTime(j.started)}`} onClick={() => setConfirmDelete(j)}>Delete</Button>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {opened ? <ScanDetailDialog job={opened} onClose={() => setOpened(null)} /> : null}
      {confirmDelete ? (
        <Confirm title="Delete this scan?" confirm="Delete" danger onConfirm={() => remove(confirmDelete)} onClose={() => setConfirmDelete(null)}>
          <p>The scan's results are removed. Devices stay in the inventory.</p>
        </Confirm>
      ) : null}
    </div>
  );
}

const INTERVALS = [
  { value: 15, label: 'Every 15 minutes' },
  { value: 60, label: 'Every hour' },
  { value: 360, label: 'Every 6 hours' },
  { value: 1440, label: 'Daily' },
];
const SERVICE_HOURS = [
  { value: 0, label: 'Manual only' },
  { value: 6, label: 'Every 6 hours' },
  { value: 24, label: 'Daily' },
  { value: 72, label: 'Every 3 days' },
];

function Discovery({ overview, onSaved }: { overview: ExploreOverview | null; onSaved: (p: DiscoveryPreferences) => void }) {
  const [saving, run] = useAction();
  const busy = saving !== '';
  if (!overview) return <Spinner />;
  const prefs = overview.preferences;
  const save = (p: DiscoveryPreferences) => run('save', async () => onSaved(await call<DiscoveryPreferences>('/explore/preferences', { method: 'PUT', body: p })), 'Discovery settings saved');
  return (
    <Card title="Background discovery" actions={<Button small icon={prefs.enabled ? 'pause' : 'play'} busy={busy} onClick={() => save({ ...prefs, enabled: !prefs.enabled })}>{prefs.enabled ? 'Pause' : 'Resume'}</Button>}>
      <p>{prefs.enabled ? 'Vellastone looks for new devices on your home network in the background.' : 'Background discovery is paused. Devices appear only after a scan you start.'}</p>
      {!overview.automaticAllowed && prefs.enabled ? <p class="hint">{overview.reason}</p> : null}
      <div class="form-grid">
        <Field label="Discovery interval">
          {(id) => (
            <select id={id} value={String(prefs.intervalMinutes)} disabled={busy} onChange={(e) => save({ ...prefs, intervalMinutes: Number(e.currentTarget.value) })}>
              {INTERVALS.map((i) => <option value={String(i.value)}>{i.label}</option>)}
            </select>
          )}
        </Field>
        <Field label="Service refresh interval">
          {(id) => (
            <select id={id} value={String(prefs.services ? prefs.serviceHours : 0)} disabled={busy} onChange={(e) => {
              const h = Number(e.currentTarget.value);
              save(h === 0 ? { ...prefs, services: false } : { ...prefs, services: true, serviceHours: h });
            }}>
              {SERVICE_HOURS.map((i) => <option value={String(i.value)}>{i.label}</option>)}
            </select>
          )}
        </Field>
      </div>
    </Card>
  );
}
