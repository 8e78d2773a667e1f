// The check of the stand-in dashboard's replies against what the real service sent: it finds the
// drifts that once let the page tests pass against replies the service never sends.
import { describe, expect, it } from 'vitest';
import { addSample, compareShape, newShape } from './shapes.mjs';

const job = { id: 'a'.repeat(24), state: 'running', completed: 900, total: 2175, reachable: 2, openPorts: 3, finished: '0001-01-01T00:00:00.000000000Z' };
const host = { ip: '192.168.77.2', name: 'nas.home', reachable: true, ports: [{ port: 22, state: 'open' }] };
const { name: _, ...nameless } = host;
// Onboarding replies as the service sent them during a walk: pending without a job, then the
// first-run scan's detail, then a host without a name.
function real() {
  const shape = newShape();
  addSample(shape, { state: 'pending', scanId: '', viewed: false });
  addSample(shape, { state: 'running', scanId: job.id, viewed: false, job: { job, hosts: [host] } });
  addSample(shape, { state: 'completed', scanId: job.id, viewed: false, job: { job: { ...job, state: 'completed' }, hosts: [nameless] } });
  return shape;
}

describe('stand-in replies against the real shapes', () => {
  it('accepts a reply in the real form, members left out where the real side leaves them out too', () => {
    expect(compareShape(real(), { state: 'running', scanId: job.id, viewed: true, job: { job, hosts: [{ ip: '192.168.1.10', reachable: true, ports: [] }] } })).toEqual([]);
  });
  it.each([
    ['a flat job in place of the scan detail', { state: 'running', scanId: job.id, viewed: false, job }, '$.job.id: the real side never sent it'],
    ['a member of the wrong type', { state: 'running', scanId: job.id, viewed: false, job: { job: { ...job, completed: '900' }, hosts: [] } }, '$.job.job.completed: the stand-in sends string, the real side number'],
    ['a member the real side always writes, left out', { state: 'running', viewed: false }, '$.scanId: the real side always sends it, the stand-in does not'],
    ['an array where the real side sends an object', { state: 'running', scanId: '', viewed: false, job: [] }, '$.job: the stand-in sends array, the real side object'],
    ['a member inside array items that the real side never sent', { state: 'running', scanId: '', viewed: false, job: { job, hosts: [{ ...host, address: 'x' }] } }, '$.job.hosts[0].address: the real side never sent it'],
  ])('finds %s', (_, reply, found) => {
    expect(compareShape(real(), reply)).toContain(found);
  });
  it('lets through what the walk names as unseen, with its reason', () => {
    const reply = { state: 'running', scanId: '', viewed: false, extra: 1 };
    expect(compareShape(real(), reply, '$', { '$.extra': 'a situation the walk does not bring about' })).toEqual([]);
  });
});
