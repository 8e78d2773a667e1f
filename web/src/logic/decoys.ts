// What the decoy figures, the status chip and the module cards say.
import catalogEndpoints from 'virtual:catalog-endpoints';
import type { Endpoint, Module, Status } from '../types';

export function active(m: Module): boolean {
  return m.enabled && !m.excluded;
}

export function running(m: Module): boolean {
  return active(m) && (m.status === 'running' || m.status === 'limited');
}

export function needsAttention(m: Module): boolean {
  return active(m) && m.status !== 'running' && m.status !== 'paused';
}

// Enabled, and listening on none of its ports ("limited" listens on some).
export const notListening = (m: Module): boolean => needsAttention(m) && m.status !== 'limited';

export type ChipState = { label: 'Offline' | 'Error' | 'Partial coverage' | 'Throttling' | 'Online'; detail: string; tone: 'muted' | 'bad' | 'warn' | 'good' };

export function decoyChip(status: Status | null): ChipState {
  if (!status) return { label: 'Offline', detail: 'The monitoring service is unavailable.', tone: 'muted' };
  const cfg = status.config;
  if (cfg.monitoringPaused || !status.networkGuard.allowed) return { label: 'Offline', detail: 'Decoy monitoring is paused.', tone: 'muted' };
  const enabled = cfg.modules.filter(active);
  if (enabled.length === 0) return { label: 'Offline', detail: 'No decoys are enabled.', tone: 'muted' };
  const cov = status.workerCoverage ?? {};
  const attention = 'A decoy listener or worker needs attention. Open Decoys for details; resource stops are also recorded in debug logs.';
  // Some decoys listening while others cannot is the state Overview calls partial coverage (the
  // ordinary state of an install without port access); the chip says the same word.
  if (cov.error || !enabled.some(running)) return { label: 'Error', detail: attention, tone: 'bad' };
  if (enabled.some(needsAttention)) return { label: 'Partial coverage', detail: attention, tone: 'warn' };
  if (cov.limited) {
    return { label: 'Throttling', detail: 'Recent traffic reached a safety limit. Some interactions were limited. This clears after 90 seconds without another limit being reached.', tone: 'warn' };
  }
  return { label: 'Online', detail: 'Enabled decoys are listening. No recent throttling.', tone: 'good' };
}

export type Pill = { label: 'Monitoring active' | 'Partial coverage' | 'Monitoring paused' | 'Monitoring inactive'; tone: 'good' | 'warn' | 'muted' | 'bad' };

export function monitoringPill(status: Status): Pill {
  const cfg = status.config;
  if (cfg.monitoringPaused) return { label: 'Monitoring paused', tone: 'muted' };
  const enabled = cfg.modules.filter(active);
  if (!status.networkGuard.allowed || enabled.length === 0 || !enabled.some(running)) return { label: 'Monitoring inactive', tone: 'bad' };
  if (enabled.some((m) => !running(m)) || status.workerCoverage?.limited || status.workerCoverage?.error) return { label: 'Partial coverage', tone: 'warn' };
  return { label: 'Monitoring active', tone: 'good' };
}

// The pause control's word: a user pause can be resumed; a guard stop caused by a network change
// can be kept so that monitoring does not start again on its own.
export function pauseAction(status: Status): 'Pause' | 'Resume' | 'Keep paused' {
  if (status.config.monitoringPaused) return 'Resume';
  if (!status.networkGuard.allowed) return 'Keep paused';
  return 'Pause';
}

export const COVERAGE_GROUPS: { label: string; categories: string[] }[] = [
  { label: 'Cameras', categories: ['Cameras'] },
  { label: 'Remote access', categories: ['Access'] },
  { label: 'Android and IoT', categories: ['IoT'] },
  { label: 'Router services', categories: ['Network'] },
];

export function coverageGroups(modules: Module[]): { label: string; running: number; total: number }[] {
  return COVERAGE_GROUPS.map((g) => {
    const inGroup = modules.filter((m) => g.categories.includes(m.category));
    return { label: g.label, running: inGroup.filter(running).length, total: inGroup.length };
  });
}

export function defaultEndpoints(id: string): Endpoint[] | undefined {
  return catalogEndpoints[id];
}

// How one endpoint relates to the catalog's: " · Default", " · Override (default N)" or, for a
// shared listener, "· Shared".
export function endpointNote(m: Module, index: number): string {
  if (m.routing) return '· Shared';
  const defaults = defaultEndpoints(m.id);
  const d = defaults?.[index];
  const e = m.endpoints[index];
  if (!d || !e || d.port === e.port) return ' · Default';
  return ` · Override (default ${d.port})`;
}

function key(e: Endpoint): string {
  return `${e.transport === 'udp' ? 'udp' : 'tcp'}/${e.port}`;
}

