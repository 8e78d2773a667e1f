// Port lists typed by the user.
import type { Endpoint } from '../types';
import { utf8Length } from '../format';

export const PORT_LIST_MESSAGES = {
  empty: 'Enter 1–32 ports, such as 10000, 12000–12005.',
  syntax: 'Use port numbers or ranges separated by commas.',
  range: 'Ports must be between 1 and 65535, with ranges in ascending order.',
  tooMany: 'Choose no more than 32 ports.',
};

// The generic TCP decoy's list: ports and ranges "a-b" (hyphen or en dash), at most 32 distinct
// ports, each range shorter than 32. Returns the sorted ports or the message to show.
export function parseTcpPortList(text: string): { ports: number[] } | { error: string } {
  if (text.length > 512 || text.trim() === '') return { error: PORT_LIST_MESSAGES.empty };
  const items = text.split(/[\s,]+/).filter((s) => s !== '');
  const seen = new Set<number>();
  for (const item of items) {
    const m = /^(\d+)(?:[-–](\d+))?$/.exec(item);
    if (!m) return { error: PORT_LIST_MESSAGES.syntax };
    const a = Number(m[1]);
    const b = m[2] === undefined ? a : Number(m[2]);
    if (a < 1 || b > 65535 || a > b) return { error: PORT_LIST_MESSAGES.range };
    if (b - a >= 32) return { error: PORT_LIST_MESSAGES.tooMany };
    for (let p = a; p <= b; p++) seen.add(p);
    if (seen.size > 32) return { error: PORT_LIST_MESSAGES.tooMany };
  }
  return { ports: [...seen].sort((x, y) => x - y) };
}

// "10000, 12000–12005": consecutive ports collapsed into ranges.
export function formatPortList(ports: number[]): string {
  const sorted = [...new Set(ports)].sort((a, b) => a - b);
  const out: string[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    out.push(j > i ? `${sorted[i]}–${sorted[j]}` : String(sorted[i]));
    i = j + 1;
  }
  return out.join(', ');
}

export function tcpEndpoints(ports: number[]): Endpoint[] {
  return ports.map((port) => ({ transport: 'tcp', port }));
}

// The external scan's custom list: up to 100 unique port numbers.
export function parseExternalPorts(text: string): { ports: number[] } | { error: string } {
  const items = text.split(/[\s,]+/).filter((s) => s !== '');
  if (items.length === 0 || items.length > 100 || items.some((s) => !/^\d+$/.test(s))) {
    return { error: 'Enter up to 100 TCP port numbers, separated by commas.' };
  }
  const ports = items.map(Number);
  if (ports.some((p) => p < 1 || p > 65535) || new Set(ports).size !== ports.length) {
    return { error: 'Use unique ports between 1 and 65535.' };
  }
  return { ports: ports.sort((a, b) => a - b) };
}

// A scan's custom list, checked by the service's rules (comma-separated ports and ranges "a-b",
// at most 4096 characters) so that the form can say what is wrong before it asks.
export function scanPortsError(text: string): string {
  if (text.trim() === '' || utf8Length(text) > 4096) return 'Enter ports such as 22, 80, 443, 8000-8100.';
  for (const raw of text.split(',')) {
    const item = raw.trim();
    const parts = item.split('-').map((p) => p.trim());
    if (parts.length > 2) return `“${item}” is not a port or a range such as 8000-8100.`;
    const port = (p: string) => (/^\d{1,5}$/.test(p) ? Number(p) : NaN);
    const a = port(parts[0]);
    if (!(a >= 1 && a <= 65535)) return item === '' ? 'Remove the empty item between two commas.' : `“${item}”: ports are numbers from 1 to 65535.`;
    if (parts.length === 2) {
      const b = port(parts[1]);
      if (!(b >= a && b <= 65535)) return `“${item}”: a range runs from a lower to a higher port, up to 65535.`;
    }
  }
  return '';
}
