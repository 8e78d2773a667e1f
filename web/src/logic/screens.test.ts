import { describe, expect, it } from 'vitest';
import type { RuntimeState, Session, Status } from '../types';
import { chooseScreen, type ScreenInput } from './screens';

const local = { authenticated: true, local: true, csrf: 'x' } as Session;
const remote = { authenticated: true, local: false, csrf: 'x' } as Session;
const up = { running: true, stoppedByUser: false, busy: false, state: 'ready' } as RuntimeState;
const down = { running: false, stoppedByUser: false, busy: false, state: 'unavailable' } as RuntimeState;
const onboarded = { config: { onboarded: true } } as Status;
const base: ScreenInput = { closed: false, ended: false, session: local, sessionError: '', runtime: up, status: onboarded, refreshError: '', sinceStartMs: 60_000 };

describe('start screens', () => {
  it.each<[string, Partial<ScreenInput>, string]>([
    ['closed wins', { closed: true, session: null }, 'closed'],
    // Not the recovery screen, whose controls need the dashboard that has gone.
    ['dashboard ended', { ended: true, refreshError: 'The request could not be completed.' }, 'ended'],
    ['no session yet', { session: null }, 'connecting'],
    ['session failed', { session: null, sessionError: 'Open the Vellastone app to connect' }, 'session-error'],
    ['signed out', { session: { ...remote, authenticated: false } }, 'sign-in'],
    ['local, early, service down', { runtime: down, status: null, sinceStartMs: 5_000 }, 'starting'],
    ['local, early, stopped by user', { runtime: { ...down, stoppedByUser: true }, status: null, sinceStartMs: 5_000 }, 'recovery'],
    ['local, late, service down', { runtime: down, status: null }, 'recovery'],
    ['local, refresh failed', { refreshError: 'x' }, 'recovery'],
    ['remote, no status yet', { session: remote, runtime: null, status: null, refreshError: 'x' }, 'waiting'],
    ['not onboarded', { status: { config: { onboarded: false } } as Status }, 'wizard'],
    ['all well', {}, 'shell'],
  ])('%s', (_, over, screen) => {
    expect(chooseScreen({ ...base, ...over })).toBe(screen);
  });
});
