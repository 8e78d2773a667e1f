// Every page of the UI at desktop and phone widths against the stand-in dashboard: a screenshot
// of each, no console errors or policy violations, nothing wider than the viewport.
// Usage: node test/pages.mjs <dist> <screenshot dir>
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { scenarios, startFake } from './fake-dashboard.mjs';
import { launch, layoutProblems, watchProblems } from './browser.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const out = resolve(process.argv[3] ?? 'test-output/pages');
const root = process.env.VS_SOURCE_DIR ?? resolve(import.meta.dirname, '..', '..');
mkdirSync(out, { recursive: true });

const WIDTHS = [
  { name: 'desktop', viewport: { width: 1366, height: 900 } },
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];

const nav = (label) => async (page) => {
  if (await page.locator('.menu-open-btn').isVisible()) await page.click('.menu-open-btn');
  await page.click(`.sidebar nav >> text=${label}`);
};

const STEPS = [
  { name: 'overview', go: nav('Overview'), ready: 'text=Recent activity' },
  { name: 'alerts', go: nav('Alerts'), ready: 'text=Alert threshold' },
  { name: 'incident', go: async (p) => { await nav('Alerts')(p); await p.click('text=Signed in to the SSH decoy and ran commands'); }, ready: 'text=ACTIVITY TIMELINE' },
  { name: 'explore', go: nav('Explore'), ready: '.device-card' },
  { name: 'explore-device', go: async (p) => { await nav('Explore')(p); await p.click('text=raspberrypi'); }, ready: 'text=Identity' },
  { name: 'explore-services', go: async (p) => { await nav('Explore')(p); await p.click('.tab >> text=Services'); }, ready: '.summary-figs' },
  { name: 'explore-scans', go: async (p) => { await nav('Explore')(p); await p.click('.tab >> text=Scans'); }, ready: 'text=Scan history' },
  { name: 'decoys', go: nav('Decoys'), ready: '.decoy-card' },
  { name: 'decoy-configure', go: async (p) => { await nav('Decoys')(p); await p.locator('.decoy-card', { hasText: 'Web devices' }).locator('text=Configure').click(); }, ready: '.dialog' },
  { name: 'decoy-http-rules', go: async (p) => { await nav('Decoys')(p); await p.locator('.decoy-card', { hasText: 'Web devices' }).locator('text=Configure').click(); await p.click('.tab >> text=HTTP rules'); }, ready: 'text=Response rules' },
  { name: 'decoy-updates', go: async (p) => { await nav('Decoys')(p); await p.click('.tab >> text=Updates'); }, ready: 'text=Available releases' },
  ...['Home network', 'Internet exposure', 'Notifications', 'Data & privacy', 'Data sharing', 'Remote access', 'Background services', 'App updates', 'Help & diagnostics', 'Advanced'].map((s) => ({
    name: 'settings-' + s.toLowerCase().replace(/[^a-z]+/g, '-'),
    go: async (p) => { await nav('Settings')(p); await p.click(`.settings-link >> text=${s}`); },
    ready: `.settings-title >> text=${s}`,
  })),
  { name: 'help', go: async (p) => { if (await p.locator('.menu-open-btn').isVisible()) await p.click('.menu-open-btn'); await p.click('text=Help & test incident'); }, ready: 'text=Explore a sample incident' },
  { name: 'bug-report', go: async (p) => { if (await p.locator('.menu-open-btn').isVisible()) await p.click('.menu-open-btn'); await p.click('.sidebar >> text=Report a bug'); }, ready: 'text=What went wrong?' },
];

