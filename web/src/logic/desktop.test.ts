import { describe, expect, it } from 'vitest';
import type { Channel, DesktopState } from '../types';
import { desktopLabel, desktopSummary } from './desktop';

const on: Channel = { id: 'local-desktop', kind: 'desktop', name: 'This computer', enabled: true };
const off: Channel = { ...on, enabled: false };
const state = (s: string, detail = ''): DesktopState => ({ platform: 'linux', state: s, detail, clickSupported: false, canAuthorize: false });

describe('the desktop channel', () => {
  it('shows the state of this computer, not only the switch', () => {
    const table: [Channel | undefined, DesktopState | null, string, string][] = [
      [undefined, state('ready'), 'Off', 'Off'],
      [off, state('unavailable', 'local desktop session bus unavailable'), 'Off', 'Off'],
      [on, null, 'Checking…', 'Checking…'],
      [on, state('ready'), 'Ready', 'On'],
      [on, state('requesting'), 'Waiting for permission', 'Waiting for permission'],
      [on, state('unavailable', 'local desktop session bus unavailable'), 'Unavailable', 'Unavailable · local desktop session bus unavailable'],
      [on, state('unavailable'), 'Unavailable', 'Unavailable'],
    ];
    for (const [channel, s, label, summary] of table) {
      expect([channel?.enabled, s?.state, desktopLabel(channel, s)]).toEqual([channel?.enabled, s?.state, label]);
      expect([channel?.enabled, s?.state, desktopSummary(channel, s, '')]).toEqual([channel?.enabled, s?.state, summary]);
    }
  });

  it('says when this computer could not be asked', () => {
    expect(desktopSummary(on, null, 'The monitoring service is not responding.')).toBe('On · not checked: The monitoring service is not responding.');
    expect(desktopSummary(off, null, 'The monitoring service is not responding.')).toBe('Off');
  });
});
