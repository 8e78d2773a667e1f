// Which networks the setup wizard offers and which it recommends.
import type { Network } from '../types';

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
