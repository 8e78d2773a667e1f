import { describe, expect, it } from 'vitest';
import type { Network } from '../types';
import { choosableNetworks, recommendedNetwork } from './networks';

const net = (name: string, address: string, verified = true): Network => ({ name, address, cidr: address + '/24', fingerprint: verified ? 'v2:' + name : '', verified });

describe('wizard networks', () => {
  it('recommends a verified private network before loopback', () => {
    const list = [net('lo', '127.0.0.1'), net('wlan0', '192.168.1.20', false), net('eth0', '10.0.0.5'), net('eth1', '8.8.4.4')];
    expect(recommendedNetwork(list)?.name).toBe('eth0');
    expect(recommendedNetwork(list.slice(0, 2))?.name).toBe('lo');
    expect(recommendedNetwork([net('lo2', '127.0.0.2'), net('x', '172.15.0.1')])?.name).toBe('lo2');
    expect(recommendedNetwork([net('wlan0', '192.168.1.20', false)])).toBeUndefined();
  });

  it('offers only 127.0.0.1 in preview mode', () => {
    const list = [net('lo', '127.0.0.1'), net('eth0', '10.0.0.5')];
    expect(choosableNetworks(list, true).map((n) => n.name)).toEqual(['lo']);
    expect(choosableNetworks(list, false)).toHaveLength(2);
  });
});
