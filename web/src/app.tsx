// The application frame: session, refresh, event stream, start screens and the main shell.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, call, dashboardGone, errorText, setCsrf } from './api';
import { MISSING_UPDATES } from './pages/decoys';
import { AppContext, useApp, type AppContextValue, type Navigation } from './app-context';
import { followEvents } from './events';
import { Icon, Mark } from './icons';
import { decoyChip } from './logic/decoys';
import { chooseScreen } from './logic/screens';
import { AppUpdateWatcher, AppUpdatesPanel, awaitingRelaunch } from './pages/appupdate';
import { Alerts } from './pages/alerts';
import { BugReportDialog } from './pages/bugreport';
import { Decoys } from './pages/decoys';
import { Explore } from './pages/explore';
import { HelpDialog } from './pages/help';
import { Overview, RunLossNotice } from './pages/overview';
import { ServiceControls, Settings, SupportPanel } from './pages/settings';
import { SignIn } from './pages/signin';
import { Wizard } from './pages/wizard';
import { parseRoute, storedPage, type Page } from './routes';
import type { Config, Device, Incident, ModuleUpdates, RuntimeState, Session, Status } from './types';
import { Button, Notice, PageBoundary, Spinner } from './ui';

const PAGE_LABEL: Record<Page, string> = { Home: 'Overview', Alerts: 'Alerts', Explore: 'Explore', Decoys: 'Decoys', Settings: 'Settings' };
const NAV: { page: Page; icon: string }[] = [
  { page: 'Home', icon: 'home' },
  { page: 'Alerts', icon: 'alert' },
  { page: 'Explore', icon: 'explore' },
  { page: 'Decoys', icon: 'decoy' },
  { page: 'Settings', icon: 'settings' },
];

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Preferences stay for this page only.
  }
}

function initialNavigation(): Navigation {
  const r = parseRoute(location.hash);
  if (r) return r;
  return { page: storedPage(readStorage('oq-page')) };
}

export function useTheme(): [string, () => void] {
  const [theme, setTheme] = useState(() => {
    const stored = readStorage('oq-theme');
    if (stored === 'dark' || stored === 'light') return stored;
    return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  });
  useEffect(() => {
    document.documentElement.dataset.theme = theme;
  }, [theme]);
  const toggle = () => {
    const next = theme === 'dark' ? 'light' : 'dark';
    writeStorage('oq-theme', next);
    setTheme(next);
  };
  return [theme, toggle];
}

