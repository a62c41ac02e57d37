// The project bar: the project's name with its unsaved-work mark (also in
// the document's title, which the native window shows), Open / Save / Save
// as, and the offer to restore work that a crash left unsaved.
//
// In the native window the window runs the file dialogs: the page only asks
// it, naming its session. In a browser, Save downloads NAME.tessaron, Open
// uploads a file, and leaving the page with unsaved work asks first.
(function () {
  'use strict';

  let project = { name: 'Untitled', dirty: false, source: '' };

  function app() { return window.tessaronApp; }

  function windowHandler() {
    return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaron;
  }

  function titleOf(p) {
    // A fresh page with nothing in it is just the application.
    if (!p.dirty && p.name === 'Untitled') return 'Tessaron';
    return (p.dirty ? '\u2022 ' : '') + p.name + ' \u2014 Tessaron';
  }

  function show(p, full) {
    project = { ...project, ...p };
    document.getElementById('project_title').textContent = project.name;
    const bar = document.getElementById('project_bar');
    bar.classList.toggle('unsaved', !!project.dirty);
    bar.title = project.name + (project.dirty ? ': unsaved changes' : ': all changes saved');
    document.getElementById('project_dirty').hidden = !project.dirty;
    document.title = titleOf(project);
    const handler = windowHandler();
    if (handler && app() && app().sid()) handler.postMessage(JSON.stringify({ action: 'title', title: document.title, sid: app().sid() }));
    if (full) {
      // An opened project shows the data file it was made from.
      const name = document.getElementById('upload_csv_name');
      if (name) name.textContent = project.source || 'No file selected';
    }
  }

  function download() {
    const a = document.createElement('a');
    a.href = `/session/${app().sid()}/download/project`;
    a.download = project.name + '.tessaron';
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  async function rename(name) {
    const res = await app().post('project/name', { name });
    if (res.status === 404) { app().sessionEnded(); return false; }
    if (!res.ok) return false;
    app().receive(await res.json());
    return true;
  }

  function request(action) {
    const a = app();
    if (!a || !a.sid()) return;
    const handler = windowHandler();
    if (handler) {
      // Typed values reach the session before the window saves it.
      a.inTurn(async () => { handler.postMessage(JSON.stringify({ action, sid: a.sid() })); });
      return;
    }
    if (action === 'open') {
      if (project.dirty && !window.confirm(`Open another project? The unsaved changes to \u201c${project.name}\u201d will be lost.`)) return;
      document.getElementById('project_file').click();
    } else if (action === 'save') {
      a.inTurn(async () => download());
    } else if (action === 'save-as') {
      const name = window.prompt('Save the project as:', project.name);
      if (name === null || !name.trim()) return;
      a.inTurn(async () => { if (await rename(name)) download(); });
    }
  }

  // ------------------------------------------------------------------ recovery

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function when(iso) {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
  }

  async function restore(copy, row) {
    const a = app();
    await a.inTurn(async () => {
      const res = await a.post('recovery/restore', { id: copy.id });
      if (res.ok) {
        a.receive(await res.json());
        row.remove();
      } else {
        let text = `The unsaved work could not be restored (${res.status}).`;
        try { text = (await res.json()).error || text; } catch (e) { /* keep the status */ }
        a.toast({ text, type: 'error', duration: 10 });
      }
    });
    hideEmptyRecovery();
  }

  async function discard(copy, row) {
    const res = await fetch('/api/recovery/discard', {
      method: 'POST', headers: { 'X-Requested-With': 'tessaron', 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: copy.id }),
    });
    if (res.ok || res.status === 404) row.remove();
    hideEmptyRecovery();
  }

  function hideEmptyRecovery() {
    const box = document.getElementById('home_recovery');
    if (!box.querySelector('.recovery-item')) box.replaceChildren();
  }

  async function offerRecovery() {
    let copies = [];
    try {
      const res = await fetch('/api/recovery', { cache: 'no-store' });
      if (res.ok) copies = (await res.json()).copies || [];
    } catch (e) { return; }
    if (!copies.length) return;
    const box = document.getElementById('home_recovery');
    const card = el('div', 'card recovery-card border-warning shadow-sm');
    const head = el('div', 'card-header bg-warning-subtle fw-semibold');
    head.append(el('i', 'fa-solid fa-clock-rotate-left me-2'), document.createTextNode('Unsaved work was found'));
    const body = el('div', 'card-body');
    body.appendChild(el('p', 'text-muted small mb-3',
      'Tessaron ended before this work was saved. Restore it to carry on where you left off, or discard it.'));
    copies.forEach((copy) => {
      const row = el('div', 'recovery-item d-flex align-items-center gap-3 py-2');
      const text = el('div', 'flex-grow-1');
      text.appendChild(el('div', 'fw-semibold', copy.name + (copy.file ? ` (${copy.file})` : '')));
      text.appendChild(el('div', 'small text-muted',
        `Kept ${when(copy.saved_at)}` + (copy.rows ? ` \u00b7 ${copy.rows} data rows` : '')));
      const restoreBtn = el('button', 'btn btn-sm btn-primary recovery-restore');
      restoreBtn.append(el('i', 'fa-solid fa-rotate-left me-1'), document.createTextNode('Restore'));
      restoreBtn.onclick = () => restore(copy, row);
      const discardBtn = el('button', 'btn btn-sm btn-outline-secondary recovery-discard', 'Discard');
      discardBtn.onclick = () => discard(copy, row);
      row.append(text, restoreBtn, discardBtn);
      body.appendChild(row);
    });
    card.append(head, body);
    box.replaceChildren(card);
  }

  // ------------------------------------------------------------------ wiring

  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('project_open').addEventListener('click', () => request('open'));
    document.getElementById('project_save').addEventListener('click', () => request('save'));
    document.getElementById('project_save_as').addEventListener('click', () => request('save-as'));
    const input = document.getElementById('project_file');
    input.addEventListener('change', () => {
      if (input.files.length) app().uploadProject(input.files[0]);
      input.value = '';
    });
    // The window has these keys in its File menu.
    if (!windowHandler()) {
      document.addEventListener('keydown', (e) => {
        if (!(e.ctrlKey || e.metaKey)) return;
        const key = e.key.toLowerCase();
        if (key === 's') { e.preventDefault(); request(e.shiftKey ? 'save-as' : 'save'); }
        else if (key === 'o') { e.preventDefault(); request('open'); }
      });
    }
    window.addEventListener('beforeunload', (e) => {
      if (!project.dirty) return;
      e.preventDefault();
      e.returnValue = '';
    });
    offerRecovery();
  });

  window.tessaronProject = { show, request, state: () => ({ ...project }) };
})();
