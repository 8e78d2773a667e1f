// Which networks the setup wizard offers and which it recommends.
import type { Network } from '../types';
import { utf8Length } from '../format';

export function isLoopback(address: string): boolean {
  return address.startsWith('127.') || address === '::1';
}

export function isPrivate(address: string): boolean {
  const m = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(address);
  if (m) {
    const a = Number(m[1]);
    const b = Number(m[2]);
    return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
  }
  return /^f[cd][0-9a-f]{2}:/i.test(address);
}

// In preview mode only this computer's 127.0.0.1 networks are offered.
export function choosableNetworks(list: Network[], preview: boolean): Network[] {
  return preview ? list.filter((n) => n.address === '127.0.0.1') : list;
}

// The first verified private network, else the verified 127.0.0.1 network, else another verified
// loopback network.
export function recommendedNetwork(list: Network[]): Network | undefined {
  const verified = list.filter((n) => n.verified);
  return verified.find((n) => isPrivate(n.address)) ?? verified.find((n) => n.address === '127.0.0.1') ?? verified.find((n) => isLoopback(n.address));
}

// The titles of the wizard's network choices, in list order: "This computer only" for loopback,
// "Your home connection" for the recommended network, else the interface name. Titles that
// repeat (127.0.0.1 and ::1, two addresses of one interface) say their address family, and
// those that still repeat their address.
export function choiceTitles(list: Network[], recommended: Network | undefined): string[] {
  const base = list.map((n) =>
    isLoopback(n.address) ? 'This computer only' : recommended && n.address === recommended.address && n.name === recommended.name ? 'Your home connection' : n.name,
  );
  const apart = (titles: string[], more: (n: Network) => string) =>
    titles.map((t, i) => (titles.filter((x) => x === t).length > 1 ? `${t} · ${more(list[i])}` : t));
  const family = apart(base, (n) => (n.address.includes(':') ? 'IPv6' : 'IPv4'));
  return family.map((t, i) => (family.filter((x) => x === t).length > 1 ? `${base[i]} · ${list[i].address}` : t));
}

// One IP address or a CIDR network, IPv4 or IPv6 ("192.168.1.20", "192.168.1.0/24", "fd00::/8").
export function isAddressOrNetwork(text: string): boolean {
  const [addr, bits, ...rest] = text.trim().split('/');
  if (rest.length || !addr) return false;
  if (bits !== undefined && !/^\d{1,3}$/.test(bits)) return false;
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(addr);
  if (v4) return v4.slice(1).every((o) => Number(o) <= 255 && (o === '0' || !o.startsWith('0'))) && (bits === undefined || Number(bits) <= 32);
  if (!addr.includes(':') || !/^[0-9a-fA-F:.]+$/.test(addr)) return false;
  try {
    new URL(`http://[${addr}]/`);
  } catch {
    return false;
  }
  return bits === undefined || Number(bits) <= 128;
}

// A scan target as the service takes it: one address, or a CIDR range of at most 1,024
// addresses. Returns what is wrong, or nothing.
export function scanTargetError(text: string): string {
  const t = text.trim();
  if (t === '') return 'Enter an IP address, such as 192.168.1.20, or a CIDR range, such as 192.168.1.0/24.';
  if (/^[\d.]+\s*[-–]\s*[\d.]+$/.test(t)) return 'Write a range as CIDR, such as 192.168.1.0/28 for 192.168.1.0 to 192.168.1.15.';
  if (utf8Length(t) > 100 || !isAddressOrNetwork(t)) return 'Enter an IP address, such as 192.168.1.20, or a CIDR range, such as 192.168.1.0/24.';
  const [addr, bits] = t.split('/');
  if (bits !== undefined && (addr.includes(':') ? 128 : 32) - Number(bits) > 10) return 'Scan at most 1,024 addresses at a time: use /22 or smaller for IPv4.';
  return '';
}
