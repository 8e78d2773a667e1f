// The UI against the real dashboard and service, in Debian's chromium, walked as the owner walks
// it on a small home network (tests/web-ui/walk.cpp builds it and runs this script inside it): the
// dashboard opens its window on the launch page, setup finishes with the first scan, every page
// opens while the scan runs, the first-scan card counts what Explore lists, a LAN device's
// redis-cli touch arrives live as an alert, another window of the same browser leaves the first one
// signed in, a full disk's held events show on Overview, also in a window the launch page opens
// meanwhile, and are stored once space returns, Restart on a full disk says what it would lose,
// monitoring stops from Settings on a full disk and Overview says what the run lost after the next
// start, a notification channel is tested against an HTTPS stand-in on loopback,
// a remote password with a control character is refused, every page shows at desktop and phone
// widths, a service that refuses to start says why, the setup of an unprivileged account continues
// with the port helper it verified, the window of a dashboard that has ended says so, and nothing
// logs an error.
// Every JSON reply is recorded, and the page tests' stand-in dashboard is checked against them.
// Usage (through walk): node test/e2e.mjs <bin dir> <screenshot dir>
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, layoutProblems, watchProblems } from './browser.mjs';
import { scenarios, startFake } from './fake-dashboard.mjs';
import { addSample, compareShape, newShape, shapeToJSON } from './shapes.mjs';

const bin = resolve(process.argv[2] ?? 'build/bin');
const out = resolve(process.argv[3] ?? 'test-output/e2e');
const dist = resolve(process.env.VS_WEB_DIST ?? '../dist');
const root = process.env.VS_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));
const lan = {
  self: process.env.VS_LAN_SELF,
  hosts: (process.env.VS_LAN_HOSTS ?? '').split(',').filter(Boolean),
  device: process.env.VS_LAN_DEVICE,
  deviceNamespace: process.env.VS_LAN_DEVICE_NAMESPACE,
};
if (!lan.self || !lan.deviceNamespace) {
  console.error('e2e: run the walk through tests/web-ui/walk, which builds its home network');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'vs-web-e2e-'));
const data = join(work, 'data');
mkdirSync(data, { mode: 0o700 });
// The data folder on a small disk of its own, which the storage step fills (walk runs this
// script in a mount namespace of its own).
execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'tmpfs', data]);

let passed = 0;
const failures = [];
let current = null; // the page a failing check leaves a screenshot of
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failures.push(`${name}: ${err.message.split('\n')[0]}`);
    console.log(`FAIL ${name}: ${err.message}`);
    await current?.screenshot({ path: `${out}/failed-${failures.length}.png`, fullPage: true }).catch(() => {});
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A test certificate authority and a loopback receiver for the webhook channel.
function openssl(...args) {
  execFileSync('openssl', args, { cwd: work, stdio: 'pipe' });
}
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=Vellastone test CA', '-days', '1');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'hook.key', '-out', 'hook.csr', '-subj', '/CN=127.0.0.1');
writeFileSync(join(work, 'san.cnf'), 'subjectAltName=IP:127.0.0.1\n');
openssl('x509', '-req', '-in', 'hook.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'hook.pem', '-days', '1', '-extfile', 'san.cnf');
const received = [];
const hook = createServer({ key: readFileSync(join(work, 'hook.key')), cert: readFileSync(join(work, 'hook.pem')) }, (req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    received.push({ path: req.url, body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
});
await new Promise((r) => hook.listen(0, '127.0.0.1', r));
const hookUrl = `https://127.0.0.1:${hook.address().port}/hook`;

// The browser the dashboard opens is a stand-in that notes what it was asked to open; the walk's
// own chromium then opens exactly that.
const standIns = join(work, 'bin');
mkdirSync(standIns);
writeFileSync(join(standIns, 'chromium'), '#!/bin/sh\nprintf \'%s\\n\' "$@" > "$0.args"\n');
chmodSync(join(standIns, 'chromium'), 0o755);

// The dashboard, started as on a desktop; it starts the service from its own directory.
const env = {
  ...process.env,
  PATH: `${standIns}:${process.env.PATH}`,
  HOME: work,
  XDG_CONFIG_HOME: join(work, 'config'),
  XDG_RUNTIME_DIR: work,
  DISPLAY: ':99',
  VELLASTONE_DISABLE_UPDATE_CHECKS: '1',
  VELLASTONE_CA_FILE: join(work, 'ca.pem'),
};
delete env.SSH_CONNECTION;
delete env.VELLASTONE_DATA;
delete env.WAYLAND_DISPLAY;
const dashboardLog = [];
const startedAt = Date.now();
const dashboard = spawn(join(bin, 'vellastone-dashboard'), ['--data', data], { env, stdio: ['ignore', 'pipe', 'pipe'] });
dashboard.stdout.on('data', (c) => dashboardLog.push(String(c)));
dashboard.stderr.on('data', (c) => dashboardLog.push(String(c)));

function endpoint(dir = data) {
  const file = join(dir, 'dashboard-endpoint.json');
  if (!existsSync(file)) return null;
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}
// The service's own API, read beside the pages.
function service(path) {
  return JSON.parse(execFileSync('curl', ['-s', '-m', '5', '--unix-socket', join(data, 'service.sock'), `http://service/api/v1/${path}`], { encoding: 'utf8' }));
}

// Routes a newer page may ask of an older service: the service answers them 503 with this
// sentence, the dashboard 404 without a body.
const MISSING = /not available in this version of the service/;
const missingRoutes = new Set();

// Every JSON reply of the real dashboard and service, as shapes per route; ids in paths become
// "{id}". One address of each route is kept to ask the stand-in the same.
const ID_ROUTES = [
  /^(\/api\/v1\/incidents\/)[^/]+$/,
  /^(\/api\/v1\/explore\/inventory\/)[^/]+(\/alerts)?$/,
  /^(\/api\/v1\/explore\/jobs\/)[^/]+(\/cancel)?$/,
  /^(\/api\/v1\/notifications\/test\/)[^/]+$/,
  /^(\/api\/v1\/updates\/install\/)[^/]+$/,
];
function routeOf(pathname) {
  for (const re of ID_ROUTES) {
    const m = re.exec(pathname);
    if (m) return `${m[1]}{id}${m[2] ?? ''}`;
  }
  return pathname;
}
const realShapes = new Map();
const realAddress = new Map();
function record(page) {
  page.on('response', async (r) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith('/api/')) return;
    const method = r.request().method();
    const text = await r.text().catch(() => '');
    if ((r.status() === 503 && MISSING.test(text)) || (r.status() === 404 && text === '')) missingRoutes.add(`${r.status()} ${routeOf(url.pathname)}`);
    if (!(r.headers()['content-type'] ?? '').startsWith('application/json')) return;
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return;
    }
    const key = `${method} ${routeOf(url.pathname)}${r.ok() ? '' : ` ${r.status()}`}`;
    if (!realShapes.has(key)) realShapes.set(key, newShape());
    addSample(realShapes.get(key), body, key);
    if (!realAddress.has(key)) realAddress.set(key, url.pathname + url.search);
  });
}

