// The Home tab: the workflow overview and the project information. The
// addresses, names and sponsors are deployment settings read from
// settings.json; everything is inserted as text.
(function () {
  'use strict';

  const MODULES = [
    ['1. Experimental Design', 'table', 'primary',
     'Design efficient experimental frameworks using Latin Hypercube Sampling (LHS).',
     'Space-filling parameter generation.', 'Automatic scaling to variable bounds.'],
    ['2. Simulation Diagnostics', 'check-double', 'warning',
     'Validate dataset integrity, inspect coverage gaps, and visualise model fit.',
     'Identify model instability or insufficient samples.', 'Per-variable distribution and gap inspection.'],
    ['3. Model Fit & Response', 'chart-area', 'success',
     'Determine the statistical structure and physics of your parameters rapidly.',
     'Automated model selection via Cross-Validation.',
     'Extract mathematical equations and visualize the mean response surface.'],
    ['4. PoD Explorer', 'magnifying-glass-chart', 'info',
     'Real-time reliability evaluation using pre-calculated Threshold Spectrums.',
     'Instantly observe PoD changes across different detection thresholds.',
     'Interactively slice constant parameters without model refitting.'],
    ['5. Uncertainty Quantification', 'chart-line', 'danger',
     'Lock the structural shape and construct rigorous Probability of Detection bounds.',
     'Parallelized bootstrap resampling for robust 95% Confidence Intervals.',
     'Monte Carlo integration to marginalize over nuisance parameters.'],
  ];

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function icon(name, cls) { return el('i', 'fa-solid fa-' + name + (cls ? ' ' + cls : '')); }

  function buildModules() {
    const box = document.getElementById('home_modules');
    MODULES.forEach((m, i) => {
      if (i > 0) box.appendChild(el('hr'));
      const entry = el('div', 'module-entry border-' + m[2]);
      const h = el('h5', 'fw-bold');
      h.appendChild(icon(m[1], 'text-' + m[2] + ' me-2'));
      h.appendChild(document.createTextNode(m[0]));
      entry.appendChild(h);
      entry.appendChild(el('p', 'fw-semibold', m[3]));
      const ul = el('ul', 'text-muted');
      ul.appendChild(el('li', '', m[4]));
      ul.appendChild(el('li', '', m[5]));
      entry.appendChild(ul);
      box.appendChild(entry);
    });
  }

  function link(href, iconName, text) {
    const a = el('a', 'resource-link');
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener';
    a.appendChild(icon(iconName, 'text-primary'));
    a.appendChild(document.createTextNode(text));
    return a;
  }

  function fill(settings) {
    window.TESSARON_SETTINGS = settings;
    document.querySelectorAll('[data-setting]').forEach((e) => {
      const v = settings[e.dataset.setting];
      if (typeof v === 'string') e.textContent = v;
    });
    const res = document.getElementById('home_resources');
    const items = [];
    if (settings.repository) items.push(link(settings.repository.url, settings.repository.icon, settings.repository.text));
    items.push(link(settings.documentation_url || 'guide/index.html', 'book', ' Documentation'));
    if (settings.package_index) items.push(link(settings.package_index.url, settings.package_index.icon, settings.package_index.text));
    items.forEach((a) => { const d = el('div'); d.appendChild(a); res.appendChild(d); });

    const papers = document.getElementById('home_papers');
    (settings.papers || []).forEach((p) => {
      const para = el('p', 'text-muted small mb-1');
      para.appendChild(document.createTextNode(p.authors + ' '));
      para.appendChild(el('i', '', p.title));
      para.appendChild(document.createTextNode('. ' + p.journal + '.'));
      papers.appendChild(para);
      const btn = el('a', 'btn btn-outline-secondary w-100 mb-3', 'View Paper');
      btn.href = p.url;
      btn.target = '_blank';
      btn.rel = 'noopener';
      papers.appendChild(btn);
    });

    const sponsors = document.getElementById('home_sponsors');
    (settings.sponsors || []).forEach((s, i) => {
      const block = el('div', 'text-center' + (i > 0 ? ' mt-2' : ''));
      const img = el('img');
      img.src = s.image;
      img.alt = s.alt;
      img.style.height = '60px';
      block.appendChild(img);
      block.appendChild(el('div', 'text-muted fw-semibold small mt-1', s.caption));
      sponsors.appendChild(block);
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    buildModules();
    fetch('settings.json', { cache: 'no-store' })
      .then((r) => r.json())
      .then(fill)
      .catch(() => fill({}));
  });
})();
