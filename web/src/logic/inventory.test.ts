import { describe, expect, it } from 'vitest';
import type { InventoryDevice } from '../types';
import { DEFAULT_SORT, filterDevices, readSort, sortDevices } from './inventory';

function dev(over: Partial<InventoryDevice>): InventoryDevice {
  return { id: over.ip ?? 'x', networkId: 'n', ip: '10.0.0.1', firstSeen: '', lastObserved: '', sources: [], addresses: [], recentChanges: 0, serviceCount: 0, openPortCount: 0, ...over };
}

describe('inventory sort and filters', () => {
  it('orders addresses numerically, IPv4 before IPv6', () => {
    const list = [dev({ ip: '10.0.0.10' }), dev({ ip: 'fe80::1' }), dev({ ip: '10.0.0.9' }), dev({ ip: '9.1.1.1' })];
    expect(sortDevices(list, { key: 'address', direction: 'asc' }).map((d) => d.ip)).toEqual(['9.1.1.1', '10.0.0.9', '10.0.0.10', 'fe80::1']);
  });

  it('sorts by open ports and names with the label first', () => {
    const list = [dev({ ip: '10.0.0.1', openPortCount: 1, name: 'zeta' }), dev({ ip: '10.0.0.2', openPortCount: 5, label: 'Alpha', name: 'zz' })];
    expect(sortDevices(list, { key: 'ports', direction: 'desc' })[0].ip).toBe('10.0.0.2');
    expect(sortDevices(list, { key: 'name', direction: 'asc' })[0].ip).toBe('10.0.0.2');
  });

  it('falls back to the default for any other stored sort', () => {
    expect(readSort('{"key":"ports","direction":"asc"}')).toEqual({ key: 'ports', direction: 'asc' });
    for (const bad of [null, '', 'x', '{"key":"ports"}', '{"key":"size","direction":"asc"}', '{"key":"ports","direction":"up"}', '[1]']) {
      expect(readSort(bad)).toEqual(DEFAULT_SORT);
    }
  });

  it('filters recent devices, devices with alerts and recent changes', () => {
    const now = Date.parse('2026-05-01T12:00:00Z');
    const list = [
      dev({ ip: '10.0.0.1', lastSeen: '2026-05-01T11:00:00Z', recentChanges: 2 }),
      dev({ ip: '10.0.0.2', lastSeen: '2026-04-20T11:00:00Z', alerts: { decoy: 1, discovery: 0, unresolved: 1 } }),
    ];
    expect(filterDevices(list, 'recent', now).map((d) => d.ip)).toEqual(['10.0.0.1']);
    expect(filterDevices(list, 'alerts', now).map((d) => d.ip)).toEqual(['10.0.0.2']);
    expect(filterDevices(list, 'changes', now).map((d) => d.ip)).toEqual(['10.0.0.1']);
  });
});