export function App() {
  const [theme, toggleTheme] = useTheme();
  const [session, setSession] = useState<Session | null>(null);
  const [sessionError, setSessionError] = useState('');
  const [launchPage, setLaunchPage] = useState('');
  const [closed, setClosed] = useState(false);
  const [ended, setEnded] = useState(false);
  const [runtime, setRuntime] = useState<RuntimeState | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [incidents, setIncidents] = useState<Incident[]>([]);
  const [devices, setDevices] = useState<Device[]>([]);
  const [updates, setUpdates] = useState<ModuleUpdates | null>(null);
  const [updatesError, setUpdatesError] = useState('');
  const [refreshError, setRefreshError] = useState('');
  const [startedAt, setStartedAt] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const [toastText, setToastText] = useState('');
  const [nav, setNav] = useState<Navigation>(initialNavigation);
  const [bugReport, setBugReport] = useState(false);
  const [help, setHelp] = useState(false);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const refreshing = useRef<Promise<void> | null>(null);
  const again = useRef(false);

  const toast = useCallback((text: string) => {
    setToastText(text);
    if (toastTimer.current) clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToastText(''), 4500);
  }, []);

  const loadSession = useCallback(async () => {
    try {
      const s = await call<Session>('/api/session');
      setSession(s);
      setSessionError('');
      return s;
    } catch (err) {
      setSessionError(errorText(err));
      const page = err instanceof ApiError ? (err.reply as { launchPage?: unknown } | undefined)?.launchPage : undefined;
      setLaunchPage(typeof page === 'string' ? page : '');
      return null;
    }
  }, []);

  const runRefresh = useCallback(async (): Promise<void> => {
    if (!session?.authenticated) return;
    try {
      if (session.local) {
        const rt = await call<RuntimeState>('/api/runtime');
        setRuntime(rt);
        if (!rt.running) {
          setStatus(null);
          setRefreshError('');
          return;
        }
      }
      const [st, inc, dev] = await Promise.all([
        call<Status>('/status'),
        call<Incident[]>('/incidents?limit=100&threshold=current'),
        call<Device[]>('/devices'),
        call<ModuleUpdates>('/updates').then(
          (u) => (setUpdates(u), setUpdatesError('')),
          (err) => setUpdatesError(err instanceof ApiError && err.missing ? MISSING_UPDATES : errorText(err)),
        ),
      ]);
      setStatus(st);
      setIncidents(inc ?? []);
      setDevices(dev ?? []);
      setRefreshError('');
    } catch (err) {
      // On this computer a dashboard that answers nothing at all has ended; a remote browser
      // cannot tell that from its own connection failing.
      if (session.local && err instanceof ApiError && err.unreachable && !awaitingRelaunch() && (await dashboardGone())) {
        setEnded(true);
        return;
      }
      setRefreshError(errorText(err));
    }
  }, [session?.authenticated, session?.local]);

  // One refresh at a time; a request that arrives meanwhile runs once more afterwards.
  const refresh = useCallback(async (): Promise<void> => {
    if (refreshing.current) {
      again.current = true;
      return refreshing.current;
    }
    const p = (async () => {
      do {
        again.current = false;
        await runRefresh();
      } while (again.current);
    })();
    refreshing.current = p;
    try {
      await p;
    } finally {
      refreshing.current = null;
    }
  }, [runRefresh]);

  useEffect(() => {
    void loadSession();
  }, []);

  // The session check every 30 s: a new CSRF token replaces the old; a failed check is ignored.
  useEffect(() => {
    if (!session?.authenticated || closed || ended) return;
    const t = setInterval(async () => {
      try {
        const s = await call<Session>('/api/session');
        setSession(s);
      } catch {
        // The next check tries again.
      }
    }, 30_000);
    return () => clearInterval(t);
  }, [session?.authenticated, closed, ended]);

  const serviceDown = runtime !== null && !runtime.running;
  useEffect(() => {
    if (!session?.authenticated || closed || ended) return;
    void refresh();
    const t = setInterval(() => void refresh(), serviceDown ? 3000 : 10_000);
    return () => clearInterval(t);
  }, [session?.authenticated, closed, ended, serviceDown, refresh]);

  const streaming = !!session?.authenticated && !closed && !ended && !serviceDown && (!session.local || runtime !== null);
  useEffect(() => {
    if (!streaming) return;
    return followEvents(() => void refresh(), () => void refresh());
  }, [streaming, refresh]);

  // The start screen's 30-second window needs a clock.
  useEffect(() => {
    if (now - startedAt > 31_000) return;
    const t = setTimeout(() => setNow(Date.now()), 1000);
    return () => clearTimeout(t);
  }, [now, startedAt]);

  // Fragment changes and history navigation; a view seen before gets its scroll position and
  // focus back.
  useEffect(() => {
    const onHash = () => {
      const r = parseRoute(location.hash);
      if (r) setNav(r);
      const pos = history.state?.vellastonePosition as { hash?: string; scroll?: number; focusId?: string } | undefined;
      if (pos && pos.hash === location.hash) {
        setTimeout(() => {
          window.scrollTo(0, Math.min(10_000_000, Math.max(0, Number(pos.scroll) || 0)));
          if (pos.focusId) document.getElementById(pos.focusId)?.focus();
        }, 50);
      }
    };
    window.addEventListener('hashchange', onHash);
    window.addEventListener('popstate', onHash);
    return () => {
      window.removeEventListener('hashchange', onHash);
      window.removeEventListener('popstate', onHash);
    };
  }, []);

  const go = useCallback((n: Navigation) => {
    writeStorage('oq-page', n.page);
    let hash = '';
    if (n.page === 'Alerts') hash = n.incident ? `#incident/${n.incident}` : '#alerts';
    if (n.page === 'Explore') hash = '#explore';
    const url = location.pathname + location.search + hash;
    const position = { hash: location.hash, scroll: Math.min(10_000_000, Math.round(window.scrollY)), focusId: document.activeElement?.id ?? '' };
    history.replaceState({ ...(history.state ?? {}), vellastonePosition: position }, '');
    const state = n.incident ? { vellastoneIncident: n.incident, vellastoneAlertReturn: location.hash || '#' } : null;
    if (url !== location.pathname + location.search + location.hash) history.pushState(state, '', url);
    setNav({ ...n, visit: Date.now() });
    window.scrollTo(0, 0);
  }, []);

  const saveConfig = useCallback(
    async (cfg: Config): Promise<Config> => {
      const saved = await call<Config>('/config', { method: 'PUT', body: cfg });
      setStatus((s) => (s ? { ...s, config: saved } : s));
      void refresh();
      return saved;
    },
    [refresh],
  );

  const closeDashboard = useCallback(async () => {
    try {
      await call('/api/close', { method: 'POST', body: {} });
      setClosed(true);
    } catch (err) {
      toast(errorText(err));
    }
  }, [toast]);

  const retry = () => {
    setStartedAt(Date.now());
    setNow(Date.now());
    void refresh();
  };

  const screen = chooseScreen({ closed, ended, session, sessionError, runtime, status, refreshError, sinceStartMs: now - startedAt });

  const ctx: AppContextValue | null = useMemo(
    () =>
      session
        ? {
            session,
            local: session.local,
            preview: session.preview,
            runtime,
            status,
            incidents,
            devices,
            updates,
            updatesError,
            refresh,
            saveConfig,
            toast,
            go,
            openBugReport: () => setBugReport(true),
            openHelp: () => setHelp(true),
            closeDashboard,
          }
        : null,
    [session, runtime, status, incidents, devices, updates, updatesError, refresh, saveConfig, toast, go, closeDashboard],
  );

  let body: ComponentChildren;
  switch (screen) {
    case 'closed':
      body = (
        <StartFrame>
          <h1>Dashboard closed</h1>
          <p>The monitoring service has not changed. Open Vellastone to return.</p>
        </StartFrame>
      );
      break;
    case 'ended':
      body = <Ended runtime={runtime} />;
      break;
    case 'connecting':
      body = (
        <StartFrame>
          <Spinner label="Opening Vellastone…" />
        </StartFrame>
      );
      break;
    case 'session-error':
      body = (
        <StartFrame>
          <h1>{launchPage ? 'Open Vellastone from its launch page' : 'Can’t reach the dashboard'}</h1>
          <p class="start-error" role="alert">{sessionError}</p>
          {launchPage ? (
            <p class="start-hint">
              On this computer, open the launch page in a browser to sign in: <code class="launch-page">{launchPage}</code>
            </p>
          ) : null}
          <Button kind="primary" icon="refresh" onClick={() => location.reload()}>Reconnect to dashboard</Button>
        </StartFrame>
      );
      break;
    case 'sign-in':
      body = (
        <SignIn
          onSignedIn={async (csrf) => {
            setCsrf(csrf);
            await loadSession();
            history.replaceState(history.state, '', location.pathname + location.search);
          }}
        />
      );
      break;
    case 'starting':
      body = (
        <StartFrame>
          <Spinner />
          <h1>Starting Vellastone</h1>
          <p>Connecting to your monitoring service…</p>
        </StartFrame>
      );
      break;
    case 'recovery':
      body = <Recovery runtime={runtime} refreshError={refreshError} onCheck={retry} />;
      break;
    case 'waiting':
      body = (
        <StartFrame>
          <Spinner />
          <p role={refreshError ? 'alert' : undefined}>{refreshError || 'Connecting to your background service…'}</p>
          <div class="start-actions">
            <Button kind="primary" icon="refresh" onClick={retry}>Check connection</Button>
            <Button icon="bug" onClick={() => setBugReport(true)}>Report a bug</Button>
          </div>
        </StartFrame>
      );
      break;
    case 'wizard':
      body = <Wizard onFinished={(n) => go(n)} />;
      break;
    case 'shell':
      body = <Shell nav={nav} theme={theme} toggleTheme={toggleTheme} refreshError={refreshError} onRetry={retry} />;
      break;
  }

  return (
    <AppContext.Provider value={ctx}>
      {body}
      {ctx && session?.local && !closed && !ended && session.authenticated ? <AppUpdateWatcher /> : null}
      {bugReport && ctx ? <BugReportDialog onClose={() => setBugReport(false)} /> : null}
      {help && ctx ? <HelpDialog onClose={() => setHelp(false)} /> : null}
      <div class="toast-area" aria-live="polite">{toastText ? <div class="toast">{toastText}</div> : null}</div>
    </AppContext.Provider>
  );
}

