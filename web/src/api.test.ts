import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { call, FAILED_MESSAGE, setPendingLaunch, TIMEOUT_MESSAGE, timeoutFor } from './api';

const store = new Map<string, string>();
const calls: { url: string; init: RequestInit }[] = [];
let replies: (() => Promise<Response>)[] = [];

beforeEach(() => {
  store.clear();
  calls.length = 0;
  replies = [];
  vi.stubGlobal('sessionStorage', { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => store.set(k, v) });
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const next = replies.shift();
    if (!next) throw new Error('no reply queued');
    return next();
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const json = (status: number, value: unknown) => () => Promise.resolve(new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } }));
const header = (i: number, name: string) => (calls[i].init.headers as Record<string, string>)[name];

describe('request function', () => {
  it('sends the launch token once and keeps the local session after the exchange', async () => {
    const token = 'ab'.repeat(32);
    const csrf = 'cd'.repeat(32);
    setPendingLaunch(token);
    replies.push(json(200, { authenticated: true, local: true, csrf }), json(200, { ok: true }));
    await call('/api/session');
    expect(calls[0].url).toBe('/api/session');
    expect(header(0, 'X-Vellastone-Launch')).toBe(token);
    expect(store.get('vellastone.local-session')).toBe(csrf);
    await call('/config', { method: 'PUT', body: { a: 1 } });
    expect(calls[1].url).toBe('/api/v1/config');
    expect(header(1, 'X-Vellastone-Launch')).toBeUndefined();
    expect(header(1, 'X-Vellastone-Session')).toBe(csrf);
    expect(header(1, 'X-CSRF-Token')).toBe(csrf);
    expect(header(1, 'Content-Type')).toBe('application/json');
    expect(calls[1].init.body).toBe('{"a":1}');
  });

  it('does not keep a remote session in session storage', async () => {
    replies.push(json(200, { authenticated: true, local: false, csrf: 'ef'.repeat(32) }));
    await call('/api/session');
    expect(store.size).toBe(0);
  });

  it('gives the error member of a failed reply, else a fixed sentence', async () => {
    replies.push(json(409, { error: 'setup has already been completed' }), () => Promise.resolve(new Response('', { status: 502 })), () => Promise.reject(new TypeError('network')));
    await expect(call('/onboarding/complete', { method: 'POST', body: {} })).rejects.toThrow('setup has already been completed');
    await expect(call('/status')).rejects.toThrow(FAILED_MESSAGE);
    await expect(call('/status')).rejects.toThrow(FAILED_MESSAGE);
  });

  it('times out GETs after 12 s with the connection sentence', async () => {
    vi.useFakeTimers();
    replies.push(
      () =>
        new Promise((_, reject) => {
          (calls[0].init.signal as AbortSignal).addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    const p = call('/status');
    const check = expect(p).rejects.toThrow(TIMEOUT_MESSAGE);
    await vi.advanceTimersByTimeAsync(12_001);
    await check;
  });

  it('asks a route that this build lacks only once', async () => {
    replies.push(() => Promise.resolve(new Response('', { status: 404 })), json(503, { error: 'Guided setup is not available in this version of the service' }), json(404, { error: 'incident not found' }), json(404, { error: 'incident not found' }));
    await expect(call('/api/application-update')).rejects.toMatchObject({ missing: true, status: 404 });
    await expect(call('/api/application-update')).rejects.toMatchObject({ missing: true });
    await expect(call('/onboarding?x=1')).rejects.toThrow('Guided setup is not available');
    await expect(call('/onboarding')).rejects.toMatchObject({ missing: true });
    await expect(call('/incidents/0123')).rejects.toMatchObject({ missing: false });
    await expect(call('/incidents/0123')).rejects.toMatchObject({ missing: false });
    expect(calls.map((c) => c.url)).toEqual(['/api/application-update', '/api/v1/onboarding?x=1', '/api/v1/incidents/0123', '/api/v1/incidents/0123']);
  });

  it('knows the time-outs of each kind of call', () => {
    expect(timeoutFor('/api/port-setup', 'GET')).toBe(35_000);
    expect(timeoutFor('/api/port-setup/enable', 'POST')).toBe(180_000);
    expect(timeoutFor('/api/v1/status', 'GET')).toBe(12_000);
    expect(timeoutFor('/api/v1/onboarding/complete', 'POST')).toBe(0);
  });
});
