// The state every page reads and the actions they share.
import { createContext } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './api';
import type { ExploreLink, Page } from './routes';
import type { Config, Device, Incident, ModuleUpdates, RuntimeState, Session, Status } from './types';

export interface Navigation {
  page: Page;
  // Changes at every choice in the navigation, so that choosing the page shown starts it afresh.
  visit?: number;
  incident?: string;
  section?: string;
  link?: ExploreLink;
}

export interface AppContextValue {
  session: Session;
  local: boolean;
  preview: boolean;
  runtime: RuntimeState | null;
  status: Status | null;
  incidents: Incident[];
  devices: Device[];
  updates: ModuleUpdates | null;
  updatesError: string;
  refresh: () => Promise<void>;
  saveConfig: (cfg: Config) => Promise<Config>;
  toast: (text: string) => void;
  go: (nav: Navigation) => void;
  openBugReport: () => void;
  openHelp: () => void;
  closeDashboard: () => Promise<void>;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const v = useContext(AppContext);
  if (!v) throw new Error('no application context');
  return v;
}

// Runs fn at once and then every ms milliseconds while the component is shown; a run that is
// still going when the next is due is not doubled.
export function usePoll(fn: () => Promise<unknown> | void, ms: number, deps: unknown[] = []): void {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    let busy = false;
    let alive = true;
    const tick = async () => {
      if (busy || !alive) return;
      busy = true;
      try {
        await saved.current();
      } catch {
        // Each poller shows its own errors.
      } finally {
        busy = false;
      }
    };
    void tick();
    const t = ms > 0 ? setInterval(tick, ms) : undefined;
    return () => {
      alive = false;
      if (t) clearInterval(t);
    };
  }, [ms, ...deps]);
}

export function copyConfig(c: Config): Config {
  return JSON.parse(JSON.stringify(c)) as Config;
}

// An action started from a control: the control shows it busy, its failure becomes a toast and
// its success the given confirmation. Returns the busy label and the runner.
export function useAction(): [string, (label: string, work: () => Promise<unknown>, done?: string) => Promise<boolean>] {
  const app = useApp();
  const [busy, setBusy] = useState('');
  const run = async (label: string, work: () => Promise<unknown>, done?: string): Promise<boolean> => {
    setBusy(label);
    try {
      await work();
      if (done) app.toast(done);
      return true;
    } catch (err) {
      app.toast(errorText(err));
      return false;
    } finally {
      setBusy('');
    }
  };
  return [busy, run];
}