function StartFrame({ children }: { children: ComponentChildren }) {
  return (
    <main class="start">
      <div class="start-card">
        <div class="start-mark"><Mark size={56} /></div>
        {children}
      </div>
    </main>
  );
}

// The window of a dashboard that has ended: nothing here can reach it any more, so it offers no
// control, only what became of monitoring, as last seen, and how to come back.
function Ended({ runtime }: { runtime: RuntimeState | null }) {
  const monitoring = runtime?.running
    ? 'Monitoring continues in the background: decoys keep listening and their activity is still recorded.'
    : runtime?.stoppedByUser
      ? 'Monitoring is stopped.'
      : 'Monitoring was not running when the dashboard closed.';
  return (
    <StartFrame>
      <h1>Dashboard closed</h1>
      <p>{monitoring}</p>
      <p class="start-hint">To open it again, start Vellastone (vellastone-dashboard) on this computer; it opens a new window. You can close this one.</p>
    </StartFrame>
  );
}

function Recovery({ runtime, refreshError, onCheck }: { runtime: RuntimeState | null; refreshError: string; onCheck: () => void }) {
  const title = runtime?.busy ? 'Starting monitoring…' : runtime?.stoppedByUser ? 'Monitoring is stopped' : 'Let’s reconnect Vellastone';
  // A service the user stopped waits for nobody: say so, and make starting it the main action.
  const stopped = !!runtime?.stoppedByUser && !runtime.busy && !runtime.running;
  // The stopped service is gone, and its disk may have had no room to tell of what went with it:
  // the dashboard that stopped or restarted it says.
  const loss = runtime && !runtime.running && !runtime.busy ? runtime.lastRunLoss : undefined;
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState('');
  const start = async () => {
    setStarting(true);
    setStartError('');
    try {
      await call('/api/runtime/start', { method: 'POST', body: {} });
      onCheck();
    } catch (err) {
      setStartError(errorText(err));
    } finally {
      setStarting(false);
    }
  };
  const hint = stopped
    ? 'The dashboard is ready. The background service stays stopped until you start monitoring.'
    : runtime && !runtime.running
      ? 'The dashboard is ready. Waiting for the background service.'
      : 'The dashboard cannot load monitoring data. Your saved settings and history stay on this computer.';
  return (
    <main class="start start-wide">
      <div class="start-card">
        <div class="start-mark"><Mark size={56} /></div>
        <h1>{title}</h1>
        <p>{hint}</p>
        {loss ? <RunLossNotice loss={loss} tone="bad" /> : null}
        {refreshError && !stopped ? <p class="start-error" role="alert">{refreshError}</p> : null}
        {startError ? <p class="start-error" role="alert">{startError}</p> : null}
        <div class="start-actions">
          {stopped ? <Button kind="primary" icon="play" busy={starting} onClick={start}>Start monitoring</Button> : null}
          <Button kind={stopped ? 'secondary' : 'primary'} icon="refresh" onClick={onCheck}>Check connection</Button>
          <Button icon="refresh" onClick={() => location.reload()}>Reload dashboard</Button>
        </div>
      </div>
      <div class="start-panels">
        <ServiceControls />
        <AppUpdatesPanel />
        <SupportPanel />
      </div>
    </main>
  );
}

