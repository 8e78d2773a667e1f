import { useAction, useApp } from '../app-context';
import { count, parseTime, relativeTime, shortDateTime } from '../format';
import { Icon } from '../icons';
import { meetsThreshold, normalThreshold } from '../logic/alerts';
import { active, coverageGroups, monitoringPill, needsAttention, pauseAction, running } from '../logic/decoys';
import type { Incident, RunLoss, Status } from '../types';
import { Badge, Button, Card, Empty, Notice, SeverityBadge } from '../ui';
import { FirstScanCard } from './firstscan';

const HOUR = 3600_000;

// Activity of the last 24 hours in hourly buckets, oldest first.
export function activityBuckets(incidents: Incident[], now: number): number[] {
  const buckets = new Array(24).fill(0);
  for (const i of incidents) {
    const t = parseTime(i.lastSeen);
    const age = now - t;
    if (!t || age < 0 || age >= 24 * HOUR) continue;
    buckets[23 - Math.floor(age / HOUR)] += Math.max(1, i.count);
  }
  return buckets;
}

function ActivityChart({ incidents }: { incidents: Incident[] }) {
  const buckets = activityBuckets(incidents, Date.now());
  const max = Math.max(1, ...buckets);
  const total = buckets.reduce((a, b) => a + b, 0);
  return (
    <figure class="chart" aria-label={`${count(total, 'event')} in the last 24 hours`}>
      <div class="chart-bars">
        {buckets.map((b, i) => (
          <div class="chart-col" title={`${b} in hour ${i + 1} of 24`}>
            <div class={`chart-bar${b ? '' : ' zero'}`} style={{ height: `${b ? Math.max(6, (b / max) * 100) : 2}%` }} />
          </div>
        ))}
      </div>
      <figcaption class="chart-axis"><span>24 hours ago</span><span>12 hours ago</span><span>Now</span></figcaption>
    </figure>
  );
}

const ENDED_BY: Record<RunLoss['action'], string> = { stop: 'stopped', restart: 'restarted', repair: 'repaired' };

// What a monitoring run that this dashboard stopped or restarted lost in all, for the page after
// the stop and, once monitoring runs again, for Overview while the dashboard runs.
export function RunLossNotice({ loss, tone }: { loss: RunLoss; tone: 'bad' | 'warn' }) {
  const before = loss.lost - loss.held;
  const run = loss.started
    ? `The monitoring run from ${shortDateTime(loss.started)} to ${shortDateTime(loss.ended)}`
    : `The monitoring run that ended on ${shortDateTime(loss.ended)}`;
  const parts = [
    loss.held > 0 ? `${count(loss.held, 'event')} ${loss.held === 1 ? 'was' : 'were'} waiting in memory to be saved when monitoring was ${ENDED_BY[loss.action] ?? 'stopped'}` : '',
    before > 0 ? `${count(before, 'event')} could not be saved ${loss.held > 0 ? 'before that' : 'while it ran'}` : '',
  ].filter(Boolean);
  return (
    <Notice tone={tone} title={`${count(loss.lost, 'recorded event')} ${loss.lost === 1 ? 'was' : 'were'} lost`}>
      {run} could not save {loss.lost === 1 ? 'it' : 'them'}: {parts.join(', and ')}.
    </Notice>
  );
}

