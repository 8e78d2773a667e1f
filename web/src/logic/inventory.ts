// Sorting and filtering of the device inventory.
import { parseTime } from '../format';
import type { InventoryDevice } from '../types';

export type SortKey = 'name' | 'vendor' | 'address' | 'ports' | 'changes' | 'time';
export interface Sort {
  key: SortKey;
  direction: 'asc' | 'desc';
}

export const DEFAULT_SORT: Sort = { key: 'time', direction: 'desc' };
export const SORT_KEY = 'vellastone-inventory-sort';

export const SORT_OPTIONS: { sort: Sort; label: string }[] = [
  { sort: { key: 'time', direction: 'desc' }, label: 'Last seen · Newest first' },
  { sort: { key: 'time', direction: 'asc' }, label: 'Last seen · Oldest first' },
  { sort: { key: 'name', direction: 'asc' }, label: 'Name · A to Z' },
  { sort: { key: 'name', direction: 'desc' }, label: 'Name · Z to A' },
  { sort: { key: 'vendor', direction: 'asc' }, label: 'Maker · A to Z' },
  { sort: { key: 'vendor', direction: 'desc' }, label: 'Maker · Z to A' },
  { sort: { key: 'address', direction: 'asc' }, label: 'Address · Lowest address first' },
  { sort: { key: 'address', direction: 'desc' }, label: 'Address · Highest address first' },
  { sort: { key: 'ports', direction: 'desc' }, label: 'Open ports · Most open ports first' },
  { sort: { key: 'ports', direction: 'asc' }, label: 'Open ports · Fewest open ports first' },
  { sort: { key: 'changes', direction: 'desc' }, label: 'Changes · Most changes first' },
  { sort: { key: 'changes', direction: 'asc' }, label: 'Changes · Fewest changes first' },
];

export function readSort(text: string | null): Sort {
  try {
    const v = JSON.parse(text ?? '') as Sort;
    if (SORT_OPTIONS.some((o) => o.sort.key === v?.key) && (v.direction === 'asc' || v.direction === 'desc') && Object.keys(v).length === 2) return v;
  } catch {
    // The default below.
  }
  return DEFAULT_SORT;
}

// When the device was last seen: its last answer, else its newest observation of any kind (an
// entry of the neighbour table answers nothing but is a sighting); 0 when neither is set.
export function lastSeenAt(d: InventoryDevice): number {
  return parseTime(d.lastSeen) || parseTime(d.lastObserved);
}

export function deviceName(d: InventoryDevice): string {
  return d.label || d.name || (d.vendor ? `${d.vendor} device` : 'Unnamed device');
}

// Addresses in numeric order: IPv4 by its four numbers, IPv6 after IPv4 by its groups.
export function addressKey(ip: string): string {
  if (/^\d+\.\d+\.\d+\.\d+$/.test(ip)) return '4' + ip.split('.').map((p) => p.padStart(3, '0')).join('.');
  const parts = ip.split('::');
  const head = parts[0] ? parts[0].split(':') : [];
  const tail = parts[1] ? parts[1].split(':') : [];
  const groups = parts.length > 1 ? [...head, ...new Array(Math.max(0, 8 - head.length - tail.length)).fill('0'), ...tail] : head;
  return '6' + groups.map((g) => g.padStart(4, '0')).join(':');
}

export function sortDevices(list: InventoryDevice[], sort: Sort): InventoryDevice[] {
  const value = (d: InventoryDevice): string | number => {
    switch (sort.key) {
      case 'name':
        return deviceName(d).toLowerCase();
      case 'vendor':
        return (d.vendor ?? '').toLowerCase() || '\uffff';
      case 'address':
        return addressKey(d.ip);
      case 'ports':
        return d.openPortCount;
      case 'changes':
        return d.recentChanges;
      case 'time':
        return lastSeenAt(d);
    }
  };
  const sign = sort.direction === 'asc' ? 1 : -1;
  return [...list].sort((a, b) => {
    const x = value(a);
    const y = value(b);
    if (x < y) return -sign;
    if (x > y) return sign;
    return addressKey(a.ip) < addressKey(b.ip) ? -1 : 1;
  });
}

export type InventoryFilter = 'all' | 'recent' | 'alerts' | 'changes';

export function filterDevices(list: InventoryDevice[], filter: InventoryFilter, now = Date.now()): InventoryDevice[] {
  switch (filter) {
    case 'all':
      return list;
    case 'recent':
      return list.filter((d) => now - lastSeenAt(d) < 24 * 3600_000);
    case 'alerts':
      return list.filter((d) => (d.alerts?.decoy ?? 0) + (d.alerts?.discovery ?? 0) > 0);
    case 'changes':
      return list.filter((d) => d.recentChanges > 0);
  }
}