function Shell({ nav, theme, toggleTheme, refreshError, onRetry }: { nav: Navigation; theme: string; toggleTheme: () => void; refreshError: string; onRetry: () => void }) {
  const app = useApp();
  const [menuOpen, setMenuOpen] = useState(false);
  const status = app.status as Status;
  const cfg = status.config;
  const chip = decoyChip(status);
  const open = status.stats.open;
  const guard = status.networkGuard;

  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setMenuOpen(false);
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [menuOpen]);

  const choose = (page: Page) => {
    setMenuOpen(false);
    app.go({ page });
  };

  let page: ComponentChildren;
  switch (nav.page) {
    case 'Home':
      page = <Overview />;
      break;
    case 'Alerts':
      page = <Alerts incidentId={nav.incident} />;
      break;
    case 'Explore':
      page = <Explore link={nav.link} />;
      break;
    case 'Decoys':
      page = <Decoys />;
      break;
    case 'Settings':
      page = <Settings section={nav.section} />;
      break;
  }

  return (
    <div class={`shell${menuOpen ? ' menu-open' : ''}`}>
      <a class="skip-link" href="#main" onClick={(e) => (e.preventDefault(), document.getElementById('main')?.focus())}>Skip to content</a>
      <aside class="sidebar" aria-label="Navigation">
        <div class="brand">
          <Mark size={34} />
          <div>
            <div class="brand-name">Vellastone</div>
            <div class="brand-sub">Home network · <span class="mono">{cfg.bindAddress || 'not chosen'}</span></div>
          </div>
          <button type="button" class="icon-btn menu-close" aria-label="Close navigation" onClick={() => setMenuOpen(false)}><Icon name="close" /></button>
        </div>
        <div class="nav-caption">MONITORING</div>
        <nav>
          {NAV.map((n) => (
            <button type="button" class={`nav-item${nav.page === n.page ? ' active' : ''}`} aria-current={nav.page === n.page ? 'page' : undefined} onClick={() => choose(n.page)}>
              <Icon name={n.icon} />
              <span>{PAGE_LABEL[n.page]}</span>
              {n.page === 'Alerts' && open > 0 ? <span class="nav-count num" aria-label={`${open} open`}>{open}</span> : null}
              {n.page === 'Decoys' ? <span class="nav-count nav-count-muted num">{cfg.modules.length}</span> : null}
            </button>
          ))}
        </nav>
        <div class="sidebar-foot">
          <button type="button" class="nav-item" onClick={() => (setMenuOpen(false), app.openBugReport())}><Icon name="bug" /><span>Report a bug</span></button>
          <button type="button" class="nav-item" onClick={() => (setMenuOpen(false), app.openHelp())}><Icon name="help" /><span>Help &amp; test incident</span></button>
          <div class="user">
            <div class="user-avatar"><Icon name={app.local ? 'device' : 'lock'} /></div>
            <div class="user-text">
              <div class="user-name">{app.local ? 'This computer' : 'Remote administrator'}</div>
              <div class="user-sub">{app.local ? 'Local access · No sign-in' : 'Secure remote session'}</div>
            </div>
            {!app.local ? <SignOutButton /> : null}
          </div>
        </div>
      </aside>
      <div class="menu-scrim" onClick={() => setMenuOpen(false)} />
      <div class="main-col">
        <header class="topbar">
          <button type="button" class="icon-btn menu-open-btn" aria-label="Open navigation" aria-expanded={menuOpen} onClick={() => setMenuOpen(true)}><Icon name="menu" /></button>
          <div class="crumbs"><span class="crumb-app">Vellastone</span><span class="crumb-sep" aria-hidden="true">/</span><span class="crumb-page">{PAGE_LABEL[nav.page]}</span></div>
          {app.preview ? <span class="preview-label" title="Development build. Dashboard access is local.">Preview<span class="preview-detail"> · Development build. Dashboard access is local.</span></span> : null}
          <div class="topbar-right">
            <button type="button" class={`chip chip-${chip.tone}`} title={chip.detail} onClick={() => choose('Decoys')}>
              <span class="chip-dot" aria-hidden="true" />
              <span class="chip-label">{chip.label}</span>
              <span class="sr-only">{chip.detail}</span>
            </button>
            <button type="button" class="icon-btn" aria-label={theme === 'dark' ? 'Light theme' : 'Dark theme'} title={theme === 'dark' ? 'Light theme' : 'Dark theme'} onClick={toggleTheme}>
              <Icon name={theme === 'dark' ? 'sun' : 'moon'} />
            </button>
          </div>
        </header>
        <div class="notices">
          {refreshError ? (
            <Notice tone="bad" title="Connection interrupted" actions={<Button small icon="refresh" onClick={onRetry}>Retry</Button>}>{refreshError}</Notice>
          ) : null}
          {!guard.allowed ? <GuardNotice /> : null}
        </div>
        <main id="main" class="content" tabIndex={-1} key={`${nav.page}-${nav.visit ?? 0}`}>
          <PageBoundary
            actions={<>
              {nav.page !== 'Home' ? <Button small icon="home" onClick={() => choose('Home')}>Open Overview</Button> : null}
              <Button small icon="refresh" onClick={() => location.reload()}>Reload dashboard</Button>
            </>}
          >
            {page}
          </PageBoundary>
        </main>
        <footer class="footer">
          <span>Network <span class="mono">{guard.current?.name ? `${guard.current.name} · ${guard.current.cidr}` : cfg.bindAddress || '—'}</span></span>
          {app.local ? <Button kind="ghost" small icon="power" onClick={() => void app.closeDashboard()}>Close dashboard</Button> : null}
        </footer>
      </div>
    </div>
  );
}

