// The page's side of the application: it reports input changes, button
// presses and uploads to this page's session on the local server, and
// applies the updates the server sends back (outputs, input updates,
// notifications, a modal, inserted or removed fragments, busy buttons,
// progress). It holds no state of the analysis and no business rules: what
// an output shows is decided by the server. Text from the server is always
// inserted as text.
(function () {
  'use strict';

  const HEADERS = { 'X-Requested-With': 'tessaron' };
  let sid = null;
  let uploadLimit = 0;
  let nextSeq = 0;                // number of the next update to apply
  let heardOf = 0;                // one past the highest update number the page has heard of
  const early = new Map();        // updates that arrived before their turn
  const widgets = new Map();      // input id -> {get, set, destroy, el}
  let suppress = 0;               // > 0 while the server's own updates are applied

  // ------------------------------------------------------------------ transport

  // Requests go one at a time, in the order the user acted, so the session
  // applies them in that order; a newer value of an input that is still
  // waiting replaces the older one (sliders send many) unless a press or an
  // upload waits after it.
  const queue = [];
  let busyRequest = false;
  // Inputs typed but not yet sent (number and text fields wait for a pause
  // in typing): id -> function that sends the value now.
  const unsent = new Map();

  function enqueue(item) {
    if (item.kind === 'input') {
      const at = queue.findIndex((q) => q.kind === 'input' && q.body.id === item.body.id);
      if (at >= 0 && queue.slice(at + 1).every((q) => q.kind === 'input')) { queue[at].body.value = item.body.value; return; }
    }
    queue.push(item);
    pump();
  }

  // Sends every typed value still waiting, so that a press or an upload that
  // follows reaches the session after them.
  function sendUnsent() { [...unsent.values()].forEach((send) => send()); }

  function post(kind, body) {
    return fetch(`/api/session/${sid}/${kind}`, {
      method: 'POST', headers: { ...HEADERS, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
  }

  async function pump() {
    if (busyRequest || !sid) return;
    const item = queue.shift();
    if (!item) return;
    busyRequest = true;
    try {
      if (item.kind === 'upload') await sendFile(item.file, item.as);
      else if (item.kind === 'task') await item.run();
      else await handleResponse(await post(item.kind, item.body));
    } catch (e) {
      toast({ text: 'The application did not answer: ' + e, type: 'error', duration: 8 });
    } finally {
      if (item.done) item.done();
      busyRequest = false;
      pump();
    }
  }

  async function handleResponse(res) {
    if (res.status === 404) { sessionEnded(); return; }
    if (!res.ok) {
      toast({ text: 'The request was refused (' + res.status + ').', type: 'error', duration: 8 });
      return;
    }
    receive(await res.json());
  }

  function sendInput(id, value) { enqueue({ kind: 'input', body: { id, value } }); }

  function sendClick(id, button) {
    sendUnsent();
    const task = button && button.hasAttribute('data-task');
    if (task) setBusy(id, true, true);
    enqueue({ kind: 'click', body: { id }, done: task ? () => setBusy(id, false, true) : null });
  }

  // Updates are applied in the order the session made them. One that never
  // arrives (a dropped event) must not hold the rest back: when the page
  // has lacked an update for a while, it asks the session for everything
  // from there (or for its whole state) and carries on.
  const GAP_MS = 1500;
  let gapTimer = null;
  let gapAt = -1;
  let resyncing = false;
  const stats = { syncs: 0, resyncs: 0, full: 0 };

  function receive(update) {
    if (typeof update.seq !== 'number') { apply(update); return; }
    if (update.seq < nextSeq) return;  // applied already (a replayed update)
    early.set(update.seq, update);
    heardOf = Math.max(heardOf, update.seq + 1);
    while (early.has(nextSeq)) {
      const u = early.get(nextSeq);
      early.delete(nextSeq);
      nextSeq += 1;
      apply(u);
    }
    watchGap();
  }

  function heard(seq) {
    heardOf = Math.max(heardOf, seq);
    watchGap();
  }

  function watchGap() {
    if (heardOf <= nextSeq) { clearTimeout(gapTimer); gapTimer = null; gapAt = -1; return; }
    if (gapTimer && gapAt === nextSeq) return;
    clearTimeout(gapTimer);
    gapAt = nextSeq;
    gapTimer = setTimeout(() => { gapTimer = null; if (heardOf > nextSeq && gapAt === nextSeq) resync(); }, GAP_MS);
  }

  async function resync() {
    if (resyncing || !sid) return;
    resyncing = true;
    try {
      const res = await post('resync', { from: nextSeq });
      if (res.status === 404) { sessionEnded(); return; }
      if (!res.ok) return;
      const body = await res.json();
      stats.resyncs += 1;
      if (body.full && body.updates.length) {
        stats.full += 1;
        // The whole state, in place of everything before it.
        const u = body.updates[0];
        [...early.keys()].forEach((k) => { if (k < u.seq) early.delete(k); });
        nextSeq = Math.max(nextSeq, u.seq);
      }
      body.updates.forEach(receive);
    } catch (e) {
      // The next gap check asks again.
    } finally {
      resyncing = false;
      gapAt = -1;
      watchGap();
    }
  }

  function sessionEnded() {
    toast({ text: "This page's session has ended. Reload the page to start again.", type: 'error', duration: null });
  }

  function uploadFile(file) {
    const name = document.getElementById('upload_csv_name');
    name.textContent = file.name;
    if (uploadLimit && file.size > uploadLimit + 1048576) {
      // Larger than the server accepts at all: it would refuse the request.
      toast({ text: `The file '${file.name}' is larger than the upload limit of ${Math.floor(uploadLimit / 1048576)} MB. Nothing was changed.`, type: 'error', duration: 8 });
      return;
    }
    sendUnsent();
    enqueue({ kind: 'upload', file });
  }

  // Sends one file (in turn with the other requests) with a progress bar;
  // `as` names what the file is when it is not a data table ('project').
  function sendFile(file, as) {
    const bar = as ? document.createElement('div') : document.getElementById('upload_csv_progress');
    bar.classList.remove('d-none');
    const inner = bar.querySelector('.progress-bar') || bar;
    inner.style.width = '0%';
    const form = new FormData();
    form.append('file', file, file.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/api/session/${sid}/upload` + (as ? `?as=${encodeURIComponent(as)}` : ''));
    xhr.setRequestHeader('X-Requested-With', 'tessaron');
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) inner.style.width = (100 * e.loaded / e.total) + '%'; };
    return new Promise((resolve) => {
      xhr.onload = () => {
        inner.style.width = '100%';
        setTimeout(() => bar.classList.add('d-none'), 400);
        if (xhr.status === 200) receive(JSON.parse(xhr.responseText));
        else if (xhr.status === 404) sessionEnded();
        else toast({ text: `The upload of '${file.name}' was refused (${xhr.status}).`, type: 'error', duration: 8 });
        resolve();
      };
      xhr.onerror = () => { bar.classList.add('d-none'); toast({ text: 'The upload failed.', type: 'error', duration: 8 }); resolve(); };
      xhr.send(form);
    });
  }

  async function start() {
    const res = await fetch('/api/session', { method: 'POST', headers: HEADERS });
    const body = await res.json();
    sid = body.sid;
    uploadLimit = body.upload_limit_bytes;
    receive(body.update);
    const events = new EventSource(`/api/session/${sid}/events`);
    events.onmessage = (e) => receive(JSON.parse(e.data));
    // An idle stream names the next update number: a page that lost the
    // last update learns of it here.
    events.addEventListener('sync', (e) => {
      stats.syncs += 1;
      try { heard(JSON.parse(e.data).seq); } catch (err) { /* not a number: nothing to learn */ }
    });
    window.addEventListener('pagehide', () => {
      fetch(`/api/session/${sid}/close`, { method: 'POST', headers: HEADERS, keepalive: true }).catch(() => {});
    });
    pump();
  }

  // ------------------------------------------------------------------ updates

  function apply(u) {
    suppress += 1;
    try {
      (u.remove || []).forEach((id) => { const e = document.getElementById(id); if (e) { destroyWidgets(e); e.remove(); } });
      (u.insert || []).forEach((ins) => {
        const box = document.getElementById(ins.container);
        if (box) box.appendChild(render(ins.node));
      });
      (u.outputs || []).forEach((o) => setOutput(o.id, o.node));
      Object.entries(u.inputs || {}).forEach(([id, change]) => { const w = widgets.get(id); if (w) w.set(change); });
      Object.entries(u.busy || {}).forEach(([id, busy]) => setBusy(id, busy));
    } finally {
      suppress -= 1;
    }
    if (u.project && window.tessaronProject) window.tessaronProject.show(u.project, !!u.full);
    (u.remove_notifications || []).forEach(removeToast);
    (u.notifications || []).forEach(toast);
    (u.progress || []).forEach(progress);
    if (u.modal) showModal(u.modal);
    evaluateConditions();
  }

  function setOutput(id, node) {
    const box = document.getElementById(id);
    if (!box) return;
    destroyWidgets(box);
    box.replaceChildren();
    if (node !== null && node !== undefined) {
      const child = render(node, true);
      if (child) box.appendChild(child);
    }
    box.dataset.filled = node === null || node === undefined ? '' : '1';
  }

  function destroyWidgets(root) {
    root.querySelectorAll('[data-widget-id]').forEach((e) => {
      const id = e.dataset.widgetId;
      const w = widgets.get(id);
      if (w && w.el === e) { if (w.destroy) w.destroy(); widgets.delete(id); }
    });
  }

  // ------------------------------------------------------------------ rendering

  const ALLOWED_ATTRS = new Set(['title', 'role', 'aria-label', 'data-action', 'colspan', 'scope']);

  function render(node, asOutput) {
    if (typeof node === 'string') return document.createTextNode(node);
    if (node === null || typeof node !== 'object') return document.createTextNode('');
    if (node.w) return renderWidget(node, asOutput);
    const e = document.createElement(node.t || 'div');
    if (node.id) e.id = node.id;
    if (node.c) e.className = node.c;
    if (node.s) e.style.cssText = node.s;
    Object.entries(node.a || {}).forEach(([k, v]) => { if (ALLOWED_ATTRS.has(k)) e.setAttribute(k, v); });
    if (node.showIf) { e.dataset.showInput = node.showIf.input; e.dataset.showEquals = node.showIf.equals; }
    (node.k || []).forEach((child) => e.appendChild(render(child)));
    return e;
  }

  function labelled(id, label, control) {
    const box = document.createElement('div');
    box.className = 'mb-3 widget';
    if (label) {
      const l = document.createElement('label');
      l.className = 'form-label';
      l.htmlFor = id;
      l.textContent = label;
      box.appendChild(l);
    }
    box.appendChild(control);
    return box;
  }

  function register(id, el, api) {
    el.dataset.widgetId = id;
    const old = widgets.get(id);
    if (old && old.el !== el && old.destroy) old.destroy();
    widgets.set(id, { el, ...api });
  }

  function numberOrNull(text) {
    if (text === '' || text === null) return null;
    const x = Number(text);
    return Number.isFinite(x) ? x : null;
  }

  // Sends input `id` (its value read by `read`) after `ms` without typing,
  // or at once when a press or an upload comes first (sendUnsent).
  function sendAfterPause(id, read, ms) {
    let t = null;
    const now = () => { clearTimeout(t); t = null; if (unsent.get(id) === now) unsent.delete(id); sendInput(id, read()); };
    return () => { clearTimeout(t); unsent.set(id, now); t = setTimeout(now, ms); };
  }

  function renderWidget(n, asOutput) {
    switch (n.w) {
      case 'select': return selectWidget(n, false);
      case 'multiselect': return selectWidget(n, true);
      case 'slider': return sliderWidget(n);
      case 'numeric': return numericWidget(n);
      case 'text': return textWidget(n);
      case 'checkbox': return checkboxWidget(n);
      case 'button': return buttonWidget(n);
      case 'grid': return gridWidget(n);
      case 'plot': return plotWidget(n, asOutput);
      case 'download': return downloadWidget(n);
      case 'math': return mathWidget(n);
      default: return document.createTextNode('');
    }
  }

  function tomSelect(select, multiple, onChange) {
    const ts = new TomSelect(select, {
      plugins: multiple ? ['remove_button'] : [],
      maxItems: multiple ? null : 1,
      hideSelected: multiple,
      closeAfterSelect: !multiple,
      allowEmptyOption: true,
      onChange: () => { evaluateConditions(); if (!suppress) onChange(); },
      render: {
        option: (data, escape) => `<div>${escape(data.text)}</div>`,
        item: (data, escape) => `<div>${escape(data.text)}</div>`,
      },
    });
    return ts;
  }

  function setSelectChoices(ts, choices, value, multiple) {
    suppress += 1;
    try {
      ts.clear(true);
      ts.clearOptions();
      (choices || []).forEach((c) => ts.addOption({ value: c, text: c }));
      ts.refreshOptions(false);
      const v = multiple ? (value || []) : (value === null || value === undefined ? [] : [value]);
      ts.setValue(v, true);
    } finally {
      suppress -= 1;
    }
  }

  // Binds a <select> as a Tom Select input whose choices the server sets.
  function bindSelect(select, multiple, choices, value) {
    const ts = tomSelect(select, multiple, () => sendInput(select.id, get()));
    function get() {
      const v = ts.getValue();
      return multiple ? (Array.isArray(v) ? v : (v ? [v] : [])) : (v === '' ? null : v);
    }
    if (choices) setSelectChoices(ts, choices, value, multiple);
    register(select.id, select, {
      get,
      set: (change) => {
        if (change.choices) choices = change.choices;
        setSelectChoices(ts, choices || [], change.value !== undefined ? change.value : get(), multiple);
      },
      destroy: () => ts.destroy(),
    });
  }

  function selectWidget(n, multiple) {
    const select = document.createElement('select');
    select.id = n.id;
    if (multiple) select.multiple = true;
    const box = labelled(n.id, n.label, select);
    bindSelect(select, multiple, n.choices || [], n.value);
    return box;
  }

  function formatSliderValue(v, step) {
    const decimals = Math.min(6, Math.max(0, -Math.floor(Math.log10(step || 1) + 1e-9)));
    const text = Number(v).toFixed(decimals);
    // A value that rounds to zero is shown as 0, never as -0.0.
    return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
  }

  function sliderWidget(n) {
    const input = document.createElement('input');
    input.type = 'range';
    input.className = 'form-range';
    input.id = n.id;
    input.min = n.min;
    input.max = n.max;
    input.step = n.step;
    input.value = n.value;
    const box = document.createElement('div');
    box.className = 'mb-3 widget slider-widget';
    const head = document.createElement('div');
    head.className = 'd-flex justify-content-between align-items-baseline';
    const label = document.createElement('label');
    label.className = 'form-label';
    label.htmlFor = n.id;
    label.textContent = n.label;
    const shown = document.createElement('span');
    shown.className = 'badge bg-primary slider-value';
    shown.textContent = formatSliderValue(n.value, n.step);
    head.append(label, shown);
    const ends = document.createElement('div');
    ends.className = 'd-flex justify-content-between small text-muted';
    const lo = document.createElement('span'); lo.textContent = formatSliderValue(n.min, n.step);
    const hi = document.createElement('span'); hi.textContent = formatSliderValue(n.max, n.step);
    ends.append(lo, hi);
    box.append(head, input, ends);
    // No delay: a value still waiting to be sent is replaced by the newest
    // one (see enqueue), so a drag sends as fast as the server answers.
    const send = () => sendInput(n.id, Number(input.value));
    input.addEventListener('input', () => { shown.textContent = formatSliderValue(input.value, n.step); if (!suppress) send(); });
    register(n.id, input, {
      get: () => Number(input.value),
      set: (change) => { if (change.value !== undefined) { input.value = change.value; shown.textContent = formatSliderValue(input.value, n.step); } },
    });
    return box;
  }

  function numericWidget(n) {
    const input = document.createElement('input');
    input.type = 'number';
    input.className = 'form-control';
    input.id = n.id;
    if (n.value !== null && n.value !== undefined) input.value = n.value;
    if (n.min !== undefined) input.min = n.min;
    if (n.max !== undefined && n.max !== null) input.max = n.max;
    if (n.step !== undefined) input.step = n.step;
    if (n.width) { input.style.width = n.width; input.classList.add('mx-auto'); }
    bindNumeric(n.id, input);
    return n.label ? labelled(n.id, n.label, input) : input;
  }

  function bindNumeric(id, input) {
    const send = sendAfterPause(id, () => numberOrNull(input.value), 250);
    input.addEventListener('input', () => { if (!suppress) send(); });
    register(id, input, {
      get: () => numberOrNull(input.value),
      set: (change) => { if (change.value !== undefined) input.value = change.value === null ? '' : change.value; },
    });
  }

  function textWidget(n) {
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'form-control';
    input.id = n.id;
    input.value = n.value || '';
    if (n.placeholder) input.placeholder = n.placeholder;
    const send = sendAfterPause(n.id, () => input.value, 200);
    input.addEventListener('input', () => { if (!suppress) send(); });
    register(n.id, input, { get: () => input.value, set: (change) => { if (change.value !== undefined) input.value = change.value; } });
    return input;
  }

  function checkboxWidget(n) {
    const box = document.createElement('div');
    box.className = 'form-check widget';
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.className = 'form-check-input';
    input.id = n.id;
    input.checked = !!n.value;
    const label = document.createElement('label');
    label.className = 'form-check-label';
    label.htmlFor = n.id;
    label.textContent = n.label;
    box.append(input, label);
    input.addEventListener('change', () => { if (!suppress) sendInput(n.id, input.checked); });
    register(n.id, input, { get: () => input.checked, set: (change) => { if (change.value !== undefined) input.checked = !!change.value; } });
    return box;
  }

  function iconEl(name) {
    const i = document.createElement('i');
    i.className = 'fa-solid fa-' + name;
    return i;
  }

  function buttonWidget(n) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn ' + (n.c || '');
    b.id = n.id;
    b.dataset.click = n.id;
    if (n.task) b.setAttribute('data-task', '');
    if (n.icon) b.appendChild(iconEl(n.icon));
    if (n.label) b.appendChild(document.createTextNode(' ' + n.label));
    return b;
  }

  const NUMBER_CELL = /^[<>=≤≥ ]*[-+]?(\d|\.\d|nan$|inf)/i;

  function gridWidget(n) {
    const wrap = document.createElement('div');
    wrap.className = 'data-grid';
    if (n.id) wrap.id = n.id;
    if (n.h) wrap.style.maxHeight = n.h + 'px';
    const table = document.createElement('table');
    table.className = 'table table-sm table-hover mb-0';
    const thead = document.createElement('thead');
    const hr = document.createElement('tr');
    (n.columns || []).forEach((c) => { const th = document.createElement('th'); th.textContent = c; hr.appendChild(th); });
    thead.appendChild(hr);
    const tbody = document.createElement('tbody');
    (n.rows || []).forEach((r) => {
      const tr = document.createElement('tr');
      r.forEach((cell) => {
        const td = document.createElement('td');
        if (cell && typeof cell === 'object') { td.textContent = cell.v; if (cell.c) td.className = cell.c; }
        else td.textContent = cell;
        // Numbers stay whole; names and texts may wrap to fit the card.
        if (NUMBER_CELL.test(td.textContent)) td.classList.add('num');
        tr.appendChild(td);
      });
      tbody.appendChild(tr);
    });
    table.append(thead, tbody);
    wrap.appendChild(table);
    return wrap;
  }

  function plotWidget(n, asOutput) {
    const box = document.createElement('div');
    box.className = 'plot-output';
    // A plot that is an output's whole content lives in the output's own
    // element, which carries the id already.
    if (!asOutput) box.id = n.id;
    box.dataset.plot = n.id;
    if (!n.src) return box;
    box.style.minHeight = n.h + 'px';
    const img = document.createElement('img');
    img.alt = '';
    img.onerror = () => { img.remove(); };
    img.onload = () => { box.style.minHeight = ''; };
    // The image is asked for once the box is on the page and has a width:
    // the server draws it for that width and the screen's pixel ratio.
    img.dataset.base = n.src;
    box.appendChild(img);
    schedulePlots();
    return box;
  }

  let plotsScheduled = false;
  function schedulePlots() {
    if (plotsScheduled) return;
    plotsScheduled = true;
    requestAnimationFrame(() => { plotsScheduled = false; sizePlots(); });
  }

  // Asks for every plot image whose box width is known (boxes in hidden
  // tabs wait until their tab is shown) and again when a box has changed
  // its width by more than a tenth (a resized window, a full-screen card).
  function sizePlots() {
    const ratio = Math.round(Math.min(3, Math.max(1, window.devicePixelRatio || 1)) * 100) / 100;
    document.querySelectorAll('.plot-output img[data-base]').forEach((img) => {
      const w = Math.floor(img.parentElement.clientWidth);
      if (w <= 0) return;
      const old = Number(img.dataset.w || 0);
      if (old && Math.abs(w - old) <= 0.1 * old && Number(img.dataset.ratio) === ratio) return;
      img.dataset.w = String(w);
      img.dataset.ratio = String(ratio);
      img.src = `${img.dataset.base}?w=${w}&dpr=${ratio}`;
    });
  }

  function downloadWidget(n) {
    const a = document.createElement('a');
    a.className = 'btn ' + (n.c || '');
    a.id = n.id;
    a.href = n.href;
    a.setAttribute('download', '');
    if (n.icon) a.appendChild(iconEl(n.icon));
    a.appendChild(document.createTextNode(' ' + n.label));
    return a;
  }

  function mathWidget(n) {
    const d = document.createElement('div');
    if (n.c) d.className = n.c;
    if (n.s) d.style.cssText = n.s;
    d.classList.add('math-output');
    d.textContent = n.tex;
    // MathJax loads on its own, after the page is usable; wait for it.
    let tries = 0;
    const typeset = () => {
      if (window.MathJax && MathJax.startup && MathJax.startup.promise && MathJax.typesetPromise) {
        MathJax.startup.promise.then(() => MathJax.typesetPromise([d]))
          .then(() => document.fonts.ready).then(() => { fitMath(d); setTimeout(() => fitMath(d), 400); })
          .catch(() => {});
      } else if (tries++ < 150) {
        setTimeout(typeset, 100);
      }
    };
    typeset();
    return d;
  }

  // A long equation is set smaller (down to 70 %) to fit its box; what
  // still does not fit scrolls sideways inside the box.
  function fitMath(d) {
    const c = d.querySelector('mjx-container');
    const box = d.parentElement || d;
    if (!c || !box.clientWidth) return;
    const fits = () => c.scrollWidth <= c.clientWidth + 1 && d.scrollWidth <= d.clientWidth + 1 && box.scrollWidth <= box.clientWidth + 1;
    for (let size = 95; !fits() && size >= 70; size -= 5) c.style.fontSize = size + '%';
  }

  // ------------------------------------------------------------------ page state

  function setBusy(id, busy, fromRequest) {
    const b = document.getElementById(id);
    if (!b) return;
    if (busy) {
      b.disabled = true;
      b.classList.add('busy');
      if (!b.querySelector('.spinner-border')) {
        const s = document.createElement('span');
        s.className = 'spinner-border spinner-border-sm me-1';
        b.prepend(s);
      }
      if (!fromRequest) b.dataset.busyServer = '1';
    } else {
      // A press's busy state ends with its answer unless the server keeps
      // the button busy for work it runs in the background.
      if (fromRequest && b.dataset.busyServer === '1') return;
      if (!fromRequest) b.dataset.busyServer = '';
      b.disabled = false;
      b.classList.remove('busy');
      const s = b.querySelector('.spinner-border');
      if (s) s.remove();
    }
  }

  function evaluateConditions() {
    document.querySelectorAll('[data-show-input]').forEach((e) => {
      const w = widgets.get(e.dataset.showInput);
      const v = w ? w.get() : null;
      e.style.display = String(v) === e.dataset.showEquals ? '' : 'none';
    });
  }

  // ------------------------------------------------------------------ notifications

  const toasts = new Map();
  const TOAST_CLASS = { error: 'toast-error', success: 'toast-success', message: 'toast-message', default: 'toast-default' };

  function toast(n) {
    const stack = document.getElementById('notifications');
    if (n.id && toasts.has(n.id)) removeToast(n.id);
    // The same message again replaces the one still shown instead of
    // stacking a copy of it.
    if (!n.id) {
      stack.querySelectorAll('.app-toast:not([data-toast-id])').forEach((t) => {
        if (t.dataset.type === (n.type || '') && t.querySelector('.toast-text').textContent === n.text) t.remove();
      });
    }
    const t = document.createElement('div');
    t.className = 'app-toast ' + (TOAST_CLASS[n.type] || TOAST_CLASS.default);
    t.setAttribute('role', n.type === 'error' ? 'alert' : 'status');
    if (n.id) t.dataset.toastId = n.id;
    t.dataset.type = n.type || '';
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close btn-close-sm';
    close.setAttribute('aria-label', 'Close');
    close.onclick = () => t.remove();
    const text = document.createElement('div');
    text.className = 'toast-text';
    text.textContent = n.text;
    t.append(close, text);
    if (n.cancellable) {
      const c = document.createElement('button');
      c.type = 'button';
      c.className = 'btn btn-sm btn-outline-secondary mt-2 toast-cancel';
      c.textContent = 'Cancel';
      c.onclick = () => { c.disabled = true; c.textContent = 'Cancelling...'; sendClick('cancel_job'); };
      t.appendChild(c);
    }
    stack.appendChild(t);
    if (n.id) toasts.set(n.id, t);
    if (n.duration !== null && n.duration !== undefined) {
      setTimeout(() => { t.remove(); if (n.id && toasts.get(n.id) === t) toasts.delete(n.id); }, n.duration * 1000);
    }
  }

  function removeToast(id) {
    const t = toasts.get(id);
    if (t) t.remove();
    toasts.delete(id);
  }

  function progress(p) {
    const t = toasts.get(p.id);
    if (!t) return;
    let bar = t.querySelector('.progress');
    if (!bar) {
      bar = document.createElement('div');
      bar.className = 'progress mt-2';
      bar.setAttribute('role', 'progressbar');
      const inner = document.createElement('div');
      inner.className = 'progress-bar';
      bar.appendChild(inner);
      const label = document.createElement('div');
      label.className = 'small text-muted progress-label';
      t.insertBefore(bar, t.querySelector('.toast-cancel'));
      t.insertBefore(label, t.querySelector('.toast-cancel'));
    }
    const inner = bar.querySelector('.progress-bar');
    const label = t.querySelector('.progress-label');
    if (p.indeterminate) {
      inner.classList.add('progress-bar-striped', 'progress-bar-animated');
      inner.style.width = '100%';
      label.textContent = p.text || '';
    } else {
      inner.classList.remove('progress-bar-striped', 'progress-bar-animated');
      const pct = p.total > 0 ? Math.round(100 * p.done / p.total) : 100;
      inner.style.width = pct + '%';
      bar.setAttribute('aria-valuenow', pct);
      label.textContent = p.text || `${p.done} / ${p.total}`;
    }
  }

  function showModal(m) {
    document.getElementById('modal_title').textContent = m.title;
    const body = document.getElementById('modal_body');
    const ul = document.createElement('ul');
    (m.items || []).forEach((item) => { const li = document.createElement('li'); li.textContent = item; ul.appendChild(li); });
    body.replaceChildren(ul);
    bootstrap.Modal.getOrCreateInstance(document.getElementById('modal')).show();
  }

  // ------------------------------------------------------------------ static inputs

  function bindStatic() {
    document.querySelectorAll('[data-input="numeric"]').forEach((e) => bindNumeric(e.id, e));
    document.querySelectorAll('select[data-input]').forEach((select) => {
      bindSelect(select, select.dataset.input === 'multiselect', null, null);
    });
    const file = document.getElementById('upload_csv');
    file.addEventListener('change', () => { if (file.files.length) uploadFile(file.files[0]); file.value = ''; });
    const drop = document.querySelector('.file-drop');
    drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('drag'); });
    drop.addEventListener('dragleave', () => drop.classList.remove('drag'));
    drop.addEventListener('drop', (e) => {
      e.preventDefault();
      drop.classList.remove('drag');
      if (e.dataTransfer.files.length) uploadFile(e.dataTransfer.files[0]);
    });

    // Clicks on any button that names itself (static or built by the server).
    document.addEventListener('click', (e) => {
      const fs = e.target.closest('[data-action="fullscreen"]');
      if (fs) {
        const card = fs.closest('.card');
        if (card) card.classList.toggle('card-fullscreen');
        schedulePlots();
        return;
      }
      const b = e.target.closest('[data-click]');
      if (b && !b.disabled) sendClick(b.dataset.click, b);
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        document.querySelectorAll('.card-fullscreen').forEach((c) => c.classList.remove('card-fullscreen'));
        schedulePlots();
      }
    });
    document.querySelectorAll('[data-bs-toggle="tab"]').forEach((a) => a.addEventListener('shown.bs.tab', schedulePlots));
    let resizeTimer = null;
    window.addEventListener('resize', () => { clearTimeout(resizeTimer); resizeTimer = setTimeout(sizePlots, 250); });
  }

  document.addEventListener('DOMContentLoaded', () => {
    bindStatic();
    start().catch((e) => toast({ text: 'Could not reach the application: ' + e, type: 'error', duration: null }));
  });

  // For the browser tests: whether every request has been answered.
  // For the browser tests: keep-alives seen on the event stream, and how
  // often the page had to ask for updates it lacked.
  window.tessaronStats = () => ({ ...stats, applied: nextSeq });
  // For the project bar (project.js): this page's session, its requests in
  // turn with the others, and its updates and notifications.
  window.tessaronApp = {
    sid: () => sid,
    receive,
    toast,
    post,
    sessionEnded,
    // Runs `run` (async) once every earlier request has been answered.
    inTurn: (run) => new Promise((resolve) => {
      sendUnsent();
      enqueue({ kind: 'task', run: async () => { try { await run(); } finally { resolve(); } } });
    }),
    uploadProject: (file) => { sendUnsent(); enqueue({ kind: 'upload', file, as: 'project' }); },
  };
  window.tessaronIdle = () => !busyRequest && queue.length === 0 && unsent.size === 0 && early.size === 0;
})();
