import { describe, expect, it } from 'vitest';
import type { Module, Status } from '../types';
import { attentionGroups, decoyChip, decoyFooter, monitoringPill, portSummary } from './decoys';

const mod = (id: string, status: string, detail = '', over: Partial<Module> = {}) =>
  ({ id, name: id.toUpperCase(), enabled: true, excluded: false, status, detail, endpoints: [], ...over }) as Module;
const status = (modules: Module[]) =>
  ({ config: { monitoringPaused: false, modules }, networkGuard: { allowed: true }, workerCoverage: {} }) as unknown as Status;

// What an unprivileged service reports for a port below 1024 with no port helper running.
const refused = 'Port 21: listen tcp 192.168.1.23:21: bind: permission denied; port helper: dial unix /home/owner/.config/Vellastone/binding.sock: connect: no such file or directory';

describe('decoys that need attention', () => {
  it('are grouped by cause, port access first', () => {
    const groups = attentionGroups([
      mod('ftp', 'needs-attention', refused),
      mod('smb', 'needs-attention', 'Port 445: Permission denied. Use Enable standard ports at the top of Decoys.'),
      mod('redis', 'limited', 'Port 6379: Already used by another service'),
      mod('ssh', 'needs-attention', 'engine self-test failed'),
      mod('http', 'running'),
      mod('telnet', 'needs-attention', refused, { enabled: false, excluded: true }),
    ]);
    expect(groups.map((g) => [g.cause, g.modules.map((m) => m.id)])).toEqual([
      ['port-access', ['ftp', 'smb']],
      ['port-in-use', ['redis']],
      ['other', ['ssh']],
    ]);
  });

  it('give the chip the Overview word when some decoys still listen', () => {
    const partial = status([mod('ftp', 'needs-attention', refused), mod('redis', 'running')]);
    expect(decoyChip(partial).label).toBe('Partial coverage');
    expect(monitoringPill(partial).label).toBe('Partial coverage');
    expect(decoyChip(status([mod('ftp', 'needs-attention', refused)])).label).toBe('Error');
    expect(decoyChip(status([mod('redis', 'running')])).label).toBe('Online');
  });
});

describe('port lists', () => {
  it('sort as numbers and name the transport only where a port repeats', () => {
    const e = (port: number, transport = 'tcp') => ({ port, transport });
    expect(portSummary([e(139), e(21), e(22), e(80)])).toBe('21, 22, 80, 139');
    expect(portSummary([e(1900, 'udp'), e(5353, 'udp'), e(1900)])).toBe('TCP 1900, UDP 1900, 5353');
    expect(portSummary([e(80), e(80)])).toBe('80');
    expect(portSummary([e(445), e(139), e(80), e(21), e(22)], 4)).toBe('21, 22, 80, 139 +1');
  });
});

describe('the configure dialog footer', () => {
  it('does not call a decoy that cannot listen simply enabled', () => {
    expect(decoyFooter(mod('ftp', 'needs-attention', refused))).toBe('Decoy enabled · not listening (needs port access)');
    expect(decoyFooter(mod('redis', 'running'))).toBe('Decoy enabled');
    expect(decoyFooter(mod('redis', 'running', '', { enabled: false, excluded: true }))).toBe('Decoy disabled');
  });
});
