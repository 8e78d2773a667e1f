// Debian's chromium driven by playwright-core, with no browser download: the launch options every
// browser test uses, and the page checks they share.
import { chromium } from 'playwright-core';
import { existsSync } from 'node:fs';

export function chromiumPath() {
  const candidates = [process.env.VS_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error('chromium not found; install Debian\'s chromium package or set VS_CHROMIUM');
  return found;
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Without these the browser keeps trying to reach outside hosts, which the test network refuses.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Collects console errors, uncaught exceptions and content-security-policy violations of a page.
export function watchProblems(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}${msg.location()?.url ? ` <${msg.location().url}>` : ''}`);
  });
  page.on('pageerror', (err) => problems.push(`exception: ${err.message}`));
  page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  return problems;
}

// Elements that stick out of the viewport sideways, or text that overflows its box without a way
// to scroll to it.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width + 1) out.push(`page is ${document.documentElement.scrollWidth}px wide in a ${width}px viewport`);
    const scrollable = (el) => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (/(auto|scroll|hidden)/.test(s.overflowX) && p !== document.body && p !== document.documentElement) return true;
      }
      return false;
    };
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const s = getComputedStyle(el);
      if (s.position === 'fixed' || s.visibility === 'hidden') continue;
      if ((r.right > width + 1 || r.left < -1) && !scrollable(el) && !el.closest('.sidebar')) {
        out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} spans ${Math.round(r.left)}–${Math.round(r.right)}`);
      }
      if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 2 && s.overflowX === 'visible' && s.display !== 'inline' && !scrollable(el) && el.textContent.trim()) {
        out.push(`text of ${el.tagName.toLowerCase()}.${[...el.classList].join('.')} overflows: "${el.textContent.trim().slice(0, 40)}"`);
      }
    }
    return [...new Set(out)].slice(0, 10);
  });
}
