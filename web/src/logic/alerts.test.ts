import { describe, expect, it } from 'vitest';
import type { Incident, Module } from '../types';
import { hiddenBelowThreshold, meetsThreshold, targetLabel, timelineGap, visibleIncidents } from './alerts';

function incident(over: Partial<Incident>): Incident {
  return {
    recommendation: { level: '', title: '', steps: [], context: '' },
    id: 'x', sourceIp: '10.0.0.9', sourceMac: '', deviceName: '10.0.0.9', moduleId: 'redis', summary: 'Ran a command',
    severity: 'medium', status: 'new', firstSeen: '', lastSeen: '', count: 1, notes: '', mutedUntil: '', synthetic: false,
    ...over,
  };
}
const modules = [{ id: 'redis', name: 'Redis cache' }, { id: 'ssh', name: 'Secure shell' }] as Module[];

describe('alert list', () => {
  it('applies the threshold, an unknown threshold counting as moderate', () => {
    expect(meetsThreshold('info', 'info')).toBe(true);
    expect(meetsThreshold('info', 'low')).toBe(false);
    expect(meetsThreshold('low', 'bogus')).toBe(false);
    expect(meetsThreshold('medium', '')).toBe(true);
    expect(meetsThreshold('', 'info')).toBe(false);
  });

  it('lowering the threshold to Info shows port-open findings', () => {
    const list = [incident({ id: 'a', severity: 'info', origin: 'discovery' }), incident({ id: 'b', severity: 'high' })];
    expect(visibleIncidents(list, 'medium', 'all', '', modules).map((i) => i.id)).toEqual(['b']);
    expect(visibleIncidents(list, 'info', 'all', '', modules).map((i) => i.id)).toEqual(['a', 'b']);
  });

  it('filters by status and searches decoy names, targets and addresses', () => {
    const list = [
      incident({ id: 'a', status: 'acknowledged', targets: [{ moduleId: 'ssh', port: 2222 }] }),
      incident({ id: 'b', sourceIp: '192.168.1.50', sourceMac: 'aa:bb:cc:00:11:22' }),
    ];
    expect(visibleIncidents(list, 'medium', 'acknowledged', '', modules).map((i) => i.id)).toEqual(['a']);
    expect(visibleIncidents(list, 'medium', 'all', 'SECURE', modules).map((i) => i.id)).toEqual(['a']);
    expect(visibleIncidents(list, 'medium', 'all', 'aa:bb', modules).map((i) => i.id)).toEqual(['b']);
    expect(visibleIncidents(list, 'medium', 'all', 'redis cache', modules).map((i) => i.id)).toEqual(['a', 'b']);
  });

  it('labels at most eight targets', () => {
    const targets = Array.from({ length: 9 }, (_, i) => ({ moduleId: 'ssh', port: 22 + i }));
    const label = targetLabel(incident({ targets }), modules);
    expect(label.split('; ')).toHaveLength(9);
    expect(label.endsWith('+1 more targets')).toBe(true);
    expect(targetLabel(incident({ targets: targets.slice(0, 8) }), modules)).not.toContain('more');
    expect(targetLabel(incident({}), modules)).toBe('Redis cache');
  });
});

describe('incidents below the threshold', () => {
  it('counts those the service left out of the list, unless the list is a full page', () => {
    const listed = [incident({ id: 'a', severity: 'high' })];
    expect(hiddenBelowThreshold(3, listed, 'medium')).toBe(2);
    expect(hiddenBelowThreshold(1, listed, 'medium')).toBe(0);
    expect(hiddenBelowThreshold(0, [], 'medium')).toBe(0);
    expect(hiddenBelowThreshold(500, Array.from({ length: 100 }, () => incident({})), 'medium')).toBe(0);
  });
});

describe('an incident timeline shorter than its count', () => {
  it('says that the service sent the first 500, or that the earliest were removed', () => {
    const table: [number, number, string][] = [
      [3, 3, ''],
      [500, 500, ''],
      [4249, 500, 'Showing the first 500 of 4,249 events'],
      [501, 500, 'Showing the first 500 of 501 events'],
      [600, 120, 'The 480 earliest of 600 events were removed under your retention settings'],
      [2, 1, 'The earliest of 2 events was removed under your retention settings'],
      // The empty timeline says so itself; an event recorded between the two reads is no gap.
      [4, 0, ''],
      [3, 4, ''],
    ];
    for (const [count, shown, text] of table) expect([count, shown, timelineGap(count, shown)]).toEqual([count, shown, text]);
  });
});