const failures = [];
const browser = await launch();
try {
  for (const w of WIDTHS) {
    const fake = await startFake(dist, root, 0, {});
    fake.state.port = fake.port;
    const context = await browser.newContext({ viewport: w.viewport, isMobile: w.isMobile, hasTouch: w.hasTouch });
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(`http://localhost:${fake.port}/#launch=${fake.state.launch}`);
    await page.waitForSelector('.shell');
    if (page.url().includes('launch=')) failures.push(`${w.name}: the launch token stayed in the address bar`);
    // Keyboard: the first Tab reaches the skip link, which moves focus to the page.
    await page.keyboard.press('Tab');
    if (!(await page.evaluate(() => document.activeElement?.classList.contains('skip-link')))) failures.push(`${w.name}: the first Tab does not reach the skip link`);
    await page.keyboard.press('Enter');
    if (!(await page.evaluate(() => document.activeElement?.id === 'main'))) failures.push(`${w.name}: the skip link does not move focus to the page`);
    for (const s of STEPS) {
      try {
        await s.go(page);
        await page.waitForSelector(s.ready, { timeout: 8000 });
        await page.waitForTimeout(250);
        const file = `${out}/${s.name}-${w.name}.png`;
        await page.screenshot({ path: file, fullPage: !(await page.locator('.dialog').count()) });
        const layout = await layoutProblems(page);
        if (layout.length) failures.push(`${s.name} (${w.name}): ${layout.join('; ')}`);
      } catch (err) {
        failures.push(`${s.name} (${w.name}): ${err.message.split('\n')[0]}`);
        await page.screenshot({ path: `${out}/${s.name}-${w.name}-failed.png` }).catch(() => {});
      }
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      if (await page.locator('.dialog').count()) failures.push(`${s.name} (${w.name}): Escape leaves the dialog open`);
    }
    // The dark theme, on the pages with the most colour.
    await page.click('.topbar [aria-label="Dark theme"]');
    for (const s of STEPS.filter((x) => ['overview', 'alerts', 'incident', 'decoys'].includes(x.name))) {
      await s.go(page);
      await page.waitForSelector(s.ready, { timeout: 8000 });
      await page.waitForTimeout(200);
      await page.screenshot({ path: `${out}/${s.name}-dark-${w.name}.png`, fullPage: true });
    }
    await page.click('.topbar [aria-label="Light theme"]');
    // Long work as visible progress: a scan under way, then an application update offered and
    // downloading.
    const progress = [
      {
        name: 'explore-scan-running',
        set: () => fake.state.jobs.unshift({ ...fake.state.jobs[0], id: '5ca0'.repeat(6), state: 'running', phase: 'Scanning services', completed: 7300, finished: undefined, started: new Date().toISOString() }),
        go: async (p) => { await nav('Explore')(p); await p.click('.tab >> text=Scans'); },
        ready: '.scan-progress >> text=Scanning services',
        reset: () => Object.assign(fake.state.jobs[0], { state: 'completed', phase: 'Complete', completed: fake.state.jobs[0].total, finished: new Date().toISOString() }),
      },
      {
        name: 'first-scan-running',
        set: () => scenarios.firstScanRunning(fake.state),
        go: nav('Overview'),
        ready: '.first-scan:has-text("Discovering your devices") [role=progressbar][aria-valuenow="10"]',
      },
      {
        name: 'first-scan-done',
        set: () => scenarios.firstScanDone(fake.state),
        go: nav('Explore'),
        ready: '.first-scan:has-text("Your first network view is ready") >> text=9 devices answered, with 21 open ports',
        reset: () => (fake.state.onboarding.viewed = true),
      },
      {
        name: 'app-update-available',
        set: () => Object.assign(fake.state.appUpdate, { phase: 'available', available: { version: '0.2.0', build: 52, notes: ['Faster device discovery.', 'Clearer incident timelines.'], size: 48_500_000 } }),
        go: async () => {},
        ready: '.dialog >> text=Download and relaunch',
      },
      {
        name: 'app-update-downloading',
        set: () => Object.assign(fake.state.appUpdate, { phase: 'downloading', downloaded: 19_400_000, total: 48_500_000 }),
        go: async () => {},
        ready: '.dialog [role=progressbar][aria-valuenow="40"]',
        reset: () => Object.assign(fake.state.appUpdate, { phase: 'current', available: undefined, downloaded: 0, total: 0 }),
      },
    ];
    for (const s of progress) {
      try {
        s.set();
        await s.go(page);
        await page.waitForSelector(s.ready, { timeout: 8000 });
        await page.waitForTimeout(250);
        await page.screenshot({ path: `${out}/${s.name}-${w.name}.png`, fullPage: !(await page.locator('.dialog').count()) });
        const layout = await layoutProblems(page);
        if (layout.length) failures.push(`${s.name} (${w.name}): ${layout.join('; ')}`);
      } catch (err) {
        failures.push(`${s.name} (${w.name}): ${err.message.split('\n')[0]}`);
        await page.screenshot({ path: `${out}/${s.name}-${w.name}-failed.png` }).catch(() => {});
      }
      s.reset?.();
    }
    await page.keyboard.press('Escape');
    // A page that fails on a malformed reply says so in its place; the navigation goes on, and
    // the page comes back once its data does.
    try {
      const before = problems.length;
      fake.state.faults = { 'GET /api/v1/explore/inventory': { devices: null } };
      await nav('Explore')(page);
      await page.waitForSelector('.notice >> text=This page could not be shown', { timeout: 8000 });
      await page.screenshot({ path: `${out}/page-fault-${w.name}.png`, fullPage: true });
      await nav('Alerts')(page);
      await page.waitForSelector('text=Alert threshold', { timeout: 8000 });
      fake.state.faults = {};
      await nav('Explore')(page);
      await page.waitForSelector('.device-card', { timeout: 8000 });
      // The fault itself is logged, as it should be; only that one is expected here.
      const logged = problems.splice(before);
      const other = logged.filter((p) => !p.startsWith('console: A page failed to show:'));
      if (!logged.length) failures.push(`page fault (${w.name}): the fault was not logged`);
      problems.push(...other);
    } catch (err) {
      failures.push(`page fault (${w.name}): ${err.message.split('\n')[0]}`);
      await page.screenshot({ path: `${out}/page-fault-${w.name}-failed.png` }).catch(() => {});
      fake.state.faults = {};
    }
    // The setup wizard, each step.
    fake.state.config.onboarded = false;
    await page.reload();
    await page.waitForSelector('.wizard');
    for (let i = 1; i <= 8; i++) {
      await page.screenshot({ path: `${out}/wizard-${i}-${w.name}.png`, fullPage: true });
      const layout = await layoutProblems(page);
      if (layout.length) failures.push(`wizard step ${i} (${w.name}): ${layout.join('; ')}`);
      const next = page.locator('.wizard-foot button', { hasText: /^(Continue|Continue without port access)$/ }).last();
      if (i < 8) await next.click();
      await page.waitForTimeout(200);
    }
    failures.push(...problems.map((p) => `${w.name}: ${p}`));
    await context.close();
    fake.server.close();
  }
  // Sign-in page of a remote user, and the refusal of a tab opened without the launch page.
  for (const w of WIDTHS) {
    const fake = await startFake(dist, root, 0, { remote: true });
    const context = await browser.newContext({ viewport: w.viewport });
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(`http://localhost:${fake.port}/`);
    await page.waitForSelector('text=Remote sign-in');
    await page.screenshot({ path: `${out}/sign-in-${w.name}.png`, fullPage: true });
    failures.push(...problems.map((p) => `sign-in ${w.name}: ${p}`));
    await context.close();
    fake.server.close();
    const local = await startFake(dist, root, 0, {});
    const ctx2 = await browser.newContext({ viewport: w.viewport });
    const p2 = await ctx2.newPage();
    await p2.goto(`http://localhost:${local.port}/`);
    await p2.waitForSelector('text=Open the Vellastone app to connect');
    await p2.waitForSelector('.launch-page >> text=file:///home/owner/.config/Vellastone/dashboard-launch.html');
    await p2.screenshot({ path: `${out}/no-launch-${w.name}.png` });
    await ctx2.close();
    local.server.close();
  }
} finally {
  await browser.close();
}
// A refused session answers 403, which the browser reports on the console by itself; that one is
// the expected reply of the last check above, which has no problem watcher.
if (failures.length) {
  console.error(failures.join('\n'));
  console.log(`0 passed, ${failures.length} failed`);
  process.exit(1);
}
console.log(`pages: ${(STEPS.length + 18) * WIDTHS.length} screenshots in ${out}`);
