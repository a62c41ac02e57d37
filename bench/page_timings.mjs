// Timings of the application as a user sees them, measured in Chromium:
// first page load; diagnostics of 1000 rows x 5 inputs until the report and
// plots show; an inspector change; the first fit of 500 rows x 3 inputs; a
// threshold and a slice move; a 1000-iteration bootstrap; the workbook
// download. Ten moves of each slider give a median and a maximum. Prints
// the figures; asserts nothing.
//
//   TESSARON_RUN_APP=build/app/run_app node bench/page_timings.mjs
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, stopApp, launchBrowser, idle, openTab, chooseItems, setNumber } from '../tests/e2e/harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'tessaron-bench-'));
let seed = 7;
const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };

function table(n, p) {
  const names = Array.from({ length: p }, (_, j) => `x${j + 1}`);
  const lines = [[...names, 'Signal'].join(',')];
  for (let i = 0; i < n; i++) {
    const x = names.map(() => rnd() * 10);
    const y = x.reduce((s, v, j) => s + (j + 1) * 0.3 * v, 0) + 0.3 * (rnd() - 0.5) * (1 + 0.1 * x[0]);
    lines.push([...x, y].map((v) => v.toFixed(5)).join(','));
  }
  return lines.join('\n') + '\n';
}

async function measure(label, fn) {
  const t0 = performance.now();
  await fn();
  console.log(`${label.padEnd(58)} ${(performance.now() - t0).toFixed(0).padStart(7)} ms`);
}

async function newImage(page, sel, old) {
  await page.waitForFunction(([s, o]) => {
    const i = document.querySelector(s);
    return i && i.getAttribute('src') !== o && i.complete && i.naturalWidth > 0;
  }, [sel, old], { timeout: 300000 });
}
const src = (page, sel) => page.evaluate((s) => document.querySelector(s)?.getAttribute('src') ?? null, sel);
async function slide(page, id, v) {
  await page.evaluate(([i, x]) => {
    const s = document.getElementById(i);
    s.value = x;
    s.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, v]);
}

const app = await startApp();
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 1000 } })).newPage();
  await measure('first page load', async () => {
    await page.goto(app.url);
    await page.waitForSelector('#variable_rows_container .design-row', { state: 'attached' });
  });
  await idle(page);
  await openTab(page, 'Simulation Diagnostics');
  const big = join(dir, 'big.csv');
  writeFileSync(big, table(1000, 5));
  await page.setInputFiles('#upload_csv', big);
  await page.waitForFunction(() => document.querySelector('#outcome_col').value === 'Signal');
  await idle(page);
  await measure('Run Diagnostics, 1000 rows x 5 inputs, until report and plots', async () => {
    await page.click('#btn_run_diagnostics');
    await page.waitForFunction(() => ['#viz_variable_plot img', '#viz_coverage_overview img', '#viz_diagnostics_state img']
      .every((s) => { const i = document.querySelector(s); return i && i.complete && i.naturalWidth > 0; }), null, { timeout: 300000 });
  });
  const old = await src(page, '#viz_variable_plot img');
  await measure('inspector change until the new plot shows', async () => {
    await page.evaluate(() => document.getElementById('viz_variable').tomselect.setValue('x3'));
    await newImage(page, '#viz_variable_plot img', old);
  });

  const mid = join(dir, 'mid.csv');
  writeFileSync(mid, table(500, 3));
  await page.setInputFiles('#upload_csv', mid);
  await page.waitForFunction(() => Object.keys(document.getElementById('input_cols').tomselect.options).length === 4);
  await idle(page);
  await page.click('#btn_run_diagnostics');
  await page.waitForSelector('#validation_results_table table');
  await idle(page);
  await openTab(page, 'Model Fit');
  await chooseItems(page, 'pod_pois', ['x1']);
  await chooseItems(page, 'pod_nuisance', ['x2']);
  await measure('first fit, 500 rows x 3 inputs, until all results show', async () => {
    await page.click('#btn_run_fit');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Model Fit Complete')), null, { timeout: 300000 });
    await page.waitForFunction(() => ['#plot_signal img', '#plot_model_selection img'].every((s) => { const i = document.querySelector(s); return i && i.complete && i.naturalWidth > 0; }));
    await page.waitForSelector('#mathjax_equation_ui mjx-container');
  });
  await openTab(page, 'PoD Explorer');
  await page.waitForSelector('#slice_x3');
  await idle(page);
  const pod = '[data-plot="plot_explorer"] img';
  // Ten moves of each slider, each timed until the new figure has loaded.
  const moves = async (label, id, values) => {
    const times = [];
    for (const v of values) {
      const before = await src(page, pod);
      const t0 = performance.now();
      await slide(page, id, v);
      await newImage(page, pod, before);
      times.push(performance.now() - t0);
      await idle(page);
    }
    const sorted = [...times].sort((a, b) => a - b);
    const median = (sorted[4] + sorted[5]) / 2;
    console.log(`${label.padEnd(58)} median ${median.toFixed(0).padStart(5)} ms, max ${sorted[9].toFixed(0).padStart(5)} ms` +
                ` (${times.map((t) => t.toFixed(0)).join(', ')})`);
  };
  const max = Number(await page.getAttribute('#pod_threshold_slider', 'max'));
  const min = Number(await page.getAttribute('#pod_threshold_slider', 'min'));
  await moves('threshold-slider move until the new figure shows (10)', 'pod_threshold_slider',
    Array.from({ length: 10 }, (_, k) => min + (max - min) * (0.25 + 0.05 * k)));
  await moves('slice-slider move until the new figure shows (10)', 'slice_x3',
    Array.from({ length: 10 }, (_, k) => 1 + 0.8 * k));
  await openTab(page, 'UQ Analysis');
  await page.waitForSelector('#pod_n_boot');
  await setNumber(page, '#pod_n_boot', 1000);
  await measure('1000-iteration bootstrap (polynomial) until the results show', async () => {
    await page.click('#btn_run_uq');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Uncertainty Quantification Complete!'), null, { timeout: 300000 });
    await page.waitForFunction(() => { const i = document.querySelector('#plot_curve img'); return i && i.complete && i.naturalWidth > 0; });
  });
  await measure('workbook request until its bytes arrive', async () => {
    await page.evaluate(async () => {
      const r = await fetch(document.getElementById('download_excel_report').getAttribute('href'));
      await r.arrayBuffer();
    });
  });
  await measure('workbook through the browser\'s download manager', async () => {
    const [d] = await Promise.all([page.waitForEvent('download'), page.click('#download_excel_report')]);
    await d.path();
  });
} finally {
  await browser.close();
  await stopApp(app);
}
