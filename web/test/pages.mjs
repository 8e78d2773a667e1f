// Every page of the UI at desktop and phone widths against the stand-in dashboard: a screenshot
// of each, no console errors or policy violations, nothing wider than the viewport.
// Usage: node test/pages.mjs <dist> <screenshot dir>
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { broadcast, scenarios, startFake } from './fake-dashboard.mjs';
import { launch, layoutProblems, watchProblems } from './browser.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const out = resolve(process.argv[3] ?? 'test-output/pages');
const root = process.env.VS_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));
mkdirSync(out, { recursive: true });

const WIDTHS = [
  { name: 'desktop', viewport: { width: 1440, height: 900 } },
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

async function reload(page, screen = '.shell, .wizard') {
  await page.reload();
  await page.waitForSelector(screen);
}

// Texts a state must show, or must not.
async function texts(page, { shows = [], hides = [] }) {
  const out = [];
  const at = (t) => page.locator(t.includes('>>') ? t : `text=${t}`);
  for (const t of shows) if (!(await at(t).count())) out.push(`"${t}" is missing`);
  for (const t of hides) if (await at(t).count()) out.push(`"${t}" is shown`);
  return out;
}

// Boxes of one list that overlap each other.
async function overlaps(page, selector) {
  return page.evaluate((sel) => {
    const boxes = [...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect()).filter((r) => r.width && r.height);
    for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) return [`${sel} boxes ${i} and ${j} overlap`];
    }
    return [];
  }, selector);
}

const LONG = (n, unit = 'x') => unit.repeat(Math.ceil(n / unit.length)).slice(0, n);

const KEPT = 'was kept as an earlier release stored it, but new ones must follow this rule: ';
const RUN_LOSS = { lost: 5026, held: 4096, started: '2026-12-19T08:12:48Z', ended: '2026-12-19T11:40:02Z', action: 'stop' };

