// A user saves a fitted study with a bootstrap as a project, closes the
// application, starts it again and opens the file: the same results, the
// project's name in the title, and the unsaved mark only after a change.
// Then the application is killed after a fit: the next start offers the
// unsaved work and restores it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, stopApp, killApp, launchBrowser, idle, openTab, chooseItems, setNumber, recordToasts,
  toastCount, waitForToast, DATA_DIR } from './harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'tessaron-e2e-project-'));
const shots = process.env.TESSARON_SCREENSHOTS;  // a folder: the journey leaves screenshots there
let browser;
const apps = [];

after(async () => {
  if (browser) await browser.close();
  for (const a of apps) await stopApp(a);
});

async function start(env) {
  const app = await startApp(env);
  apps.push(app);
  browser = browser || await launchBrowser();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 1000 } });
  await recordToasts(context);
  const page = await context.newPage();
  await page.goto(app.url);
  await idle(page);
  return { app, page, context };
}

async function uploadAndDiagnose(page) {
  await openTab(page, 'Simulation Diagnostics');
  await page.setInputFiles('#upload_csv', join(DATA_DIR, 'flaw_simulation.csv'));
  await page.waitForFunction(() => document.querySelector('#outcome_col').value === 'Signal');
  await idle(page);
  await page.click('#btn_run_diagnostics');
  await page.waitForSelector('#validation_results_table table');
  await idle(page);
}

async function fit(page) {
  await openTab(page, 'Model Fit');
  await chooseItems(page, 'pod_pois', ['Length']);
  await page.evaluate(() => document.getElementById('pod_model_override').tomselect.setValue('Polynomial'));
  await idle(page);
  const shown = await toastCount(page);
  await page.click('#btn_run_fit');
  assert.match(await waitForToast(page, shown, ['Model Fit Complete', 'Fit Failed']), /^Model Fit Complete/);
  await page.waitForSelector('#fit_stats_table table');
  await idle(page);
}

async function bootstrap(page, n) {
  await openTab(page, 'UQ Analysis');
  await page.waitForSelector('#pod_n_boot');
  await setNumber(page, '#pod_n_boot', n);
  const shown = await toastCount(page);
  await page.click('#btn_run_uq');
  assert.equal(await waitForToast(page, shown, ['Uncertainty Quantification Complete!', 'UQ Failed']),
    'Uncertainty Quantification Complete!');
  await page.waitForSelector('#uq_stats_table table');
  await idle(page);
}

function tableRows(page, sel) {
  return page.$$eval(`${sel} tbody tr`, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
}

// The figures of the results: every image has loaded and has pixels.
async function figuresShown(page, ids) {
  for (const id of ids) {
    await page.waitForFunction((i) => {
      const img = document.querySelector(`[data-plot="${i}"] img`);
      return img && img.complete && img.naturalWidth > 100;
    }, id, { timeout: 60000 });
  }
}

async function projectBar(page) {
  return page.evaluate(() => ({
    title: document.title,
    name: document.getElementById('project_title').textContent,
    mark: !document.getElementById('project_dirty').hidden,
  }));
}

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, name + '.png') });
}