function SignOutButton() {
  const app = useApp();
  return (
    <button
      type="button"
      class="icon-btn"
      aria-label="Sign out"
      title="Sign out"
      onClick={async () => {
        try {
          await call('/api/logout', { method: 'POST', body: {} });
        } catch {
          // The reload below shows the sign-in page either way.
        }
        sessionStorage.clear();
        location.reload();
        app.toast('Signed out');
      }}
    >
      <Icon name="logout" />
    </button>
  );
}

function GuardNotice() {
  const app = useApp();
  const status = app.status as Status;
  const guard = status.networkGuard;
  const paused = status.config.monitoringPaused;
  const [busy, setBusy] = useState(false);
  return (
    <Notice
      tone="warn"
      title={guard.title}
      actions={
        paused ? (
          <Button
            small
            kind="primary"
            icon="play"
            busy={busy}
            onClick={async () => {
              setBusy(true);
              try {
                await app.saveConfig({ ...status.config, monitoringPaused: false });
                app.toast('Monitoring resumed');
              } catch (err) {
                app.toast(errorText(err));
              } finally {
                setBusy(false);
              }
            }}
          >
            Resume monitoring
          </Button>
        ) : (
          <Button small icon="network" onClick={() => app.go({ page: 'Settings', section: 'General' })}>Review network</Button>
        )
      }
    >
      {guard.detail}
    </Notice>
  );
}
