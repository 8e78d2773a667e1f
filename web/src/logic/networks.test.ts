import { describe, expect, it } from 'vitest';
import type { Network } from '../types';
import { choiceTitles, choosableNetworks, isAddressOrNetwork, recommendedNetwork, scanTargetError } from './networks';

const net = (name: string, address: string, verified = true): Network => ({ name, address, cidr: address + '/24', fingerprint: verified ? 'v2:' + name : '', verified });

describe('wizard networks', () => {
  it('recommends a verified private network before loopback', () => {
    const list = [net('lo', '127.0.0.1'), net('wlan0', '192.168.1.20', false), net('eth0', '10.0.0.5'), net('eth1', '8.8.4.4')];
    expect(recommendedNetwork(list)?.name).toBe('eth0');
    expect(recommendedNetwork(list.slice(0, 2))?.name).toBe('lo');
    expect(recommendedNetwork([net('lo2', '127.0.0.2'), net('x', '172.15.0.1')])?.name).toBe('lo2');
    expect(recommendedNetwork([net('wlan0', '192.168.1.20', false)])).toBeUndefined();
  });

  it('titles every choice apart, by address family and then by address', () => {
    const table: [Network[], string[]][] = [
      [[net('lo', '127.0.0.1'), net('lo', '::1'), net('wlan0', '192.168.1.20')], ['This computer only · IPv4', 'This computer only · IPv6', 'Your home connection']],
      [[net('lo', '127.0.0.1'), net('eth0', '10.0.0.5')], ['This computer only', 'Your home connection']],
      [[net('lo', '::1')], ['This computer only']],
      [[net('wlan0', '192.168.1.20'), net('wlan0', 'fd00::20'), net('wlan0', '2001:db8::20')], ['Your home connection', 'wlan0 · fd00::20', 'wlan0 · 2001:db8::20']],
      [[net('lo', '127.0.0.1'), net('lo', '127.0.1.1'), net('lo', '::1')], ['This computer only · 127.0.0.1', 'This computer only · 127.0.1.1', 'This computer only · IPv6']],
    ];
    for (const [list, titles] of table) expect(choiceTitles(list, recommendedNetwork(list))).toEqual(titles);
  });

  it('offers only 127.0.0.1 in preview mode', () => {
    const list = [net('lo', '127.0.0.1'), net('eth0', '10.0.0.5')];
    expect(choosableNetworks(list, true).map((n) => n.name)).toEqual(['lo']);
    expect(choosableNetworks(list, false)).toHaveLength(2);
  });
});

describe('allowed devices', () => {
  it('takes one IP address or CIDR network a line', () => {
    const table: [string, boolean][] = [
      ['192.168.1.20', true], ['192.168.1.0/24', true], ['10.0.0.0/8', true], ['fd00::/8', true], ['::1', true], ['fe80::1', true],
      ['192.168.1.300', false], ['192.168.1.0/33', false], ['192.168.1', false], ['192.168.01.1', false], ['fd00::/129', false],
      ['laptop.lan', false], ['192.168.1.10-20', false], ['1.2.3.4/24/8', false], ['', false], ['::g', false],
    ];
    for (const [text, ok] of table) expect([text, isAddressOrNetwork(text)]).toEqual([text, ok]);
  });
});

describe('scan targets', () => {
  it('take an address or a CIDR range of up to 1,024 addresses', () => {
    expect(scanTargetError('192.168.1.20')).toBe('');
    expect(scanTargetError(' 192.168.1.0/24 ')).toBe('');
    expect(scanTargetError('192.168.0.0/22')).toBe('');
    expect(scanTargetError('192.168.0.0/21')).toMatch(/^Scan at most 1,024 addresses/);
    expect(scanTargetError('192.168.1.10-20')).toMatch(/^Write a range as CIDR/);
    expect(scanTargetError('nas.local')).toMatch(/^Enter an IP address/);
  });
});