// A fresh page that watches for problems and records replies.
const problems = [];
async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, ...options });
  const page = await context.newPage();
  const seen = watchProblems(page);
  record(page);
  return { context, page, seen };
}
async function nav(page, label) {
  if (await page.locator('.menu-open-btn').isVisible()) await page.click('.menu-open-btn');
  await page.click(`.sidebar nav >> text=${label}`);
}
// Devices the first scan has just found already show their MAC and when they were seen.
async function freshDevices(page) {
  const cards = page.locator('.device-card');
  await cards.first().waitFor({ timeout: 10000 });
  const shown = await cards.allInnerTexts();
  const unknown = shown.filter((t) => /No MAC yet|Seen Never/.test(t));
  expect(unknown.length === 0, `while the first scan runs Explore shows ${unknown.map((t) => t.replace(/\s+/g, ' ')).join(' | ')}`);
}

// Takes the data folder's disk to its last byte; the file returned gives the room back.
function fillDisk() {
  const filler = join(data, 'filler');
  const fd = openSync(filler, 'w', 0o600);
  for (const size of [1 << 20, 4096, 1]) {
    const chunk = Buffer.alloc(size, 120);
    try {
      for (;;) writeSync(fd, chunk);
    } catch {
      // The disk is full at this size.
    }
  }
  closeSync(fd);
  return filler;
}

// A LAN device touches the Redis decoy on a full disk until the service holds events for it: the
// rounds it took.
function touchUntilHeld() {
  let rounds = 0;
  // The database takes events while its log has room of its own; the touches go on until it has none.
  while (!(service('status').eventStorage.error && service('status').eventStorage.held > 0) && rounds++ < 100) {
    execFileSync('nsenter', [`--net=${lan.deviceNamespace}`, 'redis-cli', '-h', lan.self, '-p', '6379', '-r', '20', 'CONFIG', 'SET', 'dir', '/tmp'], { stdio: 'pipe', timeout: 10000 });
  }
  return rounds;
}

// The disk that holds the data folder fills up while a LAN device touches the Redis decoy:
// Overview says that its events are held in memory and what to do, a window opened from the
// launch page meanwhile signs in and says so too, and once space returns the notice goes and the
// held events are stored.
async function storageFault(page) {
  await nav(page, 'Overview');
  await page.waitForSelector('text=Recent activity');
  const before = service('status').stats.events;
  const filler = fillDisk();
  const notice = page.locator('.notice-bad', { hasText: 'Recorded activity is not being saved' });
  let fault;
  // The disk is freed whatever this step finds, so that the walk goes on.
  try {
    const rounds = touchUntilHeld();
    fault = service('status').eventStorage;
    expect(fault.error && fault.held > 0, `after ${rounds} rounds of touches the service reports ${JSON.stringify(fault)}`);
    await notice.waitFor({ timeout: 15000 });
    const said = await notice.innerText();
    const held = Number(/([\d,]+) events? (?:is|are) being held in memory/.exec(said)?.[1].replace(/,/g, ''));
    expect(held > 0, `the notice says: ${said}`);
    expect(said.includes('Free space on the disk that holds the Vellastone data folder'), `the notice says: ${said}`);
    expect(!said.includes(fault.error), `the notice shows the raw fault: ${said}`);
    console.log(`note the disk filled after ${rounds} rounds of touches; ${fault.held} events held`);
    await page.screenshot({ path: `${out}/overview-storage-fault-desktop.png` });
    const { context: ctx, page: opened, seen } = await newPage(browser);
    try {
      await opened.goto(launchPage);
      await opened.locator('.notice-bad', { hasText: 'Recorded activity is not being saved' }).waitFor({ timeout: 20000 });
      await opened.screenshot({ path: `${out}/overview-storage-fault-launch-desktop.png` });
    } finally {
      problems.push(...seen);
      await ctx.close();
    }
  } finally {
    rmSync(filler, { force: true });
  }
  await notice.waitFor({ state: 'detached', timeout: 20000 });
  const after = service('status');
  expect(!after.eventStorage.error && after.eventStorage.held === 0 && after.eventStorage.lost === 0, `once space returned the service reports ${JSON.stringify(after.eventStorage)}`);
  expect(after.stats.events >= before + fault.held, `${after.stats.events} events stored, ${before} before the fault and ${fault.held} held`);
}

