// Browser journeys: start the real application in browser mode on a free
// port and drive Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.TESSARON_PLAYWRIGHT || 'playwright-core');

export const RUN_APP = process.env.TESSARON_RUN_APP;
export const DATA_DIR = process.env.TESSARON_E2E_DATA;
// The event stream's keep-alive interval for the journeys: short, so that a
// journey's idle waits and long jobs genuinely cross it.
export const KEEP_ALIVE_MS = 1000;

/** Starts run_app --browser; resolves with {url, proc, output}. Recovery
 *  copies go to a folder of the journey's own unless extraEnv names one. */
export function startApp(extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, BROWSER: 'true', TESSARON_KEEPALIVE_SECONDS: String(KEEP_ALIVE_MS / 1000),
      TESSARON_RECOVERY_DIR: mkdtempSync(join(tmpdir(), 'tessaron-recovery-')), ...extraEnv };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.TESSARON_IS_SPAWNED;
    const proc = spawn(RUN_APP, ['--browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const output = { stdout: '', stderr: '' };
    const timer = setTimeout(() => reject(new Error('run_app printed no address: ' + output.stdout + output.stderr)), 20000);
    proc.stdout.on('data', (d) => {
      output.stdout += d.toString();
      const m = output.stdout.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { clearTimeout(timer); resolve({ url: m[0], proc, output }); }
    });
    proc.stderr.on('data', (d) => { output.stderr += d.toString(); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('run_app exited with ' + code + ': ' + output.stderr)); });
  });
}

export async function stopApp(app) {
  if (!app) return;
  app.proc.kill('SIGTERM');
  await new Promise((r) => { app.proc.once('exit', r); setTimeout(r, 3000); });
}

/** Ends the application as a crash would: no chance to clean up. */
export async function killApp(app) {
  if (!app) return;
  app.proc.kill('SIGKILL');
  await new Promise((r) => { if (app.proc.exitCode !== null || app.proc.signalCode) r(); else app.proc.once('exit', r); });
}

export async function launchBrowser() {
  // playwright-core gives the browser a fresh temporary profile itself.
  return chromium.launch({
    executablePath: process.env.TESSARON_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/** Waits until the page has no request in flight and nothing queued. */
export async function idle(page, timeout = 60000) {
  await page.waitForFunction(() => window.tessaronIdle && window.tessaronIdle(), null, { timeout });
}

export async function openTab(page, label) {
  await page.click(`#navbar a[data-tab="${label}"]`);
  await page.waitForTimeout(200);
}

/** Chooses items of a Tom Select multi-select or select, replacing its value. */
export async function chooseItems(page, id, values) {
  await page.evaluate(([sel, vals]) => {
    const ts = document.getElementById(sel).tomselect;
    ts.setValue(vals);
  }, [id, values]);
  await idle(page);
}

export async function setNumber(page, selector, value) {
  await page.fill(selector, String(value));
  await page.waitForTimeout(350);
  await idle(page);
}

export async function lastToast(page) {
  return page.evaluate(() => {
    const all = document.querySelectorAll('#notifications .app-toast .toast-text');
    return all.length ? all[all.length - 1].textContent : '';
  });
}

/** Loads an image by URL in the page and returns its natural size. */
export async function imageSize(page, selector) {
  return page.evaluate(async (sel) => {
    const img = document.querySelector(sel);
    if (!img) return null;
    if (!img.complete) await new Promise((r) => { img.onload = r; img.onerror = r; });
    return { w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src') };
  }, selector);
}

export function timed(label, started) {
  const ms = Date.now() - started;
  console.log(`timing ${label}: ${ms} ms`);
  return ms;
}

/** Does nothing for longer than the event stream's keep-alive interval, as a
 *  user who reads the page does. With nothing running, at least one
 *  keep-alive passes meanwhile; while a job sends progress, keep-alives
 *  come only where it is silent for a whole interval. Returns how many came. */
export async function idleLongerThanKeepAlive(page, { jobRunning = false } = {}) {
  const before = await syncs(page);
  await page.waitForTimeout(2.5 * KEEP_ALIVE_MS);
  const seen = (await syncs(page)) - before;
  if (!jobRunning && seen < 1) throw new Error('no keep-alive reached the page during an idle wait');
  return seen;
}

/** Keep-alives the page has received on its event stream so far. */
export async function syncs(page) {
  return page.evaluate(() => window.tessaronStats().syncs);
}

/** Types a value and presses a button at once, as a quick user does: the
 *  typed value must reach the session before the press. */
export async function typeThenClick(page, selector, value, button) {
  await page.fill(selector, String(value));
  await page.click(button);
}

/** Lets a test lose updates on the page's event stream, as a broken
 *  connection would: after `dropEvents(page, n)` the next n updates never
 *  reach the page. Install before the page loads. */
export async function allowLostEvents(context) {
  await context.addInitScript(() => {
    window.__dropEvents = 0;
    const Native = window.EventSource;
    window.EventSource = function (url, options) {
      const es = new Native(url, options);
      let handler = null;
      Object.defineProperty(es, 'onmessage', { get: () => handler, set: (h) => { handler = h; } });
      es.addEventListener('message', (e) => {
        if (window.__dropEvents > 0) { window.__dropEvents -= 1; return; }
        if (handler) handler(e);
      });
      return es;
    };
  });
}

export async function dropEvents(page, n) {
  await page.evaluate((k) => { window.__dropEvents = k; }, n);
}

/** Records the text of every notification the page shows, so that a test
 *  that idled meanwhile still sees one that has already timed out. */
export async function recordToasts(context) {
  await context.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          const t = n.querySelector && n.querySelector('.toast-text');
          if (t) window.__toasts.push(t.textContent);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
}

/** How many notifications the page has shown so far (see recordToasts). */
export async function toastCount(page) {
  return page.evaluate(() => window.__toasts.length);
}

/** Waits until a notification shown after the first `from` starts with one of `prefixes`; returns its text. */
export async function waitForToast(page, from, prefixes, timeout = 180000) {
  const handle = await page.waitForFunction(([f, ps]) => window.__toasts.slice(f).find((t) => ps.some((p) => t.startsWith(p))),
    [from, prefixes], { timeout });
  return handle.jsonValue();
}