function ownerStates(st) {
  const restarts = () => st.runtimeActions.filter((a) => a === 'restart').length;
  const swap = (key, value) => {
    const old = st[key];
    st[key] = value;
    return () => (st[key] = old);
  };
  const settings = (section) => async (p) => { await nav('Settings')(p); await p.click(`.settings-link >> text=${section}`); };
  return [
    {
      // The first touch of a decoy is a low incident, under the default threshold.
      name: 'alerts-below-threshold',
      set: () => swap('incidents', [{ ...st.incidents[1], id: 'aa'.repeat(12), severity: 'low', status: 'new', summary: 'Sent PING to the Redis decoy', count: 1 }]),
      go: nav('Alerts'),
      ready: '.empty >> text=1 incident below the Moderate threshold is hidden',
      check: (p) => texts(p, { shows: ['Choose Low or Info under Alert threshold to see it.'], hides: ['Your decoys have not been touched'] }),
    },
    {
      name: 'alerts-none',
      set: () => swap('incidents', []),
      go: nav('Alerts'),
      ready: 'text=Your decoys have not been touched',
    },
    {
      // Every decoy with a port below 1024 refused: one sentence per cause, the helper's
      // instructions, no button that cannot work here, and the raw errors one click away.
      name: 'decoys-unprivileged',
      set: () => {
        const saved = structuredClone(st.config.modules);
        scenarios.unprivileged(st);
        return () => (st.config.modules = saved);
      },
      go: nav('Decoys'),
      ready: 'text=Check port access',
      expectConsole: /409 \(Conflict\) <[^>]*\/api\/v1\/binding\/retry>/,
      check: async (p) => {
        const out = await texts(p, { shows: ['Port helper setup', 'Partial coverage'], hides: ['Enable standard ports', 'Automatic administrator setup'] });
        if (await p.locator('.notice >> text=bind: permission denied').first().isVisible()) out.push('the raw errors show before Show details');
        const h = await p.locator('.notice-warn').first().evaluate((e) => e.getBoundingClientRect().height);
        if (h > 400) out.push(`the attention notice is ${Math.round(h)}px high`);
        if (!(await p.locator('text=/Ports: 21, 22, 25, 80, 123, /').count())) out.push('the helper ports are not in number order');
        out.push(...(await overlaps(p, '.decoy-card')), ...(await overlaps(p, '.decoy-card .decoy-head > *')));
        for (const list of await p.locator('.decoy-card .endpoint-list').allTextContents()) {
          const nums = [...list.matchAll(/(\d+)\/(tcp|udp|tls|ssh)/g)].map((x) => Number(x[1]));
          if (nums.some((n, k) => k > 0 && n < nums[k - 1])) out.push(`a decoy card lists its ports out of order: ${nums.join(', ')}`);
        }
        await p.click('.attention-detail summary');
        if (!(await p.locator('.attention-detail >> text=bind: permission denied').first().isVisible())) out.push('Show details does not show the raw errors');
        await p.click('button:has-text("Check port access")');
        await p.waitForSelector('text=The helper is not ready yet.');
        return out;
      },
    },
    {
      name: 'overview-unprivileged',
      set: () => {
        const saved = structuredClone(st.config.modules);
        scenarios.unprivileged(st);
        return () => (st.config.modules = saved);
      },
      go: nav('Overview'),
      ready: '.topbar >> text=Partial coverage',
      check: async (p) => {
        const out = await texts(p, { shows: ['Partial coverage'], hides: ['.topbar >> text=Error'] });
        // The closed menu of a narrow screen leaves no shadow along the left edge.
        if (p.viewportSize().width < 1100 && (await p.locator('.sidebar').evaluate((e) => getComputedStyle(e).visibility)) !== 'hidden') out.push('the closed sidebar is still drawn');
        return out;
      },
    },
    {
      // A full disk: Overview says what is held and what to do, Settings counts what was lost.
      name: 'overview-storage-fault',
      set: () => swap('eventStorage', { error: 'store events: database or disk is full', held: 1050, lost: 12, logHeld: false }),
      go: nav('Overview'),
      ready: '.notice-bad >> text=Recorded activity is not being saved',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['1,050 events are being held in memory', '12 events could not be saved', 'Free space on the disk that holds the Vellastone data folder'], hides: ['database or disk is full'] });
        out.push(...(await snap('notice')));
        await settings('Advanced')(p);
        out.push(...(await texts(p, { shows: ['0 · 12 events could not be saved'] })));
        return out;
      },
    },
    {
      // Space returned after events were lost: the loss stays on Overview for the rest of the
      // service's run, and the fault's notice goes.
      name: 'overview-storage-lost',
      set: () => swap('eventStorage', { error: '', held: 0, lost: 314, logHeld: false }),
      go: nav('Overview'),
      ready: '.notice-warn >> text=Some recorded activity was not saved',
      check: (p) => texts(p, { shows: ['314 events could not be saved since monitoring started on', 'New activity is being saved again.'], hides: ['Recorded activity is not being saved', 'Free space on the disk'] }),
    },
    {
      // Every held event went in but the write-ahead log cannot be cut back yet: nothing is held,
      // nothing was lost, and the notice says neither a count of none nor a loss.
      name: 'overview-storage-fault-log',
      set: () => swap('eventStorage', { error: 'cut back the write-ahead log: database or disk is full', held: 0, lost: 0, logHeld: false }),
      go: nav('Overview'),
      ready: '.notice-bad >> text=Recorded activity is not being saved',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['new activity is held in memory until it can', 'saving resumes as soon as there is room'], hides: ['0 events', 'could not be saved', 'the held events are saved', 'cut back the write-ahead log'] });
        out.push(...(await snap('notice')));
        return out;
      },
    },
    {
      // Another program reads the database and holds its log: the events wait for it, and the
      // notice says so, not that the disk is full nor that saving resumed.
      name: 'overview-storage-reader',
      set: () => swap('eventStorage', { error: 'cut back the write-ahead log: held by another program', held: 3016, lost: 106, logHeld: true }),
      go: nav('Overview'),
      ready: '.notice-warn >> text=Recorded activity is waiting to be saved',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['Another program, such as a backup, is reading the Vellastone database, so 3,016 events are being held in memory until it finishes.', 'They are saved shortly even if it does not.', '106 events could not be saved earlier.'], hides: ['Recorded activity is not being saved', 'Free space on the disk', 'New activity is being saved again', 'held by another program'] });
        out.push(...(await snap('notice')));
        return out;
      },
    },
    {
      // A device that only the neighbour table knows: it has not answered yet, but it was seen.
      name: 'explore-neighbour-only',
      set: () => {
        const now = new Date().toISOString();
        st.devices.push({ ...structuredClone(st.devices[2]), id: 'inv9', ip: '192.168.1.77', mac: 'b8:27:eb:09:09:09', name: 'garden-sensor', lastSeen: '0001-01-01T00:00:00.000000000Z', lastObserved: now, lastChecked: '0001-01-01T00:00:00.000000000Z', sources: ['neighbor-cache'], services: [], serviceCount: 0, openPortCount: 0, risk: undefined });
        return () => st.devices.pop();
      },
      go: nav('Explore'),
      ready: '.device-card >> text=garden-sensor',
      check: (p) => texts(p, { shows: ['.device-card:has-text("garden-sensor") >> text=Seen just now'], hides: ['.device-card:has-text("garden-sensor") >> text=Seen Never'] }),
    },
    {
      // What an earlier release stored and the rules on new input refuse now: the decoy runs and
      // says what to change, and so does the channel, each where the owner changes it.
      name: 'stored-values-kept',
      set: () => {
        const ssh = st.config.modules.find((m) => m.id === 'ssh');
        const ch = st.config.notifications[1];
        const old = { ssh: structuredClone(ssh), ch: structuredClone(ch) };
        ssh.persona = { ...ssh.persona, hostname: `nas.${LONG(64)}.local` };
        ssh.detail = `Secure shell: the host name ${KEPT}use a host name of up to 253 characters, with up to 63 between dots. Change it in Configure, under Device identity`;
        ssh.kept = { hostname: 'Kept as an earlier release stored it. New values must follow this rule: use a host name of up to 253 characters, with up to 63 between dots.' };
        ch.name = 'Home\tautomation';
        ch.detail = `The channel name ${KEPT}notification channel names are limited to 100 characters on one line. Change it in this channel's settings`;
        return () => (Object.assign(ssh, old.ssh), delete ssh.kept, Object.assign(ch, old.ch), delete ch.detail);
      },
      go: nav('Decoys'),
      ready: '.decoy-card',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['.decoy-card:has-text("Secure shell") >> text=Secure shell: the host name was kept as an earlier release stored it', '.decoy-card:has-text("Secure shell") >> text=Change it in Configure, under Device identity'] });
        out.push(...(await overlaps(p, '.decoy-card')));
        out.push(...(await snap('decoy')));
        // Beside the value on the Device identity tab, while it stands.
        await p.locator('.decoy-card', { hasText: 'Secure shell' }).locator('button', { hasText: 'Configure' }).click();
        await p.click('.dialog .tab >> text=Device identity');
        const field = p.locator('.dialog .field', { hasText: 'Hostname' });
        out.push(...(await texts(p, { shows: ['.dialog .field:has-text("Hostname") >> .field-kept >> text=Kept as an earlier release stored it. New values must follow this rule: use a host name of up to 253 characters'] })));
        out.push(...(await snap('identity')));
        await field.locator('input').fill('nas.local');
        out.push(...(await texts(p, { hides: ['.dialog .field-kept'] })));
        await p.keyboard.press('Escape');
        await settings('Notifications')(p);
        await p.waitForSelector('text=Other channels');
        out.push(...(await texts(p, { shows: ['.channel:has-text("automation") >> text=The channel name was kept as an earlier release stored it'] })));
        out.push(...(await overlaps(p, '.channel > *')));
        out.push(...(await snap('channel')));
        return out;
      },
    },
    {
      // Refreshes coming thick and fast while the owner edits: none takes an edit back, also one
      // that lands between the edit and the page drawing it.
      name: 'settings-edit-during-refreshes',
      set: () => {
        const storm = setInterval(() => broadcast(st, 'event'), 5);
        return () => clearInterval(storm);
      },
      go: settings('Notifications'),
      ready: 'text=Other channels',
      check: async (p) => {
        const out = [];
        const toggle = p.locator('.card', { hasText: 'This computer' }).locator('button[role=switch]').first();
        for (let i = 0; i < 20 && !out.length; i++) {
          await toggle.click({ force: true });
          await p.waitForTimeout(150);
          if (!(await p.locator('.save-bar').count())) out.push(`edit ${i + 1} of 20 was taken back by a refresh`);
          else await p.click('.save-bar >> text=Discard');
          await p.waitForTimeout(50);
        }
        return out;
      },
    },
    {
      // The longest channel name the service takes, and a webhook whose address is a stored secret.
      name: 'settings-long-channel',
      set: () => {
        const ch = st.config.notifications[1];
        const old = ch.name;
        ch.name = LONG(100, 'Home automation webhook ');
        return () => (ch.name = old);
      },
      go: settings('Notifications'),
      ready: 'text=Other channels',
      check: async (p) => {
        const out = await texts(p, { shows: ['Address saved · kept secret'] });
        await p.locator('.channel', { hasText: 'Home automation' }).locator('button', { hasText: 'Edit' }).click();
        out.push(...(await texts(p, { shows: ['Saved and kept secret, so it shows as ********. Type a new value to replace it.', 'Up to 100 characters.'] })));
        if ((await p.inputValue('.dialog label:has-text("Name") + input')).length !== 100) out.push('the name field does not hold the longest name');
        out.push(...(await overlaps(p, '.channel > *')));
        return out;
      },
    },
    {
      // A long banner may not push the other columns out of view.
      name: 'explore-device-long-banner',
      set: () => {
        const d = st.devices.find((x) => x.name === 'raspberrypi');
        const old = d.label;
        d.label = LONG(100, 'Raspberry Pi in the garage ');
        st.bannerOverride = LONG(1024, 'HTTP/1.1 200 OK Server: lighttpd/1.4.69 X-Powered-By: PHP/8.2 ');
        return () => ((d.label = old), (st.bannerOverride = undefined));
      },
      go: async (p) => { await nav('Explore')(p); await p.click('text=Raspberry Pi in the garage'); },
      ready: 'text=Identity',
      check: async (p) => {
        const out = [];
        for (const col of ['State', 'Risk', 'Last seen']) {
          const r = await p.locator(`th >> text=${col}`).first().boundingBox().catch(() => null);
          if (r && r.x + r.width > p.viewportSize().width) out.push(`the ${col} column is out of view`);
        }
        const lines = await p.locator('td[data-label="Port"]').first().evaluate((e) => {
          const r = document.createRange();
          r.selectNodeContents(e);
          return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        });
        if (lines !== 1) out.push('"TCP 22" wraps');
        out.push(...(await overlaps(p, '.stack-table tbody tr:last-child td')));
        return out;
      },
    },
    {
      name: 'settings-privacy-errors',
      go: settings('Data & privacy'),
      ready: 'text=History (days)',
      check: async (p, snap) => {
        const out = [];
        await p.fill('label:has-text("History (days)") + input', '0');
        await p.fill('label:has-text("Storage limit (MiB)") + input', '0');
        out.push(...(await texts(p, { shows: ['Enter a whole number from 1 to 365 days.', 'Enter a whole number from 16 to 16,384 MiB.'], hides: ['0 keeps the built-in limit'] })));
        if ((await p.inputValue('label:has-text("History (days)") + input')) !== '0') out.push('the History field does not keep what was typed');
        await p.click('.save-bar >> text=Save changes');
        out.push(...(await texts(p, { shows: ['Correct History (days) first.'] })));
        out.push(...(await snap('refused')));
        await p.click('.save-bar >> text=Discard');
        await p.waitForTimeout(200);
        if ((await p.inputValue('label:has-text("History (days)") + input')) !== '30') out.push('Discard leaves the typed History');
        return out;
      },
    },
    {
      name: 'settings-remote-errors',
      go: settings('Remote access'),
      ready: 'text=Allowed devices',
      check: async (p, snap) => {
        const out = [];
        // The section strip of a phone scrolls to the open section.
        const seen = await p.locator('.settings-link.active').evaluate((e) => {
          const nav = e.closest('.settings-nav').getBoundingClientRect();
          const r = e.getBoundingClientRect();
          return r.left >= nav.left - 1 && r.right <= nav.right + 1;
        });
        if (!seen) out.push('the open section is scrolled out of the section strip');
        await p.fill('label:has-text("Allowed devices") + textarea', '192.168.1.0/24\nlaptop.lan');
        out.push(...(await texts(p, { shows: ['“laptop.lan” is not an IP address or a CIDR network such as 192.168.1.0/24.'] })));
        out.push(...(await snap('devices')));
        await p.click('.save-bar >> text=Discard');
        await p.waitForTimeout(200);
        if ((await p.inputValue('label:has-text("Allowed devices") + textarea')) !== '') out.push('Discard leaves the typed devices');
        await p.click('text=Create account');
        await p.fill('label:has-text("Username") + input', LONG(500));
        await p.fill('label:has-text("Password") + input', 'correct horse battery');
        if ((await p.inputValue('label:has-text("Username") + input')).length !== 80) out.push('the username field takes more than 80 characters');
        await p.fill('label:has-text("Username") + input', 'a');
        await p.click('text=Save remote account');
        out.push(...(await texts(p, { shows: ['Use a username of 2 to 80 characters.'], hides: ['use a name and a password'] })));
        out.push(...(await snap('account')));
        await p.click('.card >> text=Cancel');
        return out;
      },
    },
    {
      name: 'explore-scan-form-errors',
      go: async (p) => { await nav('Explore')(p); await p.click('.tab >> text=Scans'); await p.click('text=New scan'); },
      ready: 'text=Start scan',
      check: async (p, snap) => {
        await p.selectOption('label:has-text("What to scan") + select', 'device');
        await p.fill('label:has-text("Target") + input', '192.168.1.10-20');
        await p.selectOption('label:has-text("Ports") + select', 'custom');
        await p.fill('label:has-text("Custom ports") + input', 'abc');
        await p.click('text=Start scan');
        const out = await texts(p, { shows: ['Write a range as CIDR, such as 192.168.1.0/28 for 192.168.1.0 to 192.168.1.15.', '“abc”: ports are numbers from 1 to 65535.'], hides: ['ports must be between 1 and 65535'] });
        if (st.jobs.some((j) => j.request?.ports === 'abc')) out.push('the form sent a request it knew to be wrong');
        out.push(...(await snap('refused')));
        await p.click('.card >> text=Cancel');
        return out;
      },
    },
    {
      name: 'incident-notes-too-long',
      go: async (p) => { await nav('Alerts')(p); await p.click('text=Signed in to the SSH decoy and ran commands'); },
      ready: 'text=ACTIVITY TIMELINE',
      check: async (p) => {
        await p.fill('#incident-notes', LONG(8193));
        await p.$eval('#incident-notes', (e) => e.blur());
        const out = await texts(p, { shows: ['Notes are limited to 8,192 characters; shorten them to save.', 'up to 8,192 characters'], hides: ['.toast >> text=Incident updated'] });
        const beside = await p.locator('.field:has(#incident-notes) .field-error').count();
        if (!beside) out.push('the notes error is not beside the field');
        return out;
      },
    },
    {
      // The sample opens once it is recorded, rather than leaving the owner on the list.
      name: 'help-sample',
      go: async (p) => {
        if (await p.locator('.menu-open-btn').isVisible()) await p.click('.menu-open-btn');
        await p.click('text=Help & test incident');
        await p.click('.dialog >> text=Explore a sample incident');
      },
      ready: '.incident-head >> text=SAMPLE',
    },
    {
      // A new device name shows as soon as it is saved, before the next poll.
      name: 'explore-device-renamed',
      go: async (p) => { await nav('Explore')(p); await p.click('text=raspberrypi'); },
      ready: 'text=Identity',
      check: async (p) => {
        await p.fill('label:has-text("Device name") + input', 'Garage camera');
        await p.click('button:has-text("Save name")');
        await p.waitForTimeout(400);
        const out = await texts(p, { shows: ['h1 >> text=Garage camera'] });
        const d = st.devices.find((x) => x.name === 'raspberrypi');
        d.label = undefined;
        return out;
      },
    },
    {
      // A service the owner stopped: the screen says it stays stopped and offers to start it.
      name: 'recovery-stopped',
      set: () => {
        const old = st.runtime;
        st.runtime = { running: false, stoppedByUser: true, busy: false, state: 'stopped' };
        return () => (st.runtime = old);
      },
      screen: 'text=Monitoring is stopped',
      go: async () => {},
      ready: 'text=Monitoring is stopped',
      check: async (p) => {
        const out = await texts(p, { shows: ['The background service stays stopped until you start monitoring.', '.start-actions >> .btn-primary >> text=Start monitoring'], hides: ['Waiting for the background service', 'were lost'] });
        return out;
      },
    },
    // Stop monitoring while events wait in memory for room on the disk: the dialog says how many
    // stopping loses, and says nothing of a loss while none wait.
    ...[
      { name: 'settings-stop-held', held: 4096, shows: ['.dialog >> text=4,096 recorded events will be lost', '.dialog >> text=waiting in memory because the disk is full'], hides: [] },
      { name: 'settings-stop-held-one', held: 1, shows: ['.dialog >> text=1 recorded event will be lost', '.dialog >> text=It is waiting in memory'], hides: [] },
      { name: 'settings-stop', held: 0, shows: [], hides: ['.dialog >> text=will be lost'] },
      // Events on their way to the database, or waiting for a reader of it, are saved as it stops.
      { name: 'settings-stop-queued', held: 12, error: '', shows: [], hides: ['.dialog >> text=will be lost'] },
      { name: 'settings-stop-reader', held: 12, error: 'cut back the write-ahead log: held by another program', logHeld: true, shows: [], hides: ['.dialog >> text=will be lost'] },
    ].map((c) => ({
      name: c.name,
      set: () => swap('eventStorage', { error: c.error ?? (c.held ? 'write events: database or disk is full' : ''), held: c.held, lost: 0, logHeld: !!c.logHeld }),
      go: async (p) => { await settings('Background services')(p); await p.click('button:has-text("Stop monitoring")'); },
      ready: '.dialog >> text=Stop monitoring?',
      check: (p) => texts(p, { shows: ['.dialog >> text=Detection, notifications and module updates will stop', ...c.shows], hides: c.hides }),
    })),
    // A restart while events wait in memory asks first and says how many it loses, for either
    // cause; one with none waiting goes ahead at once.
    ...[
      { name: 'settings-restart-held', storage: { error: 'store events: database or disk is full', held: 4096, lost: 0, logHeld: false }, shows: ['.dialog >> text=4,096 recorded events will be lost', '.dialog >> text=waiting in memory because the disk is full, and restarting monitoring now throws them away'], hides: ['.dialog >> text=another program'] },
      { name: 'settings-restart-locked', storage: { error: 'store events: another program is writing to the database', held: 100, lost: 0, logHeld: false, locked: true }, shows: ['.dialog >> text=100 recorded events will be lost', '.dialog >> text=because another program is writing to the Vellastone database', '.dialog >> text=close that program first'], hides: ['.dialog >> text=disk is full'] },
    ].map((c) => ({
      name: c.name,
      set: () => swap('eventStorage', c.storage),
      go: async (p) => { await settings('Background services')(p); await p.click('button:has-text("Restart")'); },
      ready: '.dialog >> text=Restart monitoring?',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['.dialog >> text=The background service stops and starts again.', ...c.shows], hides: c.hides });
        out.push(...(await snap('dialog')));
        // Cancel leaves the service alone.
        const before = restarts();
        await p.click('.dialog >> button:has-text("Cancel")');
        if (restarts() !== before) out.push('the cancelled restart went ahead');
        return out;
      },
    })),
    {
      name: 'settings-restart',
      go: async (p) => { await settings('Background services')(p); },
      ready: 'button:has-text("Restart")',
      check: async (p) => {
        const before = restarts();
        await p.click('button:has-text("Restart")');
        await p.waitForTimeout(300);
        const out = await texts(p, { hides: ['.dialog >> text=Restart monitoring?'] });
        if (restarts() !== before + 1) out.push(`the restart was not asked for (${restarts() - before})`);
        return out;
      },
    },
    {
      // The page after a stop says what the run lost in all: what went with the service, and
      // what it could not save before.
      name: 'recovery-stopped-lost',
      set: () => {
        const old = st.runtime;
        st.runtime = { running: false, stoppedByUser: true, busy: false, state: 'stopped', lastRunLoss: RUN_LOSS };
        return () => (st.runtime = old);
      },
      screen: 'text=Monitoring is stopped',
      go: async () => {},
      ready: 'text=Monitoring is stopped',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['.notice-bad >> text=5,026 recorded events were lost', '.notice-bad >> text=4,096 events were waiting in memory to be saved when monitoring was stopped, and 930 events could not be saved before that.', '.notice-bad >> text=The monitoring run from'] });
        out.push(...(await snap('notice')));
        return out;
      },
    },
    {
      // After the next start, the loss stays on Overview, with when it happened.
      name: 'overview-run-loss',
      set: () => {
        const old = st.runtime;
        st.runtime = { ...old, lastRunLoss: { ...RUN_LOSS, action: 'restart' } };
        return () => (st.runtime = old);
      },
      go: nav('Overview'),
      ready: '.notice-warn >> text=5,026 recorded events were lost',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['when monitoring was restarted, and 930 events could not be saved before that.', 'The monitoring run from'] });
        out.push(...(await snap('notice')));
        return out;
      },
    },
    {
      // Another program writes to the database: the events wait for it, and the notice says so,
      // not that the disk is full.
      name: 'overview-storage-locked',
      set: () => swap('eventStorage', { error: 'store events: another program is writing to the database', held: 640, lost: 0, logHeld: false, locked: true }),
      go: nav('Overview'),
      ready: '.notice-warn >> text=Recorded activity is waiting to be saved',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['Another program is writing to the Vellastone database, so 640 events are being held in memory until it finishes.'], hides: ['Recorded activity is not being saved', 'Free space on the disk', 'such as a backup, is reading', 'could not be saved', 'another program is writing to the database'] });
        out.push(...(await snap('notice')));
        return out;
      },
    },
    {
      // An incident longer than the 500 events the service sends: the timeline says that it holds
      // the first 500 and where the rest are, as its end and the last activity differ.
      name: 'incident-long',
      set: () => {
        const saved = { incidents: st.incidents, events: st.events };
        st.incidents = [...st.incidents];
        st.events = { ...st.events };
        scenarios.longIncident(st);
        return () => Object.assign(st, saved);
      },
      go: async (p) => { await nav('Alerts')(p); await p.click('text=Sent thousands of commands to the Redis decoy'); },
      ready: 'text=ACTIVITY TIMELINE',
      check: async (p, snap) => {
        const out = await texts(p, { shows: ['.timeline-card >> text=Showing the first 500 of 4,249 events', '.timeline-card >> text=The export holds every event'] });
        if ((await p.locator('.timeline .tl-item').count()) !== 500) out.push('the timeline does not hold the 500 events sent');
        // The note comes before the events, and the end of the list says it again.
        const [note, list, foot] = await Promise.all(['.timeline-gap', '.timeline', '.timeline-foot'].map((x) => p.locator(x).first().boundingBox().catch(() => null)));
        if (!note || !list || note.y > list.y) out.push('the note is not above the timeline');
        if (!foot || !list || foot.y < list.y + list.height - 1) out.push('the end of the timeline says nothing');
        out.push(...(await snap('timeline')));
        // Off the incident before it goes with the state, which the page would ask for again.
        await nav('Alerts')(p);
        return out;
      },
    },
    // A check that did not get the repository's answer says in words how far it came, with the
    // technical text one click away: its host cannot be found, it stopped answering (halfway
    // through an answer, or at the TLS greeting of a connection it took), its certificate fails
    // verification.
    ...[
      { name: 'unreachable', scenario: 'repositoryUnreachable', says: 'The module repository at downloads.vellastone.app could not be reached.', technical: '2.root.json: Couldn\'t resolve host name' },
      { name: 'stalled', scenario: 'repositoryStalled', says: 'The module repository at downloads.vellastone.app stopped answering before the check was done.', technical: 'timestamp.json: Timeout was reached' },
      { name: 'stalled-greeting', scenario: 'repositoryStalledAtGreeting', says: 'The module repository at downloads.vellastone.app stopped answering before the check was done.', technical: '2.root.json: Timeout was reached' },
      { name: 'unverified', scenario: 'repositoryUnverified', says: 'The identity of the module repository at downloads.vellastone.app could not be verified', technical: '2.root.json: SSL peer certificate or SSH remote key was not OK' },
    ].map((c) => ({
      name: 'decoy-updates-' + c.name,
      set: () => {
        const saved = structuredClone(st.updates);
        scenarios[c.scenario](st);
        return () => (st.updates = saved);
      },
      go: async (p) => { await nav('Decoys')(p); await p.click('.tab >> text=Updates'); },
      ready: '.notice >> text=Update check failed',
      check: async (p) => {
        const failed = p.locator('.notice', { hasText: 'Update check failed' });
        const out = await texts(p, { shows: [`.notice:has-text("Update check failed") >> text=${c.says}`], hides: ['could not be reached', 'stopped answering', 'could not be verified'].filter((t) => !c.says.includes(t)).map((t) => `.notice >> text=${t}`) });
        const technical = failed.locator(`text=${c.technical}`);
        if (await technical.isVisible()) out.push('the technical text shows before Show details');
        await failed.locator('summary', { hasText: 'Show details' }).click();
        if (!(await technical.isVisible())) out.push('Show details does not show the technical text');
        return out;
      },
    })),
    {
      // A past scan opens on its hosts and ports.
      name: 'explore-scan-detail',
      go: async (p) => { await nav('Explore')(p); await p.click('.tab >> text=Scans'); await p.locator('.job button', { hasText: 'Open' }).first().click(); },
      ready: '.dialog .scan-hosts',
      check: (p) => texts(p, { shows: ['.dialog >> text=raspberrypi', '.dialog >> text=TCP 8080 http'] }),
    },
    {
      // A long scan says how long it still needs; a scan of a range counts addresses, not devices.
      name: 'explore-scan-time-left',
      set: () => {
        st.jobs.unshift({ ...st.jobs[0], id: '5cab'.repeat(6), state: 'running', phase: 'Scanning services', completed: 6250, finished: undefined, started: new Date(Date.now() - 4 * 60_000).toISOString(), targets: 253 });
        return () => st.jobs.shift();
      },
      go: async (p) => { await nav('Explore')(p); await p.click('.tab >> text=Scans'); },
      ready: '.scan-progress >> text=about 8 minutes left',
      check: (p) => texts(p, { shows: ['.scan-progress >> text=253 addresses'], hides: ['.scan-progress >> text=253 devices'] }),
    },
  ];
}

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
    // States an owner meets on an unprivileged install, and the longest values the service takes.
    for (const s of ownerStates(fake.state)) {
      const before = problems.length;
      let undo;
      try {
        undo = s.set?.();
        // The page takes the changed state at its next refresh; a reload is that refresh now.
        if (s.set) await reload(page, s.screen);
        await s.go(page);
        await page.waitForSelector(s.ready, { timeout: 8000 });
        await page.waitForTimeout(250);
        // A check shows its in-between states (errors beside their fields) with snap.
        const snap = async (label) => {
          await page.waitForTimeout(150);
          await page.screenshot({ path: `${out}/${s.name}-${label}-${w.name}.png`, fullPage: !(await page.locator('.dialog').count()) });
          return layoutProblems(page);
        };
        const bad = [...(await layoutProblems(page)), ...((await s.check?.(page, snap)) ?? [])];
        await page.screenshot({ path: `${out}/${s.name}-${w.name}.png`, fullPage: !(await page.locator('.dialog').count()) });
        if (bad.length) failures.push(`${s.name} (${w.name}): ${bad.join('; ')}`);
        // A refusal the state asks for is logged by the browser itself; only that one is expected.
        if (s.expectConsole) problems.splice(before, problems.length - before, ...problems.slice(before).filter((x) => !s.expectConsole.test(x)));
      } catch (err) {
        failures.push(`${s.name} (${w.name}): ${err.message.split('\n')[0]}`);
        await page.screenshot({ path: `${out}/${s.name}-${w.name}-failed.png` }).catch(() => {});
      }
      // The next state starts from the stand-in's own state, whatever this one did.
      await page.keyboard.press('Escape');
      await undo?.();
      if (s.set) await reload(page).catch((err) => failures.push(`${s.name} (${w.name}): ${err.message.split('\n')[0]}`));
    }
    await nav('Explore')(page);
    await page.click('.tab >> text=Devices');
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
      if (i === 3) {
        // The decoy list: part of the page on a phone, not a box that scrolls inside it, and
        // each decoy's ports in number order.
        await page.click('text=Choose individual decoys');
        if (w.isMobile && (await page.locator('.wizard-decoys').evaluate((e) => e.scrollHeight > e.clientHeight + 1))) failures.push(`wizard step 3 (${w.name}): the decoy list scrolls inside the page`);
        const ports = await page.locator('.wizard-decoys li .mono').allTextContents();
        for (const t of ports) {
          const nums = t.replace(/\+\d+$/, '').split(',').map((x) => Number(x.replace(/\D/g, '')));
          if (nums.some((n, k) => k > 0 && n < nums[k - 1])) failures.push(`wizard step 3 (${w.name}): ports "${t}" are not in number order`);
        }
      }
      await page.screenshot({ path: `${out}/wizard-${i}-${w.name}.png`, fullPage: true });
      const layout = await layoutProblems(page);
      if (layout.length) failures.push(`wizard step ${i} (${w.name}): ${layout.join('; ')}`);
      const next = page.locator('.wizard-foot button', { hasText: /^(Continue|Continue without port access)$/ }).last();
      if (i < 8) await next.click();
      await page.waitForTimeout(200);
    }
    // A new owner's home connection verified only once the Home network step is drawn: the
    // wizard's choice moves to it, and stays where the owner puts it when the networks change again.
    try {
      const lan = fake.state.networks[1];
      const unverified = { ...lan, fingerprint: '', gatewayMac: undefined, verified: false };
      // The change is announced until the page shows it: the page's event stream may still be
      // connecting after the reload.
      const change = async (n, shown) => {
        fake.state.networks[1] = n;
        const announce = setInterval(() => broadcast(fake.state, 'network'), 250);
        try {
          await page.waitForSelector(shown, { timeout: 8000 });
        } finally {
          clearInterval(announce);
        }
      };
      Object.assign(fake.state.config, { onboarded: false, networkFingerprint: '' });
      fake.state.networks[1] = unverified;
      await reload(page, '.wizard');
      await page.click('.wizard-foot >> text=Continue');
      await page.waitForSelector('.choice.selected >> text=This computer only');
      await change(lan, '.choice.selected >> text=Your home connection');
      await page.screenshot({ path: `${out}/wizard-network-verified-${w.name}.png`, fullPage: true });
      await page.click('.choice >> text=This computer only');
      await change(unverified, '.choice:has-text("192.168.1.23") >> text=Could not verify this network');
      await change(lan, '.choice:not([disabled]):has-text("192.168.1.23")');
      await page.waitForTimeout(300);
      if (!(await page.locator('.choice.selected >> text=This computer only').count())) failures.push(`wizard network (${w.name}): the owner's choice gave way to the recommended network`);
    } catch (err) {
      failures.push(`wizard network (${w.name}): ${err.message.split('\n')[0]}`);
      await page.screenshot({ path: `${out}/wizard-network-${w.name}-failed.png` }).catch(() => {});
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
    // It reached the dashboard, which sent it to the launch page: the heading says that.
    if (!(await p2.locator('h1', { hasText: 'Open Vellastone from its launch page' }).count())) failures.push(`no-launch ${w.name}: the heading is "${await p2.locator('h1').innerText()}"`);
    await p2.waitForSelector('.launch-page >> text=file:///home/owner/.config/Vellastone/dashboard-launch.html');
    await p2.screenshot({ path: `${out}/no-launch-${w.name}.png` });
    await ctx2.close();
    local.server.close();
  }
  failures.push(...(await portStepWithReadyHelper(browser)));
  for (const w of WIDTHS) failures.push(...(await wizardOnThisComputer(browser, w)));
  failures.push(...(await endedDashboard(browser)));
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