// Other enabled modules that select one of this module's ports without sharing a listener.
export function portConflicts(m: Module, all: Module[]): { port: number; with: string }[] {
  const out: { port: number; with: string }[] = [];
  for (const e of m.endpoints) {
    for (const o of all) {
      if (o.id === m.id || !active(o)) continue;
      const shared = m.routing?.group && o.routing?.group === m.routing.group;
      if (!shared && o.endpoints.some((x) => key(x) === key(e))) out.push({ port: e.port, with: o.name });
    }
  }
  return out;
}

// Modules behind the same shared listener.
export function sharesWith(m: Module, all: Module[]): Module[] {
  if (!m.routing?.group) return [];
  return all.filter((o) => o.id !== m.id && o.routing?.group === m.routing?.group);
}

export const HTTP_RULE_ENGINES = ['router', 'camera', 'onvif'];

export function hasHttpRules(m: Module): boolean {
  return HTTP_RULE_ENGINES.includes(m.engineRef ?? '') || HTTP_RULE_ENGINES.includes(m.id);
}

export function decoyFooter(m: Module): string {
  if (m.autoDisabledReason && !m.enabled) return 'Automatically disabled · port in use';
  // Enabled is not listening: a decoy that cannot listen says why.
  if (notListening(m)) return `Decoy enabled · not listening (${CAUSE_WORDS[attentionCause(m)]})`;
  return active(m) ? 'Decoy enabled' : 'Decoy disabled';
}

const CAUSE_WORDS: Record<AttentionCause, string> = { 'port-access': 'needs port access', 'port-in-use': 'port in use', other: 'could not start' };

export function statusBadge(m: Module): { label: string; tone: 'good' | 'warn' | 'bad' | 'muted' } {
  if (!active(m)) return { label: m.autoDisabledReason ? 'Port in use' : 'Off', tone: 'muted' };
  switch (m.status) {
    case 'running':
      return { label: 'Listening', tone: 'good' };
    case 'limited':
      return { label: 'Limited', tone: 'warn' };
    case 'paused':
      return { label: 'Paused', tone: 'muted' };
    case 'needs-attention':
      return { label: 'Needs attention', tone: 'bad' };
    default:
      return { label: 'Starting', tone: 'muted' };
  }
}

// Why a decoy needs attention, read from its detail: a port below 1024 refused for want of the
// port helper, a port another program holds, or anything else.
export type AttentionCause = 'port-access' | 'port-in-use' | 'other';

export function attentionCause(m: Module): AttentionCause {
  const d = (m.detail ?? '').toLowerCase();
  if (d.includes('permission denied') || d.includes('enable standard ports')) return 'port-access';
  if (d.includes('address already in use') || d.includes('already used by another service')) return 'port-in-use';
  return 'other';
}

export function attentionGroups(modules: Module[]): { cause: AttentionCause; modules: Module[] }[] {
  const order: AttentionCause[] = ['port-access', 'port-in-use', 'other'];
  const hit = modules.filter(needsAttention);
  return order.map((cause) => ({ cause, modules: hit.filter((m) => attentionCause(m) === cause) })).filter((g) => g.modules.length > 0);
}

// "A, B and C", or the first three names and how many more.
export function nameList(names: string[]): string {
  if (names.length <= 1) return names.join('');
  if (names.length > 4) return `${names.slice(0, 3).join(', ')} and ${names.length - 3} more`;
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

export function attentionSentence(cause: AttentionCause, modules: Module[]): string {
  const names = nameList(modules.map((m) => m.name));
  const one = modules.length === 1;
  switch (cause) {
    case 'port-access':
      return `${names} ${one ? 'uses a standard port' : 'use standard ports'} below 1024, which ${one ? 'it' : 'they'} can only open through the port helper. An administrator starts it once: see Standard port access below.`;
    case 'port-in-use':
      return `${names} cannot listen because another program on this computer uses ${one ? 'its port' : 'their ports'}. Choose another port under Configure, or stop the other program.`;
    default:
      return `${names} could not start. The details below say why; debug logs under Settings, Help & diagnostics record more.`;
  }
}

// A port list as numbers in order, with TCP or UDP where one number serves both ("21, 22,
// TCP 1900, UDP 1900").
export function portSummary(endpoints: Endpoint[], limit = Infinity): string {
  const key = (e: Endpoint) => (e.transport === 'udp' ? 'udp' : 'tcp');
  const seen = new Set<string>();
  const unique = endpoints.filter((e) => !seen.has(`${key(e)}/${e.port}`) && seen.add(`${key(e)}/${e.port}`));
  const sorted = [...unique].sort((a, b) => a.port - b.port || key(a).localeCompare(key(b)));
  const repeated = new Set(sorted.filter((e, i) => sorted.findIndex((x) => x.port === e.port) !== i).map((e) => e.port));
  const items = sorted.map((e) => (repeated.has(e.port) ? `${key(e).toUpperCase()} ${e.port}` : String(e.port)));
  return items.length > limit ? `${items.slice(0, limit).join(', ')} +${items.length - limit}` : items.join(', ');
}