// Settings on a full disk while the service holds events for it: Restart says how many it would
// lose before it goes ahead, and Cancel leaves the service alone; Stop monitoring closes its
// dialog and the window says monitoring is stopped and what the run lost. Once there is room
// again it starts from there, and Overview still says what was lost, and when.
async function stopOnFullDisk(page) {
  await nav(page, 'Settings');
  await page.click('.settings-link >> text=Background services');
  const filler = fillDisk();
  let held = 0;
  try {
    touchUntilHeld();
    const storage = service('status').eventStorage;
    expect(storage.held > 0, `the service holds no events: ${JSON.stringify(storage)}`);
    const started = service('status').started;
    await page.click('button:has-text("Restart")');
    const restart = page.locator('.dialog', { hasText: 'Restart monitoring?' });
    await restart.waitFor({ timeout: 10000 });
    const warned = await restart.innerText();
    held = Number(/([\d,]+) recorded events? will be lost/.exec(warned)?.[1].replace(/,/g, ''));
    expect(held >= storage.held, `the restart dialog says: ${warned}`);
    expect(warned.includes('because the disk is full, and restarting monitoring now throws'), `the restart dialog says: ${warned}`);
    await page.screenshot({ path: `${out}/restart-full-disk-desktop.png` });
    await restart.locator('button', { hasText: 'Cancel' }).click();
    expect(service('status').started === started, 'the cancelled restart restarted the service');

    await page.click('button:has-text("Stop monitoring")');
    const dialog = page.locator('.dialog', { hasText: 'Stop monitoring?' });
    await dialog.locator('button', { hasText: 'Stop service' }).click();
    await page.waitForSelector('h1:has-text("Monitoring is stopped")', { timeout: 20000 });
    expect(!(await dialog.count()), 'the dialog is still open');
    const said = await page.locator('.service-state').first().innerText();
    expect(said.includes('Stopped'), `the service is shown as ${said}`);
    expect(!(await page.locator('.form-error, .start-error').count()), `the window shows an error: ${await page.locator('.form-error, .start-error').allInnerTexts()}`);
    const lost = await page.locator('.notice-bad', { hasText: 'were lost' }).innerText();
    const counted = Number(/([\d,]+) recorded events? w(?:as|ere) lost/.exec(lost)?.[1].replace(/,/g, ''));
    expect(counted >= held && lost.includes('when monitoring was stopped'), `the stopped page says: ${lost}`);
    held = counted;
    await page.screenshot({ path: `${out}/stopped-full-disk-desktop.png`, fullPage: true });
  } finally {
    rmSync(filler, { force: true });
  }
  await page.click('.start-actions >> text=Start monitoring');
  await page.waitForSelector('.shell', { timeout: 60000 });
  await nav(page, 'Overview');
  const kept = page.locator('.notice-warn', { hasText: 'recorded events were lost' });
  await kept.waitFor({ timeout: 20000 });
  const text = await kept.innerText();
  expect(text.includes(`${held.toLocaleString('en-US')} recorded events were lost`) && text.includes('The monitoring run from'), `Overview after the next start says: ${text}`);
  await page.screenshot({ path: `${out}/overview-after-next-start-desktop.png` });
}

// The launch page opened again in another window of the same browser, as the second start's
// advice says: both windows stay signed in, also across a reload of the first.
async function twoWindows(page) {
  const second = await page.context().newPage();
  const seen = watchProblems(second);
  record(second);
  try {
    await second.goto(`${launchPage}#decoys`);
    await second.waitForSelector('.decoy-card', { timeout: 20000 });
    await nav(page, 'Alerts');
    await page.waitForSelector('text=Alert threshold', { timeout: 10000 });
    await page.reload();
    await page.waitForSelector('.shell', { timeout: 20000 });
    expect(!(await page.locator('text=Sign in to continue').count()), 'the first window was signed out');
    await nav(second, 'Overview');
    await second.waitForSelector('text=Recent activity', { timeout: 10000 });
    await page.screenshot({ path: `${out}/two-windows-first-desktop.png` });
    await second.screenshot({ path: `${out}/two-windows-second-desktop.png` });
  } finally {
    problems.push(...seen);
    await second.close();
  }
}

const VIEWS = [
  ['overview', 'Overview', 'text=Recent activity'],
  ['alerts', 'Alerts', 'text=Alert threshold'],
  ['explore', 'Explore', 'h1:has-text("Explore")'],
  ['decoys', 'Decoys', '.decoy-card'],
  ['settings', 'Settings', '.settings-title'],
];

