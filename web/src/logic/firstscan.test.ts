import { describe, expect, it } from 'vitest';
import type { OnboardingStatus, ScanHost, ScanJob } from '../types';
import { firstScanView } from './firstscan';

// The service's shapes: the status carries the scan detail, the job beside its hosts.
const job: ScanJob = {
  origin: 'first-run', id: 'a'.repeat(24), state: 'running', phase: 'Scanning', started: '', source: '192.168.77.10', interface: 'lan0',
  request: { scope: 'network', target: '192.168.77.0/27', mode: 'ports', portSet: 'common', ports: '', banners: true, timeoutMs: 800 },
  total: 2175, completed: 900, targets: 29, skippedHosts: 0, reachable: 3, openPorts: 7, excluded: 0, errors: 0,
};
const host: ScanHost = { seenAt: '', ip: '192.168.77.2', reachable: true, ports: [] };
function status(over: Partial<OnboardingStatus>): OnboardingStatus {
  return { state: 'running', viewed: false, scanId: job.id, target: '192.168.77.0/27', subnet: '192.168.77.0/27', allowed: true, reason: 'Approved network', backgroundDiscovery: true, commonPorts: 75, job: { job, hosts: [host] }, ...over };
}

describe('first-scan card', () => {
  it('shows the running job of the scan detail as progress', () => {
    expect(firstScanView(status({}))).toEqual({
      title: 'Discovering your devices',
      progress: { value: 900, max: 2175, label: 'Scanning services' },
      devices: 3,
      ports: 7,
    });
    expect(firstScanView(status({ job: { job: { ...job, phase: 'Identifying devices' }, hosts: [] } }))?.progress?.label).toBe('Checking devices');
  });
  it.each<[string, Partial<OnboardingStatus>, string | null, number]>([
    ['before the job is saved', { job: undefined }, 'Discovering your devices', 0],
    ['pending', { state: 'pending', scanId: '', job: undefined }, 'Discover the devices on your network', 0],
    ['completed with devices', { state: 'completed', job: { job: { ...job, state: 'completed' }, hosts: [host] } }, 'Your first network view is ready', 3],
    ['completed with none', { state: 'completed', job: { job: { ...job, state: 'completed', reachable: 0, openPorts: 0 }, hosts: [] } }, 'No devices responded this time', 0],
    ['interrupted', { state: 'interrupted' }, 'Your first scan stopped', 3],
    ['dismissed', { state: 'completed', viewed: true }, null, 0],
    ['skipped', { state: 'skipped' }, null, 0],
    ['before setup', { state: '' }, null, 0],
  ])('%s', (_, over, title, devices) => {
    const view = firstScanView(status(over));
    expect(view?.title ?? null).toBe(title);
    if (view) expect(view.devices).toBe(devices);
    if (over.state && over.state !== 'running') expect(view?.progress).toBeUndefined();
  });
});