// The wizard's port step while every decoy waits for setup to finish: a helper that passes its
// check lets setup continue with port access, and the summary says it is ready.
async function portStepWithReadyHelper(browser) {
  const failures = [];
  const fake = await startFake(dist, root, 0, {});
  fake.state.port = fake.port;
  scenarios.settingUp(fake.state);
  fake.state.bindingReady = true;
  const context = await browser.newContext({ viewport: WIDTHS[0].viewport });
  const page = await context.newPage();
  const problems = watchProblems(page);
  try {
    await page.goto(`http://localhost:${fake.port}/#launch=${fake.state.launch}`);
    const next = (label = 'Continue') => page.locator('.wizard-foot button', { hasText: new RegExp(`^${label}$`) }).click();
    for (let step = 1; step <= 3; step++) await next();
    await page.waitForSelector('text=STEP 4 OF 8');
    await page.click('button:has-text("Check port access")');
    await page.waitForSelector('text=Access verified. Standard port listeners have been retried.');
    await page.waitForSelector('text=Port access is ready. Monitoring starts when you finish setup.');
    failures.push(...(await texts(page, { shows: ['.wizard-foot >> text=/^Continue$/'], hides: ['Continue without port access'] })));
    await page.screenshot({ path: `${out}/wizard-port-verified-desktop.png`, fullPage: true });
    await next();
    await next();
    await next();
    await page.waitForSelector('text=STEP 7 OF 8');
    const summary = await page.locator('.summary div', { hasText: 'Standard port access' }).locator('dd').innerText();
    if (summary !== 'Ready') failures.push(`the summary reads "${summary}" for port access`);
    // Back on the port step, the check it passed still counts.
    for (let step = 7; step > 4; step--) await page.click('.wizard-foot >> text=Back');
    await page.waitForSelector('text=Port access is ready. Monitoring starts when you finish setup.');
    failures.push(...(await texts(page, { hides: ['Continue without port access'] })));
  } catch (err) {
    failures.push(err.message.split('\n')[0]);
    await page.screenshot({ path: `${out}/wizard-port-verified-failed.png` }).catch(() => {});
  }
  failures.push(...problems);
  await context.close();
  fake.server.close();
  return failures.map((f) => `port step: ${f}`);
}

