// A user fits the PoD model (auto, polynomial degree 4, Kriging), explores
// thresholds and slices, runs and cancels bootstraps, downloads the report
// workbook and the PDF report and reads them back, and sees each reset clear what it must.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, stopApp, launchBrowser, idle, openTab, chooseItems, setNumber, lastToast, timed,
  idleLongerThanKeepAlive, typeThenClick, allowLostEvents, dropEvents, recordToasts, toastCount, waitForToast } from './harness.mjs';

let app, browser, page;
const dir = mkdtempSync(join(tmpdir(), 'tessaron-e2e-'));

function studyCsv(n) {
  // Signal grows with Length, falls with Angle, barely depends on Roughness.
  const lines = ['Length,Angle,Roughness,Signal'];
  let seed = 12345;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  for (let i = 0; i < n; i++) {
    const len = 0.5 + 9.5 * rnd(), ang = 60 * rnd(), rough = 0.1 + 2 * rnd();
    const noise = (rnd() + rnd() + rnd() - 1.5) * (0.3 + 0.05 * len);
    lines.push([len, ang, rough, 2 * len - 0.04 * ang + 0.1 * rough + noise].map((v) => v.toFixed(5)).join(','));
  }
  return lines.join('\n') + '\n';
}

async function imgSrc(page, sel) {
  return page.evaluate((s) => { const i = document.querySelector(s); return i ? i.getAttribute('src') : null; }, sel);
}
async function waitNewImage(page, sel, old) {
  await page.waitForFunction(([s, o]) => {
    const i = document.querySelector(s);
    return i && i.getAttribute('src') !== o && i.complete && i.naturalWidth > 0;
  }, [sel, old], { timeout: 120000 });
}
async function sliderTo(page, id, value) {
  await page.evaluate(([i, v]) => {
    const s = document.getElementById(i);
    s.value = v;
    s.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, value]);
  await page.waitForTimeout(200);
  await idle(page);
}
async function fit(page, pois, nuisances, model, degree, lose = 0) {
  await openTab(page, 'Model Fit');
  await chooseItems(page, 'pod_nuisance', []);
  await chooseItems(page, 'pod_pois', pois);
  await chooseItems(page, 'pod_nuisance', nuisances);
  await page.evaluate((m) => document.getElementById('pod_model_override').tomselect.setValue(m), model);
  await idle(page);
  if (degree) await sliderTo(page, 'pod_poly_degree', degree);
  // The user pauses before the press and while the fit runs; the updates
  // that end the fit come after keep-alives and must still be applied.
  await idleLongerThanKeepAlive(page);
  const t0 = Date.now();
  if (lose) await dropEvents(page, lose);
  const shown = await toastCount(page);
  await page.click('#btn_run_fit');
  await idleLongerThanKeepAlive(page, { jobRunning: true });
  const ended = await waitForToast(page, shown, ['Model Fit Complete', 'Fit Failed']);
  assert.match(ended, /^Model Fit Complete/);
  await page.waitForFunction(() => {
    const i = document.querySelector('#plot_signal img');
    return i && i.complete && i.naturalWidth > 0;
  }, null, { timeout: 60000 });
  await idle(page);
  // Nothing of the running fit stays behind: its toast is gone, its button free.
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#notifications .toast-text')]
    .some((t) => t.textContent.startsWith('Fitting Models'))), false);
  assert.equal(await page.$('#btn_run_fit.busy'), null);
  return timed(`first fit (${model}${degree ? ' ' + degree : ''}) until results show`, t0);
}
function readWorkbook(path) {
  const script = `
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {}
for ws in wb.worksheets:
    out[ws.title] = [[c.value for c in row] for row in ws.iter_rows()]
print(json.dumps(out))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path]).toString());
}

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 1000 } });
  await allowLostEvents(context);
  await recordToasts(context);
  page = await context.newPage();
  await page.goto(app.url);
  await idle(page);
  const file = join(dir, 'study.csv');
  writeFileSync(file, studyCsv(300));
  await openTab(page, 'Simulation Diagnostics');
  await page.setInputFiles('#upload_csv', file);
  await page.waitForFunction(() => document.querySelector('#outcome_col').value === 'Signal');
  await idle(page);
  await page.click('#btn_run_diagnostics');
  await page.waitForSelector('#validation_results_table table');
  await idle(page);
  await idleLongerThanKeepAlive(page);
});

after(async () => {
  if (browser) await browser.close();
  await stopApp(app);
});

test('before a fit the later tabs ask for it', async () => {
  await openTab(page, 'PoD Explorer');
  assert.equal(await page.textContent('#explorer_warnings_ui'), "Please fit a model in the 'Model Fit' tab first.");
  await openTab(page, 'UQ Analysis');
  assert.equal(await page.textContent('#uq_warnings_ui'), "Please fit a model in the 'Model Fit' tab first.");
});

test('three PoIs are refused; PoIs and nuisances exclude each other', async () => {
  await openTab(page, 'Model Fit');
  await chooseItems(page, 'pod_pois', ['Length']);
  const nuisanceChoices = await page.$eval('#pod_nuisance', (s) => Object.keys(s.tomselect.options));
  assert.deepEqual(nuisanceChoices.sort(), ['Angle', 'Roughness']);
  await chooseItems(page, 'pod_pois', ['Length', 'Angle', 'Roughness']);
  await page.click('#btn_run_fit');
  await idle(page);
  assert.equal(await lastToast(page), 'Select 1 or 2 Parameters to visualise.');
  assert.equal(await page.$('#fit_results_ui .card'), null);
});

test('auto fit: metrics, typeset equation, sensitivity, explorer sliders', async () => {
  // The fit's first updates are lost on the way: the page notices the gap
  // (or the keep-alive naming a later update), asks for them, and carries on.
  const asked = await page.evaluate(() => window.tessaronStats().resyncs);
  await fit(page, ['Length'], ['Angle'], 'Auto (Best Fit)', undefined, 2);
  assert.ok(await page.evaluate(() => window.tessaronStats().resyncs) > asked);
  const stats = await page.$$eval('#fit_stats_table tbody tr', (rows) => rows.map((r) => r.cells[0].textContent));
  assert.deepEqual(stats.slice(0, 8), ['Parameter(s) of Interest', 'Nuisance Parameter(s)', 'Sliced Parameter(s)',
    'Total Samples (N)', 'Selected Model', 'Model Fit (CV MSE)', 'Smoothing Bandwidth', 'Error Distribution']);
  assert.ok(stats.includes('Sensitivity (Length)'));
  await page.waitForSelector('#mathjax_equation_ui mjx-container', { timeout: 30000 });
  assert.match(await page.textContent('#sobol_indices_ui'), /Parameter Sensitivity \(Total Effect\)/);

  await openTab(page, 'PoD Explorer');
  await page.waitForSelector('#slice_Roughness');
  const pod = '#explorer_results_ui [data-plot="plot_explorer"] img';
  let old = await imgSrc(page, pod);
  const max = Number(await page.getAttribute('#pod_threshold_slider', 'max'));
  const t0 = Date.now();
  await sliderTo(page, 'pod_threshold_slider', max * 0.8);
  await waitNewImage(page, pod, old);
  timed('threshold-slider move until the new figures show', t0);
  old = await imgSrc(page, pod);
  const t1 = Date.now();
  await sliderTo(page, 'slice_Roughness', 1.5);
  await waitNewImage(page, pod, old);
  timed('slice-slider move until the new figures show', t1);
});

test('bootstrap with progress, cancel, workbook', async () => {
  await openTab(page, 'UQ Analysis');
  await page.waitForSelector('#pod_n_boot');
  assert.match(await page.textContent('#uq_warnings_ui'), /Structural Shape Locked/);
  // An empty count is refused and runs nothing.
  await setNumber(page, '#pod_n_boot', '');
  await page.click('#btn_run_uq');
  await idle(page);
  assert.match(await lastToast(page), /Bootstrap Iterations must be a whole number/);

  // A long run is cancelled: the results stay absent, the server keeps working.
  await typeThenClick(page, '#pod_n_boot', 100000, '#btn_run_uq');
  await page.waitForSelector('.toast-cancel');
  await page.waitForFunction(() => {
    const l = document.querySelector('.progress-label');
    return l && /^[1-9]\d* \//.test(l.textContent);
  }, null, { timeout: 60000 });
  await page.click('.toast-cancel');
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Bootstrap cancelled')), null, { timeout: 60000 });
  assert.equal(await page.$('#uq_results_ui .card'), null);

  // The user waits, then types a count and presses at once; that count runs,
  // and its end arrives after keep-alives while the user waits again.
  await idleLongerThanKeepAlive(page);
  const t0 = Date.now();
  const shown = await toastCount(page);
  await typeThenClick(page, '#pod_n_boot', 300, '#btn_run_uq');
  await idleLongerThanKeepAlive(page, { jobRunning: true });
  assert.equal(await waitForToast(page, shown, ['Uncertainty Quantification Complete!', 'UQ Failed']),
    'Uncertainty Quantification Complete!');
  await page.waitForSelector('#uq_stats_table table');
  timed('300-iteration bootstrap until the results show', t0);
  const metrics = await page.$$eval('#uq_stats_table tbody tr', (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
  assert.deepEqual(metrics.map((m) => m[0]), ['Detection Threshold', 'Bootstrap Iterations', 'a90/95 Reliability Index']);
  assert.equal(metrics[1][1], '300');
  assert.equal(await page.inputValue('#pod_n_boot'), '300');
  assert.equal(await page.$('#btn_run_uq.busy'), null);

  const t1 = Date.now();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download_excel_report')]);
  const path = join(dir, 'report.xlsx');
  await download.saveAs(path);
  timed('workbook download and save', t1);
  assert.equal(download.suggestedFilename(), 'tessaron_pod_report.xlsx');
  const wb = readWorkbook(path);
  assert.deepEqual(Object.keys(wb), ['Summary Metrics', 'PoD Curve Data']);
  assert.deepEqual(wb['Summary Metrics'][0], ['Metric', 'Value']);
  const keys = wb['Summary Metrics'].slice(1).map((r) => r[0]);
  assert.ok(!keys.includes('LaTeX Equation'));
  assert.deepEqual(keys.slice(-3), ['Detection Threshold', 'Bootstrap Iterations', 'a90/95 Reliability Index']);
  assert.deepEqual(wb['PoD Curve Data'][0], ['x_defect_size', 'pod_mean', 'ci_lower', 'ci_upper']);
  assert.equal(wb['PoD Curve Data'].length, 101);
  assert.equal(typeof wb['PoD Curve Data'][1][2], 'number');

  // The PDF report beside it: it parses, every font is embedded, and it
  // states the a90/95 the metrics show.
  const [pdfDownload] = await Promise.all([page.waitForEvent('download'), page.click('#download_pdf_report')]);
  const pdfPath = join(dir, 'report.pdf');
  await pdfDownload.saveAs(pdfPath);
  assert.equal(pdfDownload.suggestedFilename(), 'tessaron_pod_report.pdf');
  const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdfPath], { encoding: 'utf8' }))[1]);
  assert.ok(pages >= 8, `${pages} pages`);
  const fonts = execFileSync('pdffonts', [pdfPath], { encoding: 'utf8' }).trim().split('\n').slice(2);
  assert.ok(fonts.length > 0);
  for (const line of fonts) assert.equal(line.trim().split(/\s+/).at(-5), 'yes', line);
  const text = execFileSync('pdftotext', ['-layout', pdfPath, '-'], { encoding: 'utf8' }).replace(/\s+/g, ' ');
  if (metrics[2][1] === 'Not Reached') {
    assert.match(text, /never reaches 90 %/);
  } else {
    const a9095 = /a90\/95 ([0-9.e+-]+)/.exec(text);
    assert.ok(a9095, 'the report states an a90/95');
    assert.ok(Math.abs(Number(a9095[1]) - Number(metrics[2][1])) <= 0.0005 + 1e-4 * Math.abs(Number(metrics[2][1])),
      `${a9095[1]} against ${metrics[2][1]}`);
  }
  assert.match(text, /Iterations 300/);

  // A slice move removes the uncertainty results and the download.
  await openTab(page, 'PoD Explorer');
  await sliderTo(page, 'slice_Roughness', 1.0);
  await openTab(page, 'UQ Analysis');
  assert.equal(await page.$('#download_excel_report'), null);
  assert.equal(await page.$('#download_pdf_report'), null);
});

test('polynomial degree 4 locks that shape; Kriging locks Kriging; a PoI change clears the fit', async () => {
  await fit(page, ['Length'], ['Angle'], 'Polynomial', 4);
  await openTab(page, 'UQ Analysis');
  assert.match(await page.textContent('#uq_warnings_ui'), /Structural Shape Locked: Polynomial \(Degree 4\)/);
  await fit(page, ['Length', 'Angle'], [], 'Kriging');
  await page.waitForSelector('#mathjax_equation_ui mjx-container', { timeout: 30000 });
  assert.match(await page.textContent('#fit_results_ui'), /Signal Surface/);
  await openTab(page, 'UQ Analysis');
  assert.match(await page.textContent('#uq_warnings_ui'), /Structural Shape Locked: Kriging/);
  await openTab(page, 'Model Fit');
  await chooseItems(page, 'pod_pois', ['Length']);
  assert.equal(await page.$('#fit_results_ui .card'), null);
  await openTab(page, 'UQ Analysis');
  assert.equal(await page.textContent('#uq_warnings_ui'), "Please fit a model in the 'Model Fit' tab first.");
});
