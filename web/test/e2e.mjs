// The UI against the real dashboard and service, in Debian's chromium: setup through the launch
// page, a decoy enabled and touched by redis-cli with the alert arriving live, a notification
// channel tested against an HTTPS stand-in on loopback, the remote account's refusal of a
// control character, every page at desktop and phone widths without console errors, policy
// violations or overflowing layout, and the recovery screen of a service that refuses to start.
// Usage (inside a private network namespace): node test/e2e.mjs <bin dir> <screenshot dir>
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launch, layoutProblems, watchProblems } from './browser.mjs';

const bin = resolve(process.argv[2] ?? 'build/bin');
const out = resolve(process.argv[3] ?? 'test-output/e2e');
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'vs-web-e2e-'));
const data = join(work, 'data');
mkdirSync(data, { mode: 0o700 });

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

// The dashboard, which starts the service from its own directory.
const env = {
  ...process.env,
  HOME: work,
  XDG_CONFIG_HOME: join(work, 'config'),
  XDG_RUNTIME_DIR: work,
  DISPLAY: ':99',
  VELLASTONE_DISABLE_UPDATE_CHECKS: '1',
  VELLASTONE_CA_FILE: join(work, 'ca.pem'),
};
delete env.SSH_CONNECTION;
delete env.VELLASTONE_DATA;
const dashboardLog = [];
const dashboard = spawn(join(bin, 'vellastone-dashboard'), ['--data', data, '--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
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

// Routes this build does not offer yet: the service answers them 503 with this sentence, the
// dashboard 404 without a body. The browser logs their replies as failed loads, which the console
// check reports apart; the UI asks each of them once per page load.
const MISSING = /not available in this version of the service/;
const missingRoutes = new Set();
function noteMissing(page) {
  page.on('response', async (r) => {
    const path = new URL(r.url()).pathname.replace(/[0-9a-f]{24}/g, '{id}');
    if (!path.startsWith('/api/')) return;
    const text = await r.text().catch(() => '');
    if ((r.status() === 503 && MISSING.test(text)) || (r.status() === 404 && text === '')) missingRoutes.add(`${r.status()} ${path}`);
  });
}
const missingLoad = /Failed to load resource: the server responded with a status of (404|503)/;

const browser = await launch();
const problems = [];
try {
  const ep = await until('the dashboard endpoint', () => endpoint(), 20000);
  const base = ep.url.replace(/\/$/, '');
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  current = page;
  const seen = watchProblems(page);
  noteMissing(page);
  let navigations = 0;
  page.on('framenavigated', (f) => f === page.mainFrame() && navigations++);

  await check('the launch page opens a session and removes the token from the address bar', async () => {
    await page.goto(`${base}/#launch=${ep.bootstrap}`);
    await page.waitForSelector('.wizard', { timeout: 30000 });
    expect(!page.url().includes('launch='), `address still holds the token: ${page.url()}`);
  });

  await check('the setup wizard completes', async () => {
    await page.screenshot({ path: `${out}/wizard-desktop.png` });
    const next = () => page.locator('.wizard-foot button', { hasText: /^Continue$/ }).click();
    await next(); // Welcome
    await page.waitForSelector('.choice.selected'); // the recommended loopback network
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
    await page.click('[role=switch]'); // no first scan
    await page.click('text=Finish setup');
    await page.waitForSelector('.shell', { timeout: 90000 });
  });

  await check('a decoy is enabled from the Decoys page', async () => {
    await page.click('.sidebar nav >> text=Decoys');
    const card = page.locator('.decoy-card', { hasText: 'Redis cache' });
    await card.locator('[role=switch]').click();
    await card.locator('.badge', { hasText: 'Listening' }).waitFor({ timeout: 30000 });
  });

  await check('a redis-cli touch appears on the alerts page without a reload', async () => {
    await page.click('.sidebar nav >> text=Alerts');
    await page.waitForSelector('text=Alert threshold');
    const before = navigations;
    execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', '6379', 'CONFIG', 'SET', 'dir', '/tmp'], { stdio: 'pipe', timeout: 10000 });
    execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', '6379', 'CONFIG', 'SET', 'dbfilename', 'backup.db'], { stdio: 'pipe', timeout: 10000 });
    await page.waitForSelector('.alert-row', { timeout: 20000 });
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

  await check('a launch link with an incident target opens that incident; a tab without the launch page is refused', async () => {
    const id = /#incident\/([0-9a-f]{24})$/.exec(page.url())?.[1];
    expect(id, `the incident view's address is ${page.url()}`);
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 900 } });
    const p = await ctx.newPage();
    const seen2 = watchProblems(p);
    noteMissing(p);
    await p.goto(`${base}/#launch=${endpoint().bootstrap}&target=incident/${id}`);
    await p.waitForSelector('text=ACTIVITY TIMELINE', { timeout: 20000 });
    expect(p.url().endsWith(`/#incident/${id}`), `the address became ${p.url()}`);
    problems.push(...seen2);
    const bare = await ctx.newPage();
    await bare.goto(`${base}/`);
    await bare.waitForSelector('text=Open the Vellastone app to connect', { timeout: 10000 });
    await ctx.close();
  });

  // Explore against the service's inventory: the address that touched the decoy is a device; a
  // scan of it finds the decoy's port, which its device page and the services view then show. A
  // service without these routes must say so plainly instead.
  let exploreOffered = false;
  await check('Explore: the touching address is a device, a scan of it finds the decoy port', async () => {
    await page.click('.sidebar nav >> text=Explore');
    await page.locator('.tabs, .empty:has-text("Explore is unavailable")').first().waitFor({ timeout: 15000 });
    if (await page.locator('.empty:has-text("Explore is unavailable")').count()) {
      const text = await page.locator('.empty').innerText();
      expect(/not available in this version/.test(text), `the unavailable page says: ${text}`);
      console.log('note Explore: this service build offers no explore routes; the page says so');
      return;
    }
    exploreOffered = true;
    const card = page.locator('.device-card', { hasText: '127.0.0.1' });
    await card.waitFor({ timeout: 15000 });
    await card.click();
    await page.waitForSelector('text=Identity');
    await page.click('text=Scan device');
    await page.waitForSelector('.tab.active >> text=Scans');
    await page.locator('.job', { hasText: '127.0.0.1' }).locator('.badge', { hasText: 'Completed' }).first().waitFor({ timeout: 60000 });
    await page.click('.tab >> text=Devices');
    await page.locator('.device-card', { hasText: '127.0.0.1' }).click();
    await page.locator('table tr', { hasText: 'TCP 6379' }).waitFor({ timeout: 15000 });
    await page.screenshot({ path: `${out}/explore-device-desktop.png`, fullPage: true });
    for (const t of ['Alerts', 'IP history', 'Changes']) {
      await page.click(`.tab >> text=${t}`);
      await page.waitForTimeout(300);
      expect(!(await page.locator('.form-error, .notice-bad').count()), `the ${t} tab shows an error`);
    }
    await page.locator('.tab', { hasText: 'Alerts' }).click();
    await page.locator('table .row-link').first().waitFor({ timeout: 10000 });
    await page.click('text=All devices');
    await page.click('.tab >> text=Services');
    await page.locator('table .row-link', { hasText: 'TCP 6379' }).click();
    await page.locator('table tr', { hasText: '127.0.0.1' }).waitFor({ timeout: 10000 });
    await page.click('.tab >> text=Discovery');
    await page.selectOption('select:near(:text("Discovery interval"))', { label: 'Every hour' });
    await page.waitForSelector('.toast >> text=Discovery settings saved');
  });

  await check('a notification channel is added, tested against the stand-in and masked after a reload', async () => {
    await page.click('.sidebar nav >> text=Settings');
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
    await page.click('.sidebar nav >> text=Settings');
    await page.click('.settings-link >> text=Notifications');
    const shown = await page.locator('.channel-list .channel', { hasText: 'Stand-in receiver' }).locator('.row-sub').innerText();
    expect(shown.trim() === '********', `the channel shows ${shown}`);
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

  problems.push(...seen);
  await context.close();

  // Every page at both widths, in a fresh session each.
  const widths = [
    { name: 'desktop', viewport: { width: 1366, height: 900 } },
    { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
  ];
  const views = [
    ['overview', 'Overview', 'text=Recent activity'],
    ['alerts', 'Alerts', 'text=Alert threshold'],
    ['explore', 'Explore', 'h1:has-text("Explore")'],
    ['decoys', 'Decoys', '.decoy-card'],
    ['settings', 'Settings', '.settings-title'],
  ];
  for (const w of widths) {
    await check(`every page at ${w.name} width`, async () => {
      const ep2 = endpoint();
      const ctx = await browser.newContext({ viewport: w.viewport, isMobile: w.isMobile, hasTouch: w.hasTouch });
      const p = await ctx.newPage();
      current = p;
      const seen2 = watchProblems(p);
      noteMissing(p);
      await p.goto(`${base}/#launch=${ep2.bootstrap}`);
      await p.waitForSelector('.shell', { timeout: 20000 });
      const layout = [];
      for (const [name, label, ready] of views) {
        if (await p.locator('.menu-open-btn').isVisible()) await p.click('.menu-open-btn');
        await p.click(`.sidebar nav >> text=${label}`);
        await p.waitForSelector(ready, { timeout: 10000 });
        await p.waitForTimeout(400);
        await p.screenshot({ path: `${out}/${name}-${w.name}.png`, fullPage: true });
        layout.push(...(await layoutProblems(p)).map((l) => `${name}: ${l}`));
      }
      if (exploreOffered) {
        if (await p.locator('.menu-open-btn').isVisible()) await p.click('.menu-open-btn');
        await p.click('.sidebar nav >> text=Explore');
        await p.locator('.device-card', { hasText: '127.0.0.1' }).click();
        await p.locator('table tr', { hasText: 'TCP 6379' }).waitFor({ timeout: 10000 });
        await p.screenshot({ path: `${out}/explore-device-${w.name}.png`, fullPage: true });
        layout.push(...(await layoutProblems(p)).map((l) => `explore device: ${l}`));
        await p.click('text=All devices');
        await p.click('.tab >> text=Services');
        await p.waitForSelector('.summary-figs');
        await p.screenshot({ path: `${out}/explore-services-${w.name}.png`, fullPage: true });
        layout.push(...(await layoutProblems(p)).map((l) => `explore services: ${l}`));
        if (await p.locator('.menu-open-btn').isVisible()) await p.click('.menu-open-btn');
        await p.click('.sidebar nav >> text=Settings');
      }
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
  // screen says why and what to do, once the start screen's grace has passed.
  await check('a service that refuses to start says why on the recovery screen', async () => {
    const shared = join(work, 'shared');
    mkdirSync(shared);
    chmodSync(shared, 0o755);
    const other = spawn(join(bin, 'vellastone-dashboard'), ['--data', shared, '--no-browser'], { env, stdio: 'ignore' });
    try {
      const ep2 = await until('the second dashboard endpoint', () => endpoint(shared), 20000);
      const ctx = await browser.newContext({ viewport: { width: 1366, height: 900 } });
      const p = await ctx.newPage();
      current = p;
      const seen2 = watchProblems(p);
      await p.goto(`${ep2.url.replace(/\/$/, '')}/#launch=${ep2.bootstrap}`);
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

// Console errors: failed loads of routes this build does not offer yet are listed apart (each is a
// 404 or 503 whose reply was recognised above); every other error, and every policy violation,
// fails.
const missingPaths = new Set([...missingRoutes].map((r) => r.split(' ')[1]));
const excused = (p) => {
  const url = /<([^>]+)>$/.exec(p)?.[1];
  return missingLoad.test(p) && !!url && missingPaths.has(new URL(url).pathname.replace(/[0-9a-f]{24}/g, '{id}'));
};
const unexpected = problems.filter((p) => !excused(p));
await check('no console errors and no content-security-policy violations', async () => {
  expect(unexpected.length === 0, [...new Set(unexpected)].join('; '));
});
if (missingRoutes.size) console.log(`routes this build does not offer yet, asked once per page load: ${[...missingRoutes].sort().join(', ')}`);
if (failures.length) console.log(dashboardLog.join('').slice(-4000));
rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
