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

export type ChipState = { label: 'Offline' | 'Error' | 'Throttling' | 'Online'; detail: string; tone: 'muted' | 'bad' | 'warn' | 'good' };

export function decoyChip(status: Status | null): ChipState {
  if (!status) return { label: 'Offline', detail: 'The monitoring service is unavailable.', tone: 'muted' };
  const cfg = status.config;
  if (cfg.monitoringPaused || !status.networkGuard.allowed) return { label: 'Offline', detail: 'Decoy monitoring is paused.', tone: 'muted' };
  const enabled = cfg.modules.filter(active);
  if (enabled.length === 0) return { label: 'Offline', detail: 'No decoys are enabled.', tone: 'muted' };
  const cov = status.workerCoverage ?? {};
  if (cov.error || enabled.some((m) => m.status === 'needs-attention')) {
    return { label: 'Error', detail: 'A decoy listener or worker needs attention. Open Decoys for details; resource stops are also recorded in debug logs.', tone: 'bad' };
  }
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
  return active(m) ? 'Decoy enabled' : 'Decoy disabled';
}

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
