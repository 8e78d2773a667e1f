// Which incidents the Alerts list shows.
import type { Incident, Module } from '../types';

const RANK: Record<string, number> = { info: 0, low: 1, medium: 2, high: 3 };

export function severityRank(s: string): number {
  return RANK[s] ?? -1;
}

export function normalThreshold(t: string): string {
  return t === 'info' || t === 'low' || t === 'high' ? t : 'medium';
}

export function meetsThreshold(severity: string, threshold: string): boolean {
  const r = severityRank(severity);
  return r >= 0 && r >= severityRank(normalThreshold(threshold));
}

export type StatusFilter = 'all' | 'new' | 'acknowledged' | 'resolved';

export function incidentText(i: Incident, modules: Module[]): string {
  const names = new Map(modules.map((m) => [m.id, m.name]));
  const parts = [i.summary, i.sourceIp, i.sourceMac, i.moduleId, names.get(i.moduleId) ?? '', i.deviceName];
  for (const t of i.targets ?? []) parts.push(t.moduleId, names.get(t.moduleId) ?? '', String(t.port));
  return parts.join(' ').toLowerCase();
}

export function visibleIncidents(list: Incident[], threshold: string, status: StatusFilter, search: string, modules: Module[]): Incident[] {
  const q = search.trim().toLowerCase();
  return list.filter(
    (i) => meetsThreshold(i.severity, threshold) && (status === 'all' || i.status === status) && (!q || incidentText(i, modules).includes(q)),
  );
}

// The label of what an incident touched: decoy names and ports, at most eight.
export function targetLabel(i: Incident, modules: Module[]): string {
  const names = new Map(modules.map((m) => [m.id, m.name]));
  const targets = i.targets ?? [];
  if (targets.length === 0) return names.get(i.moduleId) ?? i.moduleId;
  const items = targets.slice(0, 8).map((t) => `${names.get(t.moduleId) ?? t.moduleId} · port ${t.port}`);
  if (targets.length > 8) items.push(`+${targets.length - 8} more targets`);
  return items.join('; ');
}

// How many incidents the threshold keeps out of the list: the service lists only those at or above
// it, while its count covers every incident. A full page of 100 leaves the rest unknown.
export function hiddenBelowThreshold(total: number, listed: Incident[], threshold: string): number {
  if (listed.length >= 100) return 0;
  const above = listed.filter((i) => meetsThreshold(i.severity, threshold)).length;
  return Math.max(0, total - above);
}

// The service sends an incident's oldest 500 events.
export const TIMELINE_LIMIT = 500;

// What the timeline says when it holds fewer events than the incident counts: that the service
// sent only the first ones, or else that the earliest were removed under the retention settings
// (storage limits remove the oldest events first). Empty when nothing is missing, and for an
// empty timeline, which says so itself.
export function timelineGap(count: number, shown: number): string {
  if (shown === 0 || shown >= count) return '';
  const n = (x: number) => x.toLocaleString('en-US');
  if (shown >= TIMELINE_LIMIT) return `Showing the first ${n(shown)} of ${n(count)} events`;
  const removed = count - shown;
  return removed === 1
    ? `The earliest of ${n(count)} events was removed under your retention settings`
    : `The ${n(removed)} earliest of ${n(count)} events were removed under your retention settings`;
}
