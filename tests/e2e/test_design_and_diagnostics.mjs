// A user designs an experiment, uploads simulation results with awkward
// headers, runs diagnostics that pass and that fail, inspects the plots,
// downloads remediation samples, changes a threshold and restarts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, stopApp, launchBrowser, idle, openTab, chooseItems, setNumber, lastToast, imageSize, timed,
  idleLongerThanKeepAlive, typeThenClick } from './harness.mjs';

let app, browser, page;
const dir = mkdtempSync(join(tmpdir(), 'tessaron-e2e-'));

function runsCsv(n, header, signal) {
  const lines = [header];
  for (let i = 0; i < n; i++) {
    const len = 0.5 + 9.5 * ((i * 37) % n) / n;
    const ang = 60 * ((i * 53) % n) / n;
    lines.push([len.toFixed(4), ang.toFixed(3), signal(len, ang, i).toFixed(5)].join(','));
  }
  return lines.join('\n') + '\n';
}

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 1000 } });
  page = await context.newPage();
  const t0 = Date.now();
  await page.goto(app.url);
  await page.waitForSelector('#variable_rows_container .design-row', { state: 'attached' });
  await idle(page);
  timed('first page load', t0);
  // A user reads the Home tab first: the event stream idles meanwhile.
  await idleLongerThanKeepAlive(page);
});

after(async () => {
  if (browser) await browser.close();
  await stopApp(app);
});

test('the page frame: brand, six tabs in order, closed accordion', async () => {
  assert.equal(await page.textContent('.navbar-brand'), 'Tessaron');
  const tabs = await page.$$eval('#navbar .nav-link', (links) => links.map((l) => l.textContent.trim()));
  assert.deepEqual(tabs, ['Home', 'Experimental Design', 'Simulation Diagnostics', 'Model Fit', 'PoD Explorer', 'UQ Analysis']);
  assert.equal(await page.isVisible('#thresholds_panel'), false);
  assert.match(await page.textContent('#home_modules'), /5\. Uncertainty Quantification/);
});

test('experimental design: validation modal, generation, download', async () => {
  await openTab(page, 'Experimental Design');
  await page.click('#add_variable_btn');
  await idle(page);
  await page.fill('#var_name_0', 'a<b>');
  await page.fill('#var_name_1', '');
  await page.waitForTimeout(300);
  await idle(page);
  await page.click('#generate_btn');
  await page.waitForSelector('#modal.show');
  const items = await page.$$eval('#modal_body li', (lis) => lis.map((l) => l.textContent));
  assert.deepEqual(items, ['An active row is missing a variable name.']);
  await page.waitForTimeout(400);  // the modal's opening transition
  await page.keyboard.press('Escape');
  await page.waitForSelector('#modal', { state: 'hidden' });

  await page.fill('#var_name_1', 'Angle');
  await page.fill('#var_min_1', '0');
  await page.fill('#var_max_1', '60');
  // Typed and pressed at once: the press must see the typed count and
  // range, and no late value may clear the design afterwards.
  await typeThenClick(page, '#num_rows', 12, '#generate_btn');
  await page.waitForSelector('#preview_experimental_design table');
  await idle(page);
  assert.equal(await page.$$eval('#preview_experimental_design tbody tr', (r) => r.length), 12);
  assert.equal(await lastToast(page), 'Success! Framework generated.');
  await page.waitForTimeout(600);
  await idle(page);
  assert.equal(await page.$$eval('#preview_experimental_design tbody tr', (r) => r.length), 12);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download_lhs')]);
  assert.equal(download.suggestedFilename(), 'generated_sample.csv');
  const path = join(dir, 'design.csv');
  await download.saveAs(path);
  const lines = readFileSync(path, 'utf8').trim().split('\n');
  assert.equal(lines[0], 'a<b>,Angle');
  assert.equal(lines.length, 13);
  for (const line of lines.slice(1)) {
    const [a, b] = line.split(',').map(Number);
    assert.ok(a >= 0 && a <= 10 && b >= 0 && b <= 60);
  }
  // The markup in the name was shown as text, never as an element.
  assert.equal(await page.$$eval('#preview_experimental_design b', (b) => b.length), 0);
  await page.click('#remove_1');
  await idle(page);
  assert.equal(await page.$('#preview_experimental_design table'), null);
  assert.equal(await page.$('#download_lhs'), null);
});