// The wizard on a computer whose loopback has both addresses and which cannot show desktop
// notifications: every network choice has a title of its own, and the summary says what the
// desktop channel can do, as Settings does.
async function wizardOnThisComputer(browser, w) {
  const failures = [];
  const fake = await startFake(dist, root, 0, {});
  fake.state.port = fake.port;
  scenarios.settingUp(fake.state);
  scenarios.bothLoopbacks(fake.state);
  scenarios.desktopUnavailable(fake.state);
  const context = await browser.newContext({ viewport: w.viewport, isMobile: w.isMobile, hasTouch: w.hasTouch });
  const page = await context.newPage();
  const problems = watchProblems(page);
  try {
    await page.goto(`http://localhost:${fake.port}/#launch=${fake.state.launch}`);
    const next = (label = 'Continue') => page.locator('.wizard-foot button', { hasText: new RegExp(`^${label}$`) }).click();
    await next();
    await page.waitForSelector('text=STEP 2 OF 8');
    const titles = await page.locator('.choice .choice-title').allTextContents();
    if (new Set(titles).size !== titles.length) failures.push(`two network choices share a title: ${titles.join(' | ')}`);
    failures.push(...(await texts(page, { shows: ['.choice:has-text("127.0.0.1") >> text=This computer only · IPv4', '.choice:has-text("::1/128") >> text=This computer only · IPv6'] })));
    await page.screenshot({ path: `${out}/wizard-loopbacks-${w.name}.png`, fullPage: true });
    failures.push(...(await layoutProblems(page)).map((x) => `step 2: ${x}`));
    await next();
    await next();
    await page.waitForSelector('text=STEP 4 OF 8');
    await page.locator('.wizard-foot button', { hasText: /^(Continue|Continue without port access)$/ }).last().click();
    await page.waitForSelector('text=STEP 5 OF 8');
    // The step asks the desktop channel's state as it opens: wait for its answer. The switch of a
    // channel this computer cannot serve shows as unavailable, and the reason reads as one
    // sentence.
    const row = page.locator('.switch-row', { hasText: 'Desktop notifications' });
    const hint = '.switch-row:has-text("Desktop notifications") >> text=Unavailable on this computer now: Desktop notifications need a signed-in desktop session';
    await page.waitForSelector(hint, { timeout: 5000 }).catch(() => {});
    failures.push(...(await texts(page, { shows: [hint] })));
    const said = await row.locator('.hint').innerText();
    if (!said.endsWith('running without one.') || said.includes('..')) failures.push(`the desktop hint reads "${said}"`);
    const toggle = row.locator('[role=switch]');
    if ((await toggle.getAttribute('aria-checked')) !== 'false' || !(await toggle.isDisabled())) failures.push('the desktop switch shows as on or can be used while the channel is unavailable');
    await page.screenshot({ path: `${out}/wizard-desktop-alerts-${w.name}.png`, fullPage: true });
    await next();
    await next();
    await page.waitForSelector('text=STEP 7 OF 8');
    const cell = page.locator('.summary div', { hasText: 'Desktop notifications' }).locator('dd');
    await cell.filter({ hasNotText: 'Checking…' }).waitFor({ timeout: 5000 }).catch(() => {});
    const summary = await cell.innerText();
    if (summary !== 'Unavailable · Desktop notifications need a signed-in desktop session on this computer; Vellastone is running without one.') failures.push(`the summary reads "${summary}" for desktop notifications`);
    await page.screenshot({ path: `${out}/wizard-desktop-unavailable-${w.name}.png`, fullPage: true });
    failures.push(...(await layoutProblems(page)).map((x) => `step 7: ${x}`));
  } catch (err) {
    failures.push(err.message.split('\n')[0]);
    await page.screenshot({ path: `${out}/wizard-this-computer-${w.name}-failed.png` }).catch(() => {});
  }
  failures.push(...problems);
  await context.close();
  fake.server.close();
  return failures.map((f) => `wizard on this computer (${w.name}): ${f}`);
}