export function Overview() {
  const app = useApp();
  const status = app.status as Status;
  const cfg = status.config;
  const storage = status.eventStorage;
  const [busy, run] = useAction();
  const pill = monitoringPill(status);
  const action = pauseAction(status);
  const enabled = cfg.modules.filter(active);
  const attention = enabled.filter(needsAttention).length;
  const runningCount = cfg.modules.filter(running).length;
  const threshold = normalThreshold(cfg.alertThreshold);
  const latest = [...app.incidents]
    .filter((i) => meetsThreshold(i.severity, threshold))
    .sort((a, b) => parseTime(b.lastSeen) - parseTime(a.lastSeen))
    .slice(0, 4);

  const paused = action !== 'Resume';
  const togglePause = () => run('pause', () => app.saveConfig({ ...cfg, monitoringPaused: paused }), paused ? 'Monitoring paused' : 'Monitoring resumed');

  const figures: { label: string; value: string; page: 'Alerts' | 'Explore' | 'Decoys'; icon: string; tone?: string }[] = [
    { label: 'Open alerts', value: String(status.stats.open), page: 'Alerts', icon: 'alert', tone: status.stats.open > 0 ? 'warn' : undefined },
    { label: 'Devices', value: String(status.stats.devices), page: 'Explore', icon: 'device' },
    { label: 'Active decoys', value: `${runningCount} of ${cfg.modules.length}`, page: 'Decoys', icon: 'decoy' },
    { label: 'Recorded events', value: status.stats.events.toLocaleString('en-US'), page: 'Alerts', icon: 'clock' },
  ];

  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>Overview</h1>
          <div class="page-sub">
            <span class={`pill pill-${pill.tone}`}><span class="pill-dot" aria-hidden="true" />{pill.label}</span>
          </div>
        </div>
        <div class="page-actions">
          <Button icon={action === 'Resume' ? 'play' : 'pause'} kind={action === 'Resume' ? 'primary' : 'secondary'} busy={busy === 'pause'} onClick={togglePause}>{action}</Button>
        </div>
      </div>

      {app.runtime?.lastRunLoss ? <RunLossNotice loss={app.runtime.lastRunLoss} tone="warn" /> : null}

      {storage?.error && storage.locked ? (
        // Nothing is wrong with the disk: another program holds the database's write lock.
        <Notice tone="warn" title="Recorded activity is waiting to be saved">
          Another program is writing to the Vellastone database, so{' '}
          {storage.held > 0 ? `${count(storage.held, 'event')} ${storage.held === 1 ? 'is' : 'are'}` : 'new activity is'} being held in memory until it finishes. {storage.held > 0 ? 'They are' : 'It is'} saved as soon as that program lets go; close it if it stays open.{' '}
          {storage.lost > 0 ? `${count(storage.lost, 'event')} could not be saved earlier.` : ''}
        </Notice>
      ) : storage?.error && storage.logHeld ? (
        // Nothing refuses the writes: another program holds the database's log, and the service
        // goes on saving without it before long.
        <Notice tone="warn" title="Recorded activity is waiting to be saved">
          Another program, such as a backup, is reading the Vellastone database, so{' '}
          {storage.held > 0 ? `${count(storage.held, 'event')} ${storage.held === 1 ? 'is' : 'are'}` : 'new activity is'} being held in memory until it finishes. {storage.held > 0 ? 'They are' : 'It is'} saved shortly even if it does not.{' '}
          {storage.lost > 0 ? `${count(storage.lost, 'event')} could not be saved earlier.` : ''}
        </Notice>
      ) : storage?.error ? (
        <Notice tone="bad" title="Recorded activity is not being saved">
          {storage.held > 0
            ? `The database cannot be written, so ${count(storage.held, 'event')} ${storage.held === 1 ? 'is' : 'are'} being held in memory. `
            : 'The database cannot be written, so new activity is held in memory until it can. '}
          {storage.lost > 0 ? `${count(storage.lost, 'event')} could not be saved. ` : ''}
          Free space on the disk that holds the Vellastone data folder; {storage.held > 0 ? 'the held events are saved' : 'saving resumes'} as soon as there is room.
        </Notice>
      ) : storage && storage.lost > 0 ? (
        // The loss stays in sight for the rest of the service's run, which it counts, so that an
        // owner who was away when the fault came and went still learns of it.
        <Notice tone="warn" title="Some recorded activity was not saved">
          {count(storage.lost, 'event')} could not be saved since monitoring started on {shortDateTime(status.started)}. New activity is being saved again.
        </Notice>
      ) : null}

      {enabled.length === 0 ? (
        <Notice tone="warn" title="No active decoys" actions={<Button small onClick={() => app.go({ page: 'Decoys' })}>Review decoys</Button>}>Enable decoys to begin monitoring.</Notice>
      ) : attention > 0 ? (
        <Notice tone="warn" title={`${count(attention, 'decoy')} ${attention === 1 ? 'requires' : 'require'} attention`} actions={<Button small onClick={() => app.go({ page: 'Decoys' })}>Review decoys</Button>}>
          Some listeners are unavailable. Review decoy status to restore coverage.
        </Notice>
      ) : null}

      <FirstScanCard />

      <div class="figures">
        {figures.map((f) => (
          <button type="button" class={`figure${f.tone ? ' figure-' + f.tone : ''}`} onClick={() => app.go({ page: f.page })}>
            <span class="figure-icon"><Icon name={f.icon} /></span>
            <span class="figure-value num">{f.value}</span>
            <span class="figure-label">{f.label}</span>
          </button>
        ))}
      </div>

      <div class="grid-2">
        <Card title="Recent activity" actions={<Button kind="ghost" small onClick={() => app.go({ page: 'Alerts' })}>All alerts <Icon name="chevron" size={14} /></Button>}>
          <ActivityChart incidents={app.incidents} />
          {latest.length === 0 ? (
            <Empty title="No activity recorded">Nothing has touched your decoys. Alerts appear here as soon as something does.</Empty>
          ) : (
            <ul class="mini-list">
              {latest.map((i) => (
                <li>
                  <button type="button" class="mini-row" onClick={() => app.go({ page: 'Alerts', incident: i.id })}>
                    <SeverityBadge severity={i.severity} />
                    <span class="mini-main">
                      <span class="mini-title">{i.summary}</span>
                      <span class="mini-sub"><span class="mono">{i.sourceIp}</span> · {count(i.count, 'event')}</span>
                    </span>
                    <span class="mini-time">{relativeTime(i.lastSeen)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Card>
        <Card title="Decoy coverage" actions={<Button kind="ghost" small onClick={() => app.go({ page: 'Decoys' })}>Manage decoys <Icon name="chevron" size={14} /></Button>}>
          <ul class="coverage">
            {coverageGroups(cfg.modules).map((g) => (
              <li>
                <span class="coverage-name">{g.label}</span>
                <span class="coverage-bar" aria-hidden="true"><span style={{ width: `${g.total ? (g.running / g.total) * 100 : 0}%` }} /></span>
                <span class="coverage-num num">{g.running}/{g.total}</span>
                {g.total > 0 && g.running === g.total ? <Badge tone="good">Covered</Badge> : g.running > 0 ? <Badge tone="warn">Partial</Badge> : <Badge>Off</Badge>}
              </li>
            ))}
          </ul>
        </Card>
      </div>
    </div>
  );
}