// An unprivileged account's first setup with decoys on ports below 1024: an administrator starts
// the port helper with the policy the port step prints, the check verifies it, and setup goes on
// with port access, which the summary calls ready. Its own dashboard, service and data folder.
async function portStepWithReadyHelper(browser) {
  const account = ['--reuid=65534', '--regid=65534', '--clear-groups', '--'];
  try {
    execFileSync('setpriv', [...account, 'true'], { stdio: 'ignore' });
  } catch {
    console.log('note the port step with a ready helper needs root to run the dashboard as another account; not walked');
    return;
  }
  const home = mkdtempSync(join(tmpdir(), 'vs-web-port-'));
  chmodSync(home, 0o755);
  const own = join(home, 'account');
  const folder = join(own, 'data');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const d of [own, folder]) chownSync(d, 65534, 65534);
  const log = [];
  const other = spawn('setpriv', [...account, join(bin, 'vellastone-dashboard'), '--data', folder, '--no-browser'], {
    env: { ...env, HOME: own, XDG_CONFIG_HOME: join(own, 'config'), XDG_RUNTIME_DIR: own },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  other.stdout.on('data', (c) => log.push(String(c)));
  other.stderr.on('data', (c) => log.push(String(c)));
  let helper = null;
  const { context: ctx, page: p, seen } = await newPage(browser);
  current = p;
  try {
    await check('an unprivileged setup continues with the port helper it verified, and its summary says ready', async () => {
      await until('the second dashboard\'s endpoint', () => endpoint(folder), 20000);
      await p.goto(`file://${folder}/dashboard-launch.html`);
      await p.waitForSelector('.wizard', { timeout: 30000 });
      const next = () => p.locator('.wizard-foot button', { hasText: /^Continue$/ }).click();
      await next(); // Welcome
      await p.locator('.choice.selected').waitFor();
      await next();
      await next(); // saves the decoy choice, the recommended set with its standard ports
      await p.waitForSelector('text=STEP 4 OF 8');
      const commands = await p.locator('pre.commands').innerText();
      const policy = /<<'VELLASTONE_BINDING_POLICY'\n([\s\S]*?)\nVELLASTONE_BINDING_POLICY/.exec(commands)?.[1];
      expect(policy, `the port step prints no policy: ${commands}`);
      // As the printed commands do: a policy only root may change, and the helper started as root.
      const file = join(home, 'policy.json');
      writeFileSync(file, policy + '\n', { mode: 0o600 });
      helper = spawn(join(bin, 'vellastone-bind-helper'), ['--policy', file], { stdio: ['ignore', 'ignore', 'pipe'] });
      helper.stderr.on('data', (c) => log.push(String(c)));
      await until('the helper\'s socket', () => existsSync(JSON.parse(policy).socket), 10000);
      await p.click('button:has-text("Check port access")');
      await p.waitForSelector('text=Access verified. Standard port listeners have been retried.');
      await p.waitForSelector('text=Port access is ready. Monitoring starts when you finish setup.', { timeout: 10000 });
      expect(!(await p.locator('text=Continue without port access').count()), 'the step still offers to continue without port access');
      await p.screenshot({ path: `${out}/wizard-port-ready-desktop.png`, fullPage: true });
      await next();
      await p.waitForSelector('text=STEP 5 OF 8');
      await next();
      await next();
      await p.waitForSelector('text=STEP 7 OF 8');
      const said = await p.locator('.summary div', { hasText: 'Standard port access' }).locator('dd').innerText();
      expect(said === 'Ready', `the summary reads "${said}" for standard port access`);
      await p.screenshot({ path: `${out}/wizard-summary-port-ready-desktop.png`, fullPage: true });
    });
  } finally {
    problems.push(...seen.map((x) => `port step: ${x}`));
    await ctx.close();
    helper?.kill('SIGTERM');
    try {
      execFileSync('curl', ['-s', '-m', '5', '--unix-socket', join(folder, 'service.sock'), '-X', 'POST', 'http://service/api/v1/runtime/stop'], { stdio: 'ignore' });
    } catch {
      // Not running.
    }
    other.kill('SIGTERM');
    await new Promise((r) => (other.exitCode !== null ? r() : other.once('exit', r)));
    if (failures.length) console.log(log.join('').slice(-2000));
    rmSync(home, { recursive: true, force: true });
  }
}

// The dashboard ended in its terminal while its window is open: the window says it has closed,
// that monitoring goes on and how to open it again, and the terminal says when and why. It ends
// the walk's own dashboard, so it comes last.
async function endedWindow(browser) {
  const { context: ctx, page: p, seen } = await newPage(browser);
  current = p;
  await check('after Ctrl-C in its terminal the dashboard\'s window says it has closed and monitoring goes on', async () => {
    await p.goto(launchPage);
    await p.waitForSelector('.shell', { timeout: 20000 });
    const interrupted = Date.now();
    dashboard.kill('SIGINT');
    await p.waitForSelector('h1:has-text("Dashboard closed")', { timeout: 15000 });
    console.log(`note the window said the dashboard had closed ${((Date.now() - interrupted) / 1000).toFixed(2)} s after Ctrl-C`);
    const text = await p.locator('main').innerText();
    expect(text.includes('Monitoring continues in the background'), `the window says: ${text}`);
    expect(text.includes('To open it again, start Vellastone (vellastone-dashboard) on this computer'), `the window says: ${text}`);
    for (const gone of ['Reload dashboard', 'Restart', 'Stop monitoring', 'Close dashboard']) {
      expect(!(await p.locator(`button:has-text("${gone}")`).count()), `the window still offers ${gone}`);
    }
    await p.screenshot({ path: `${out}/ended-desktop.png`, fullPage: true });
    await new Promise((r) => (dashboard.exitCode !== null ? r() : dashboard.once('exit', r)));
    const said = dashboardLog.join('');
    expect(/Dashboard closed at \d\d:\d\d:\d\d: interrupted \(Ctrl-C\)\.\nMonitoring continues in the background\. To open the dashboard again, run: /.test(said), `the terminal says: ${said.slice(-400)}`);
    expect(service('status').build === 47, 'the service stopped with the dashboard');
  });
  // Each request the window made after the end was refused, which the browser logs by itself.
  problems.push(...seen.filter((x) => !/net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|INCOMPLETE_CHUNKED_ENCODING)/.test(x)));
  await ctx.close();
}

