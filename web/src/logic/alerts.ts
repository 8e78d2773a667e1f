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