test('a saved project opens after a restart with the same results', async () => {
  const recovery = mkdtempSync(join(tmpdir(), 'tessaron-recovery-'));
  let { app, page, context } = await start({ TESSARON_RECOVERY_DIR: recovery });
  assert.deepEqual(await projectBar(page), { title: 'Tessaron', name: 'Untitled', mark: false });
  await uploadAndDiagnose(page);
  await fit(page);
  await bootstrap(page, 40);
  assert.deepEqual(await projectBar(page), { title: '\u2022 Untitled \u2014 Tessaron', name: 'Untitled', mark: true });
  await shoot(page, 'project-unsaved');
  const fitStats = await tableRows(page, '#fit_stats_table');
  const uqStats = await tableRows(page, '#uq_stats_table');
  assert.equal(uqStats[2][0], 'a90/95 Reliability Index');
  assert.match(uqStats[2][1], /^\d+\.\d{3}$|^Not Reached$/);

  // Save as: the browser downloads NAME.tessaron.
  page.once('dialog', (d) => d.accept('Crack study'));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#project_save_as')]);
  assert.equal(download.suggestedFilename(), 'Crack study.tessaron');
  const saved = join(dir, 'Crack study.tessaron');
  await download.saveAs(saved);
  assert.ok(statSync(saved).size > 1000);
  await page.waitForFunction(() => document.title === 'Crack study \u2014 Tessaron');
  assert.deepEqual(await projectBar(page), { title: 'Crack study \u2014 Tessaron', name: 'Crack study', mark: false });
  await shoot(page, 'project-saved');
  // Saved work leaves no recovery copy behind.
  assert.deepEqual(readdirSync(recovery).filter((f) => f.endsWith('.tessaron')), []);

  // Close the application; start it again.
  await context.close();
  await stopApp(app);
  ({ app, page, context } = await start({ TESSARON_RECOVERY_DIR: recovery }));
  assert.equal(await page.$('#home_recovery .recovery-card'), null);
  const t0 = Date.now();
  await page.setInputFiles('#project_file', saved);
  await page.waitForFunction(() => document.title === 'Crack study \u2014 Tessaron', null, { timeout: 60000 });
  await idle(page);
  console.log(`timing open of the saved project until the page shows it: ${Date.now() - t0} ms`);
  assert.deepEqual(await projectBar(page), { title: 'Crack study \u2014 Tessaron', name: 'Crack study', mark: false });
  assert.equal(await page.textContent('#upload_csv_name'), 'flaw_simulation.csv');
  await openTab(page, 'UQ Analysis');
  assert.deepEqual(await tableRows(page, '#uq_stats_table'), uqStats);
  assert.equal(await page.inputValue('#pod_n_boot'), '40');
  await figuresShown(page, ['plot_curve', 'plot_signal_uq']);
  await openTab(page, 'Model Fit');
  assert.deepEqual(await tableRows(page, '#fit_stats_table'), fitStats);
  await openTab(page, 'PoD Explorer');
  await figuresShown(page, ['plot_explorer', 'plot_signal_explorer']);
  // No fit ran: the opened study answers a slider move at once.
  assert.equal(await page.$('#btn_run_fit.busy'), null);

  // A change marks the project unsaved again.
  await page.evaluate(() => {
    const s = document.getElementById('pod_threshold_slider');
    s.value = Number(s.max) * 0.7;
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForFunction(() => document.title === '\u2022 Crack study \u2014 Tessaron');
  await idle(page);
  assert.equal((await projectBar(page)).mark, true);
  await shoot(page, 'project-reopened-changed');
  await context.close();
});

test('after a crash the next start offers the unsaved work and restores it', async () => {
  const recovery = mkdtempSync(join(tmpdir(), 'tessaron-recovery-'));
  let { app, page, context } = await start({ TESSARON_RECOVERY_DIR: recovery, TESSARON_RECOVERY_SECONDS: '1' });
  await uploadAndDiagnose(page);
  await fit(page);
  const fitStats = await tableRows(page, '#fit_stats_table');
  // The end of the fit is copied at once.
  const copies = () => readdirSync(recovery).filter((f) => f.endsWith('.tessaron'));
  for (let i = 0; i < 100 && copies().length === 0; i++) await page.waitForTimeout(100);
  assert.equal(copies().length, 1);
  const crashed = copies()[0];
  await killApp(app);
  await context.close();

  ({ app, page, context } = await start({ TESSARON_RECOVERY_DIR: recovery, TESSARON_RECOVERY_SECONDS: '1' }));
  await page.waitForSelector('#home_recovery .recovery-item');
  assert.match(await page.textContent('#home_recovery'), /Unsaved work was found/);
  assert.match(await page.textContent('#home_recovery .recovery-item'), /Untitled.*200 data rows/s);
  await shoot(page, 'project-recovery-offer');
  await page.click('#home_recovery .recovery-restore');
  await page.waitForFunction(() => document.title === '\u2022 Untitled \u2014 Tessaron', null, { timeout: 60000 });
  await idle(page);
  assert.equal(await page.$('#home_recovery .recovery-card'), null);
  await openTab(page, 'Model Fit');
  assert.deepEqual(await tableRows(page, '#fit_stats_table'), fitStats);
  await openTab(page, 'PoD Explorer');
  await figuresShown(page, ['plot_explorer']);
  // The crashed process's copy is gone; the restored work has its own.
  assert.equal(existsSync(join(recovery, crashed)), false);
  for (let i = 0; i < 50 && copies().length === 0; i++) await page.waitForTimeout(100);
  assert.equal(copies().length, 1);
  assert.notEqual(copies()[0], crashed);
  await context.close();
});

test('ended by a signal, the unsaved work is kept; a discarded copy is gone for good', async () => {
  const recovery = mkdtempSync(join(tmpdir(), 'tessaron-recovery-'));
  const env = { TESSARON_RECOVERY_DIR: recovery };
  let { app, page, context } = await start(env);
  await openTab(page, 'Simulation Diagnostics');
  await page.setInputFiles('#upload_csv', join(DATA_DIR, 'flaw_simulation.csv'));
  await page.waitForFunction(() => document.title === '\u2022 Untitled \u2014 Tessaron');
  await idle(page);
  // No periodic copy has been written yet (five minutes by default): the
  // copy comes from the end of the process.
  await stopApp(app);
  await context.close();
  assert.equal(readdirSync(recovery).filter((f) => f.endsWith('.tessaron')).length, 1);

  ({ app, page, context } = await start(env));
  await page.waitForSelector('#home_recovery .recovery-item');
  await page.click('#home_recovery .recovery-discard');
  await page.waitForFunction(() => !document.querySelector('#home_recovery .recovery-card'));
  assert.deepEqual(readdirSync(recovery), []);
  assert.deepEqual(await projectBar(page), { title: 'Tessaron', name: 'Untitled', mark: false });
  await context.close();
  await stopApp(app);

  ({ app, page, context } = await start(env));
  await page.waitForTimeout(1000);
  assert.equal(await page.$('#home_recovery .recovery-card'), null);
  await context.close();
});
