// How the desktop channel reads: its switch in the configuration and what this computer's
// notification service says it can do now.
import type { Channel, DesktopState } from '../types';

export function desktopLabel(channel: Channel | undefined, state: DesktopState | null): string {
  if (!channel || !channel.enabled) return 'Off';
  if (!state) return 'Checking…';
  if (state.state === 'ready') return 'Ready';
  if (state.state === 'requesting') return 'Waiting for permission';
  if (state.state === 'blocked' || state.state === 'denied') return 'Blocked by OS';
  if (state.canAuthorize) return 'Permission needed';
  return 'Unavailable';
}

// The line of the setup summary: "On" only when this computer can show the alerts, otherwise
// what stands in the way; failed is the error of asking, when that failed.
export function desktopSummary(channel: Channel | undefined, state: DesktopState | null, failed: string): string {
  if (!channel || !channel.enabled) return 'Off';
  if (failed && !state) return `On · not checked: ${failed}`;
  const label = desktopLabel(channel, state);
  if (label === 'Ready') return 'On';
  return state?.detail && state.state !== 'requesting' ? `${label} · ${state.detail}` : label;
}