const browser = await launch();
let launchPage = '';
try {
  const ep = await until('the dashboard endpoint', () => endpoint(), 20000);
  const { context, page, seen } = await newPage(browser);
  current = page;
  let navigations = 0;
  page.on('framenavigated', (f) => f === page.mainFrame() && navigations++);

  await check('the dashboard opens its window on the launch page, which signs the browser in on the wizard', async () => {
    const asked = await until('the browser the dashboard starts', () => existsSync(join(standIns, 'chromium.args')) && readFileSync(join(standIns, 'chromium.args'), 'utf8'), 20000);
    const app = asked.split('\n').find((a) => a.startsWith('--app='));
    expect(app, `the browser was started with ${JSON.stringify(asked)}`);
    launchPage = app.slice('--app='.length);
    expect(launchPage === `file://${data}/dashboard-launch.html`, `the window opens ${launchPage}`);
    await page.goto(launchPage);
    await page.waitForSelector('.wizard', { timeout: 30000 });
    expect(page.url().startsWith(ep.url), `the window shows ${page.url()}`);
    expect(!page.url().includes('launch='), `address still holds the token: ${page.url()}`);
  });

  await check('setup finishes on the home network with the first scan on', async () => {
    await page.screenshot({ path: `${out}/wizard-desktop.png` });
    const next = () => page.locator('.wizard-foot button', { hasText: /^Continue$/ }).click();
    await next(); // Welcome
    const chosen = page.locator('.choice.selected');
    await chosen.waitFor();
    expect((await chosen.innerText()).includes(lan.self), `the wizard recommends ${await chosen.innerText()}`);
    await next();
    await page.click('text=Choose individual decoys');
    for (let on = page.locator('.wizard-decoys [role=switch][aria-checked=true]'); await on.count(); ) await on.first().click();
    await next(); // saves the decoy choice
    await page.waitForSelector('text=STEP 4 OF 8');
    await next();
    await page.waitForSelector('text=STEP 5 OF 8');
    await next();
    await next();
    await next();
    await page.waitForSelector('text=STEP 8 OF 8');
    expect((await page.getAttribute('[role=switch]', 'aria-checked')) === 'true', 'the first scan is off by default');
    await page.click('text=Finish & discover devices');
    await page.waitForSelector('.shell h1:has-text("Explore")', { timeout: 90000 });
  });

  await check('while the first scan runs every page opens and the card shows its progress', async () => {
    expect(service('onboarding').state === 'running', `the first scan is ${service('onboarding').state}`);
    const tour = Date.now();
    let moved = 0;
    for (const [name, label, ready] of VIEWS) {
      await nav(page, label);
      await page.waitForSelector(ready, { timeout: 10000 });
      if (name === 'overview' || name === 'explore') {
        const bar = page.locator('.first-scan:has-text("Discovering your devices") [role=progressbar]');
        await bar.waitFor({ timeout: 10000 });
        moved = Math.max(moved, await until('the first scan to show progress', async () => Number(await bar.getAttribute('aria-valuenow')), 10000));
        await page.screenshot({ path: `${out}/first-scan-${name}-desktop.png` });
        if (name === 'explore') await freshDevices(page);
      }
    }
    expect(moved > 0, 'the card showed no progress');
    const after = service('onboarding').state;
    expect(after === 'running', `the first scan was ${after} before every page had opened`);
    console.log(`note the pages opened in ${((Date.now() - tour) / 1000).toFixed(1)} s of the first scan`);
  });

  await check('after the first scan the card counts the devices and ports that Explore lists', async () => {
    await nav(page, 'Explore');
    const card = page.locator('.first-scan:has-text("Your first network view is ready")');
    await card.waitFor({ timeout: 120000 });
    const said = /(\d+) devices? answered, with (\d+) open ports?/.exec(await card.innerText());
    expect(said, `the card says: ${await card.innerText()}`);
    const [devices, ports] = [Number(said[1]), Number(said[2])];
    const job = service('onboarding').job.job;
    console.log(`note the first scan took ${((Date.parse(job.finished) - Date.parse(job.started)) / 1000).toFixed(1)} s and found ${devices} devices with ${ports} open ports`);
    let listed = [];
    // The inventory is asked every 2.5 s.
    const same = await until('the inventory to list what the card counts', async () => {
      listed = await page.locator('.device-card').allInnerTexts();
      const open = listed.reduce((n, t) => n + Number(/(\d+) open ports?/.exec(t)?.[1] ?? 0), 0);
      return listed.length === devices && open === ports;
    }, 10000).catch(() => false);
    expect(same, `the card counts ${devices} devices and ${ports} ports; Explore lists ${listed.length}: ${listed.map((t) => t.replace(/\s+/g, ' ')).join(' | ')}`);
    for (const ip of lan.hosts) expect(listed.some((t) => t.includes(ip)), `Explore does not list ${ip}`);
    await page.screenshot({ path: `${out}/first-scan-done-desktop.png`, fullPage: true });
  });

  await check('a decoy is enabled from the Decoys page', async () => {
    await nav(page, 'Decoys');
    const card = page.locator('.decoy-card', { hasText: 'Redis cache' });
    await card.locator('[role=switch]').click();
    await card.locator('.badge', { hasText: 'Listening' }).waitFor({ timeout: 30000 });
  });

  await check("a LAN device's redis-cli touch appears on the alerts page without a reload", async () => {
    await nav(page, 'Alerts');
    await page.waitForSelector('text=Alert threshold');
    const before = navigations;
    for (const args of [['CONFIG', 'SET', 'dir', '/tmp'], ['CONFIG', 'SET', 'dbfilename', 'backup.db']]) {
      execFileSync('nsenter', [`--net=${lan.deviceNamespace}`, 'redis-cli', '-h', lan.self, '-p', '6379', ...args], { stdio: 'pipe', timeout: 10000 });
    }
    await page.locator('.alert-row', { hasText: lan.device }).waitFor({ timeout: 20000 });
    console.log(`note the decoy alert showed ${((Date.now() - startedAt) / 1000).toFixed(1)} s after the dashboard started`);
    expect(navigations === before, 'the page was reloaded');
    await page.screenshot({ path: `${out}/alerts-live-desktop.png` });
  });

  await check('the incident opens with its events', async () => {
    await page.locator('.alert-row .row-link').first().click();
    await page.waitForSelector('text=ACTIVITY TIMELINE');
    const events = await page.locator('.tl-item').count();
    expect(events >= 1, 'no events on the timeline');
    expect(await page.locator('.incident-head h1').innerText(), 'no incident title');
    await page.screenshot({ path: `${out}/incident-desktop.png`, fullPage: true });
  });

  await check('the launch page with an incident target opens that incident; the address alone is refused and names the launch page', async () => {
    const id = /#incident\/([0-9a-f]{24})$/.exec(page.url())?.[1];
    expect(id, `the incident view's address is ${page.url()}`);
    const { context: ctx, page: p, seen: seen2 } = await newPage(browser);
    // A click on a desktop notification opens the launch page with the incident as its fragment.
    await p.goto(`${launchPage}#incident/${id}`);
    await p.waitForSelector('text=ACTIVITY TIMELINE', { timeout: 20000 });
    expect(p.url().endsWith(`/#incident/${id}`), `the address became ${p.url()}`);
    problems.push(...seen2);
    const bare = await ctx.newPage();
    record(bare);
    await bare.goto(ep.url);
    await bare.waitForSelector('text=Open the Vellastone app to connect', { timeout: 10000 });
    const hint = await bare.locator('.launch-page').innerText();
    expect(hint === launchPage, `the refusal names ${hint}`);
    expect(!(await bare.content()).includes(endpoint().bootstrap), 'the refusal shows the launch token');
    await ctx.close();
  });

  // Explore against the service's inventory: the device that touched the decoy, its alert, a scan
  // of it, and its port in the services view.
  await check('Explore: the touching device, its alert, a scan of it and its services', async () => {
    await nav(page, 'Explore');
    await page.locator('.device-card', { hasText: lan.device }).click();
    await page.waitForSelector('text=Identity');
    await page.locator('table tr', { hasText: 'TCP 22' }).waitFor({ timeout: 15000 });
    await page.screenshot({ path: `${out}/explore-device-desktop.png`, fullPage: true });
    for (const t of ['Alerts', 'IP history', 'Changes']) {
      await page.click(`.tab >> text=${t}`);
      await page.waitForTimeout(300);
      expect(!(await page.locator('.form-error, .notice-bad').count()), `the ${t} tab shows an error`);
    }
    await page.locator('.tab', { hasText: 'Alerts' }).click();
    await page.locator('table .row-link').first().waitFor({ timeout: 10000 });
    await page.click('text=Scan device');
    await page.waitForSelector('.tab.active >> text=Scans');
    await page.locator('.job', { hasText: lan.device }).locator('.badge', { hasText: 'Completed' }).first().waitFor({ timeout: 60000 });
    await page.click('.tab >> text=Services');
    await page.locator('table .row-link', { hasText: 'TCP 22' }).click();
    await page.locator('table tr', { hasText: lan.device }).waitFor({ timeout: 10000 });
    await page.click('.tab >> text=Discovery');
    await page.selectOption('select:near(:text("Discovery interval"))', { label: 'Every hour' });
    await page.waitForSelector('.toast >> text=Discovery settings saved');
  });

  await check('a notification channel is added, tested against the stand-in and masked after a reload', async () => {
    await nav(page, 'Settings');
    await page.click('.settings-link >> text=Notifications');
    await page.click('text=Add channel');
    await page.fill('.dialog >> label:has-text("Name") + input', 'Stand-in receiver');
    await page.fill('.dialog >> label:has-text("Address") + input', hookUrl);
    await page.click('.dialog-foot >> text=Add channel');
    await page.click('.save-bar >> text=Save changes');
    await page.waitForSelector('.toast >> text=Settings saved');
    const row = page.locator('.channel-list .channel', { hasText: 'Stand-in receiver' });
    await row.locator('text=Send test').click();
    await page.waitForSelector('.toast >> text=Test notification queued');
    const got = await until('the test notification at the stand-in', () => received.find((r) => r.path === '/hook'), 30000);
    const body = JSON.parse(got.body);
    expect(body.source === 'vellastone' && typeof body.text === 'string', `unexpected webhook body ${got.body}`);
    await page.locator('.history-list li', { hasText: 'Stand-in receiver' }).locator('.badge', { hasText: 'Delivered' }).waitFor({ timeout: 15000 });
    await page.reload();
    await page.waitForSelector('.shell', { timeout: 20000 });
    await nav(page, 'Settings');
    await page.click('.settings-link >> text=Notifications');
    const shown = await page.locator('.channel-list .channel', { hasText: 'Stand-in receiver' }).locator('.row-sub').innerText();
    expect(shown.trim() === 'Address saved · kept secret', `the channel shows ${shown}`);
    expect(!(await page.content()).includes(hookUrl), 'the secret URL is in the page');
  });

  await check('a remote password with a control character is refused with the service\'s reason', async () => {
    await page.click('.settings-link >> text=Remote access');
    await page.click('text=Create account');
    await page.fill('label:has-text("Username") + input', 'owner');
    await page.fill('label:has-text("Password") + input', 'correct horse\tbattery');
    const before = seen.length;
    await page.click('text=Save remote account');
    await page.waitForSelector('text=use a name and a password without control characters');
    // The browser logs the refusal as a failed load; that one is expected.
    const refused = seen.splice(before).filter((p) => !/status of 400 .*<[^>]*\/api\/remote-account>$/.test(p));
    seen.push(...refused);
    await page.fill('label:has-text("Password") + input', 'correct horse battery');
    await page.click('text=Save remote account');
    await page.waitForSelector('.toast >> text=Remote account saved');
  });

  await check('another window of the same browser opened from the launch page leaves the first one signed in', () => twoWindows(page));
  await check('a full disk holds the events, Overview says so, also in a window the launch page opens meanwhile, and they are stored once space returns', () => storageFault(page));
  await check('on a full disk Restart says what it would lose, Stop monitoring stops the service and says what the run lost, and Overview still says so after the next start', () => stopOnFullDisk(page));

  problems.push(...seen);
  await context.close();

  // Every page at both widths, each in a fresh session from the launch page.
  const widths = [
    { name: 'desktop', viewport: { width: 1366, height: 900 } },
    { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
  ];
  for (const w of widths) {
    await check(`every page at ${w.name} width`, async () => {
      const { context: ctx, page: p, seen: seen2 } = await newPage(browser, { viewport: w.viewport, isMobile: w.isMobile, hasTouch: w.hasTouch });
      current = p;
      await p.goto(launchPage);
      await p.waitForSelector('.shell', { timeout: 20000 });
      const layout = [];
      for (const [name, label, ready] of VIEWS) {
        await nav(p, label);
        await p.waitForSelector(ready, { timeout: 10000 });
        await p.waitForTimeout(400);
        await p.screenshot({ path: `${out}/${name}-${w.name}.png`, fullPage: true });
        layout.push(...(await layoutProblems(p)).map((l) => `${name}: ${l}`));
      }
      await nav(p, 'Explore');
      await p.locator('.device-card', { hasText: lan.device }).click();
      await p.locator('table tr', { hasText: 'TCP 22' }).waitFor({ timeout: 10000 });
      await p.screenshot({ path: `${out}/explore-device-${w.name}.png`, fullPage: true });
      layout.push(...(await layoutProblems(p)).map((l) => `explore device: ${l}`));
      await p.click('text=All devices');
      await p.click('.tab >> text=Services');
      await p.waitForSelector('.summary-figs');
      await p.screenshot({ path: `${out}/explore-services-${w.name}.png`, fullPage: true });
      layout.push(...(await layoutProblems(p)).map((l) => `explore services: ${l}`));
      await nav(p, 'Settings');
      for (const section of ['Internet exposure', 'Data sharing', 'Remote access', 'Background services', 'Help & diagnostics', 'Advanced']) {
        await p.click(`.settings-link >> text=${section}`);
        await p.waitForTimeout(400);
        await p.screenshot({ path: `${out}/settings-${section.toLowerCase().replace(/[^a-z]+/g, '-')}-${w.name}.png`, fullPage: true });
        layout.push(...(await layoutProblems(p)).map((l) => `settings ${section}: ${l}`));
      }
      problems.push(...seen2.map((s) => `${w.name}: ${s}`));
      await ctx.close();
      expect(layout.length === 0, layout.join('; '));
    });
  }
  // A second data folder that others may enter: its service refuses to start, and the recovery
  // screen, opened from that dashboard's own launch page, says why and what to do once the start
  // screen's grace has passed.
  await check('a service that refuses to start says why on the recovery screen', async () => {
    const shared = join(work, 'shared');
    mkdirSync(shared);
    chmodSync(shared, 0o755);
    rmSync(join(standIns, 'chromium.args'), { force: true });
    const other = spawn(join(bin, 'vellastone-dashboard'), ['--data', shared], { env, stdio: 'ignore' });
    try {
      const asked = await until('the browser the second dashboard starts', () => existsSync(join(standIns, 'chromium.args')) && readFileSync(join(standIns, 'chromium.args'), 'utf8'), 20000);
      const app = asked.split('\n').find((a) => a.startsWith('--app='));
      expect(app === `--app=file://${shared}/dashboard-launch.html`, `the browser was started with ${JSON.stringify(asked)}`);
      const { context: ctx, page: p, seen: seen2 } = await newPage(browser, { viewport: { width: 1366, height: 900 } });
      current = p;
      await p.goto(app.slice('--app='.length));
      const reason = p.locator('.service-state', { hasText: 'The service reported: local API directory must be private and owned by the current user.' });
      await reason.waitFor({ timeout: 60000 });
      const text = await reason.innerText();
      expect(text.includes('Monitoring could not start. Open Support to review the debug logs or report a bug.'), `the screen says ${text}`);
      expect(text.includes(`chmod 700 '${shared}'`), `the screen says ${text}`);
      await p.screenshot({ path: `${out}/recovery-refused-desktop.png`, fullPage: true });
      problems.push(...seen2.map((s) => `refused start: ${s}`));
      await ctx.close();
    } finally {
      other.kill('SIGTERM');
      await new Promise((r) => (other.exitCode !== null ? r() : other.once('exit', r)));
    }
  });
  await portStepWithReadyHelper(browser);
  await endedWindow(browser);
} finally {
  await browser.close();
  // The service the dashboard started outlives it: stop it through its own API first.
  try {
    execFileSync('curl', ['-s', '-m', '5', '--unix-socket', join(data, 'service.sock'), '-X', 'POST', 'http://service/api/v1/runtime/stop'], { stdio: 'ignore' });
  } catch {
    // Not running.
  }
  dashboard.kill('SIGTERM');
  await new Promise((r) => (dashboard.exitCode !== null ? r() : dashboard.once('exit', r)));
  await until('the service to stop', () => !existsSync(join(data, 'service.sock')), 10000).catch(() => undefined);
  hook.close();
}

// Members of the real replies that this walk does not bring about, which the stand-in shows so
// that the pages can be looked at with them.
const UNSEEN = {
  // Port-open findings, which the first scan never records and the later scans of this walk do
  // not find.
  'GET /api/v1/incidents[].origin': true,
  'GET /api/v1/incidents[].exposedServices': true,
  // Captured secrets: the walk's decoy touch gives no password.
  'GET /api/v1/incidents/{id}.events[].secrets': true,
  // This computer scanned with its own decoys.
  'GET /api/v1/explore/inventory.devices[].services[].localDecoy': true,
  // The maker of a device with a universal MAC, which the one device the walk opens lacks.
  'GET /api/v1/explore/inventory/{id}.device.vendor': true,
};

await check('the page tests\' stand-in dashboard answers in the shapes of the real one', async () => {
  writeFileSync(join(out, 'real-shapes.json'), JSON.stringify(Object.fromEntries([...realShapes].map(([k, s]) => [k, shapeToJSON(s)])), null, 1));
  const fake = await startFake(dist, root, 0, {});
  fake.state.port = fake.port;
  const ids = { '/api/v1/incidents/': fake.state.incidents[0].id, '/api/v1/explore/inventory/': fake.state.devices[0].id, '/api/v1/explore/jobs/': fake.state.jobs[0].id };
  const ask = async (address, headers = {}) => {
    const r = await fetch(`http://127.0.0.1:${fake.port}${address}`, { headers });
    return { status: r.status, body: await r.json().catch(() => undefined) };
  };
  const found = [];
  const judge = async (key, address, headers) => {
    const r = await ask(address, headers);
    if (r.body === undefined) found.push(`${key}: the stand-in answers ${r.status} without JSON`);
    else found.push(...compareShape(realShapes.get(key), r.body, key, UNSEEN));
  };
  if (realShapes.has('GET /api/session 403')) await judge('GET /api/session 403', '/api/session');
  await ask('/api/session', { 'X-Vellastone-Launch': fake.state.launch });
  for (const [key, address] of realAddress) {
    if (!key.startsWith('GET ') || /\s\d{3}$/.test(key)) continue;
    const asked = address.replace(/^(\/api\/v1\/(?:incidents|explore\/inventory|explore\/jobs)\/)[^/?]+/, (_, prefix) => prefix + ids[prefix]);
    await judge(key, asked);
  }
  // The first scan as the page tests show it, running and finished.
  for (const scenario of Object.values(scenarios)) {
    scenario(fake.state);
    await judge('GET /api/v1/onboarding', '/api/v1/onboarding');
  }
  fake.server.close();
  expect(found.length === 0, [...new Set(found)].join('; '));
});

// Console errors: the dashboard and the service are one build here, so a route either of them
// calls missing is a fault like any other error, and so is every policy violation.
await check('no console errors and no content-security-policy violations', async () => {
  expect(problems.length === 0, [...new Set(problems)].join('; '));
});
await check('every route the pages ask for is offered', async () => {
  expect(missingRoutes.size === 0, `missing: ${[...missingRoutes].sort().join(', ')}`);
});
if (failures.length) console.log(dashboardLog.join('').slice(-4000));
execFileSync('umount', ['-l', data]);
rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