// The window of a dashboard that went away while it was open: it says so, what became of
// monitoring and how to come back, and offers none of the controls that cannot work any more.
async function endedDashboard(browser) {
  const failures = [];
  const fake = await startFake(dist, root, 0, {});
  fake.state.port = fake.port;
  const context = await browser.newContext({ viewport: WIDTHS[0].viewport });
  const page = await context.newPage();
  const problems = watchProblems(page);
  try {
    await page.goto(`http://localhost:${fake.port}/#launch=${fake.state.launch}`);
    await page.waitForSelector('.shell');
    fake.server.close();
    fake.server.closeAllConnections();
    await page.waitForSelector('h1 >> text=Dashboard closed', { timeout: 8000 });
    failures.push(...(await texts(page, {
      shows: ['Monitoring continues in the background', 'To open it again, start Vellastone (vellastone-dashboard) on this computer'],
      hides: ['Let’s reconnect Vellastone', 'Reload dashboard', 'Stop monitoring', 'Close dashboard', 'Connection interrupted'],
    })));
    await page.screenshot({ path: `${out}/ended-desktop.png`, fullPage: true });
  } catch (err) {
    failures.push(err.message.split('\n')[0]);
    await page.screenshot({ path: `${out}/ended-failed.png` }).catch(() => {});
  }
  // The browser logs each refused request itself; those are what the screen is made of.
  failures.push(...problems.filter((p) => !/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(p)));
  await context.close();
  return failures.map((f) => `ended dashboard: ${f}`);
}