test('upload with awkward headers, diagnostics that pass, inspector plots', async () => {
  await openTab(page, 'Simulation Diagnostics');
  const file = join(dir, 'runs.csv');
  writeFileSync(file, runsCsv(200, '  Flaw Length (mm) ,Angle [°],<b>Signal</b>',
                              (l, a, i) => 2 * l + 0.05 * a + 0.2 * Math.sin(i)));
  await page.setInputFiles('#upload_csv', file);
  await page.waitForFunction(() => document.querySelector('#outcome_col').value === 'bSignalb');
  await idle(page);
  const inputs = await page.$eval('#input_cols', (s) => s.tomselect.getValue());
  assert.deepEqual(inputs, ['Flaw_Length_mm', 'Angle_']);
  assert.match(await page.textContent('#validation_status'), /Ready to run diagnostics/);
  assert.equal(await page.$$eval('#dynamic_preview_card tbody tr', (r) => r.length), 5);

  const t0 = Date.now();
  await page.click('#btn_run_diagnostics');
  await page.waitForSelector('#viz_variable_plot img');
  await page.waitForFunction(() => {
    const img = document.querySelector('#viz_diagnostics_state img');
    return img && img.complete && img.naturalWidth > 0;
  });
  timed('run diagnostics (200 rows) until report and plots show', t0);
  assert.match(await page.textContent('#validation_status'), /Validation Passed/);
  assert.equal(await page.$('#remediation_ui .card'), null);
  const badge = await page.textContent('#viz_diagnostic_badge');
  assert.match(badge, /All Diagnostics Passed/);

  const before = await imageSize(page, '#viz_variable_plot img');
  assert.ok(before.w > 100);
  const t1 = Date.now();
  await page.evaluate(() => document.getElementById('viz_plot_type').tomselect.setValue('vs Outcome'));
  await page.waitForFunction((src) => {
    const img = document.querySelector('#viz_variable_plot img');
    return img && img.getAttribute('src') !== src && img.complete && img.naturalWidth > 0;
  }, before.src);
  timed('inspector change until the new plot shows', t1);
});

test('diagnostics that fail offer remediation samples', async () => {
  const file = join(dir, 'noisy.csv');
  writeFileSync(file, runsCsv(40, 'Length,Angle,Signal', (l, a, i) => ((i * 7919) % 13) - 6));
  await page.setInputFiles('#upload_csv', file);
  await page.waitForFunction(() => document.querySelector('#outcome_col').value === 'Signal');
  await idle(page);
  await page.click('#btn_run_diagnostics');
  await page.waitForSelector('#remediation_ui .card');
  assert.match(await page.textContent('#validation_status'), /Issues Detected/);
  assert.equal(await page.inputValue('#n_new_samples'), '10');
  await idleLongerThanKeepAlive(page);
  // A count typed and pressed at once is the count that runs.
  await typeThenClick(page, '#n_new_samples', 7, '#btn_refine');
  await page.waitForSelector('#download_new_samples');
  await idle(page);
  assert.equal(await lastToast(page), 'Generated 7 targeted samples.');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download_new_samples')]);
  assert.equal(download.suggestedFilename(), 'remediation_samples.csv');
  const path = join(dir, 'more.csv');
  await download.saveAs(path);
  const lines = readFileSync(path, 'utf8').trim().split('\n');
  assert.equal(lines[0], 'Length,Angle,Refinement_Reason');
  assert.ok(lines.length > 1);
});

test('a threshold change clears the diagnostics; restart empties everything', async () => {
  await page.click('button[data-bs-target="#thresholds_panel"]');
  await page.waitForSelector('#ui_min_r2', { state: 'visible' });
  await setNumber(page, '#ui_min_r2', 0.7);
  assert.match(await page.textContent('#validation_status'), /Ready to run diagnostics/);
  assert.equal(await page.$('#validation_results_table table'), null);
  assert.equal(await page.$('#remediation_ui .card'), null);

  await page.click('#btn_restart');
  await idle(page);
  assert.equal(await lastToast(page), 'App state completely cleared. Ready for a new dataset.');
  assert.deepEqual(await page.$eval('#input_cols', (s) => s.tomselect.getValue()), []);
  assert.equal(await page.$('#dynamic_preview_card .card'), null);
  await openTab(page, 'Model Fit');
  assert.match(await page.textContent('#fit_warnings_ui'), /Please upload data/);
});
