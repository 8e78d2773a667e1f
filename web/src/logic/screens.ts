// Which screen the application shows, checked in a fixed order.
import type { RuntimeState, Session, Status } from '../types';

export type Screen = 'closed' | 'ended' | 'connecting' | 'session-error' | 'sign-in' | 'starting' | 'recovery' | 'waiting' | 'wizard' | 'shell';

export interface ScreenInput {
  closed: boolean;
  // The dashboard went away by itself (ended in its terminal, idle, or stopped).
  ended: boolean;
  session: Session | null;
  sessionError: string;
  runtime: RuntimeState | null;
  status: Status | null;
  refreshError: string;
  sinceStartMs: number;
}

export function chooseScreen(s: ScreenInput): Screen {
  if (s.closed) return 'closed';
  if (s.ended) return 'ended';
  if (!s.session) return s.sessionError ? 'session-error' : 'connecting';
  if (!s.session.authenticated) return 'sign-in';
  if (s.session.local) {
    const notRunning = s.runtime !== null && !s.runtime.running;
    const stopped = s.runtime?.stoppedByUser ?? false;
    if (s.sinceStartMs < 30_000 && !stopped && (!s.status || s.refreshError || notRunning)) return 'starting';
    if (notRunning || s.refreshError) return 'recovery';
  }
  if (!s.status) return 'waiting';
  if (!s.status.config.onboarded) return 'wizard';
  return 'shell';
}
