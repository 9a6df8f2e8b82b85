// The progress panel of the home view. This module only sets texts, bar
// levels, classes and the panel's data-state; the look is progress.css.
// Every text it shows comes from the native side and goes in as text.

const MB = 1048576;

const $ = (id) => document.getElementById(id);

// Byte counts as the player reads them: MB with two decimals (one from ten
// megabytes up), whole KB, whole B. Dividing by a power of two is exact, so
// toFixed's rounding of the exact value sends ties upwards.
export function fmtBytes(b) {
  const n = Number(b) || 0;
  if (n >= MB) return (n / MB).toFixed(n >= 10 * MB ? 1 : 2) + ' MB';
  if (n >= 1024) return Math.round(n / 1024) + ' KB';
  return Math.round(n) + ' B';
}

function num(n) {
  return (Number(n) || 0).toLocaleString('en-US', { maximumFractionDigits: 3 });
}

// A stat is nothing, a plain text, or a pair shown as bold figure + rest.
function setStat(el, stat) {
  el.replaceChildren();
  if (stat === undefined || stat === null) return;
  if (typeof stat === 'string') {
    el.textContent = stat;
    return;
  }
  const b = document.createElement('b');
  b.textContent = stat.bold ?? '';
  el.append(b, document.createTextNode(stat.rest ?? ''));
}

function clampPct(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return 0;
  return Math.min(100, Math.max(0, v));
}

// Every call states the whole panel: what it leaves out is emptied or reset.
export function setProgress(state, opts = {}) {
  const wrap = $('progress-wrap');
  if (!wrap) return;
  wrap.classList.remove('hidden');
  wrap.dataset.state = state;

  const note = typeof opts.note === 'string' && opts.note !== '' ? opts.note : null;
  wrap.querySelector('.bars').classList.toggle('note', note !== null);
  wrap.querySelector('.row.file').classList.toggle('msg', note !== null);

  $('p-title').textContent = opts.title ?? '';
  setStat($('p-stat'), opts.stat);
  $('p-file').textContent = note ?? opts.file ?? '';
  $('p-fstat').textContent = note !== null ? '' : (opts.fstat ?? '');

  const sub = $('bar-sub');
  sub.classList.toggle('indet', !!opts.fileIndet);
  sub.style.opacity = opts.subHidden ? '.35' : '1';

  if (!opts.keep) {
    const m = clampPct(opts.main ?? 0);
    $('fill-main').style.width = m + '%';
    $('bar-main').style.setProperty('--p', m + '%');
    $('fill-sub').style.width = clampPct(opts.sub ?? 0) + '%';
  }
}

// For problems found before any work starts: a short title over a sentence.
export function showNote(title, message) {
  setProgress('error', { title, note: message, main: 0, sub: 0 });
}

const speedText = (bps) => (Number(bps) > 0 ? ' · ' + fmtBytes(bps) + '/s' : '');

export function applyPatchEvent(p) {
  if (!p) return;
  if (p.stage === 'checking') {
    const total = Number(p.files_total) || 0;
    const done = Number(p.files_done) || 0;
    setProgress('checking', {
      title: 'Checking game files',
      stat: { bold: num(p.files_done), rest: ' of ' + num(total) },
      file: p.file ?? '',
      main: total > 0 ? (done / total) * 100 : 0,
      sub: 0,
      fileIndet: true,
    });
  } else if (p.stage === 'downloading') {
    const ot = Number(p.overall_total) || 0;
    const ob = Number(p.overall_bytes) || 0;
    const ft = Number(p.file_total) || 0;
    let fb = Number(p.file_bytes) || 0;
    if (ft > 0) fb = Math.min(fb, ft);
    const pct = ot > 0 ? (ob / ot) * 100 : 0;
    setProgress('downloading', {
      title: 'Downloading updates',
      stat: { bold: Math.trunc(pct) + '%', rest: ' · ' + fmtBytes(ob) + ' of ' + fmtBytes(ot) },
      file: p.file ?? '',
      fstat: fmtBytes(fb) + ' of ' + fmtBytes(ft) + speedText(p.bytes_per_sec),
      main: pct,
      sub: ft > 0 ? (fb / ft) * 100 : 0,
    });
  }
  // "done" and anything else: the panel keeps its state until the launch stages.
}

const RUNTIME_STAGES = {
  checking: ['Checking Wine', 'The Windows compatibility layer the game runs in'],
  rosetta: ['Installing Rosetta 2', "Apple's translator for Intel apps (one time only)"],
  unpacking: ['Unpacking Wine', 'Almost ready'],
  preparing: ['Setting up Wine (one time only)', 'This can take a minute'],
};

export function applyRuntimeEvent(p) {
  if (!p) return;
  if (p.stage === 'downloading') {
    const t = Number(p.total) || 0;
    let b = Number(p.bytes) || 0;
    if (t > 0) b = Math.min(b, t);
    const pct = t > 0 ? (b / t) * 100 : 0;
    const sizes = fmtBytes(b) + ' of ' + fmtBytes(t);
    setProgress('downloading', {
      title: 'Downloading Wine (one time only)',
      stat: { bold: t > 0 ? Math.trunc(pct) + '%' : '', rest: ' · ' + sizes },
      file: 'Windows compatibility layer',
      fstat: sizes + speedText(p.bytes_per_sec),
      main: pct,
      sub: pct,
    });
    return;
  }
  const known = Object.hasOwn(RUNTIME_STAGES, p.stage) ? RUNTIME_STAGES[p.stage] : null;
  if (!known) return;
  setProgress('launching', {
    title: known[0],
    stat: { bold: '100%', rest: ' · game files ready' },
    file: known[1],
    main: 100,
    sub: 0,
    fileIndet: true,
  });
}

// The launcher-update popup (#upd). Its forms: offer, downloading, restarting,
// failed; nothing hides it again once it is open.

const show = (el, on) => el?.classList.toggle('hidden', !on);

// A percentage as CSS takes it, never in exponent form.
function pctText(p) {
  const s = String(p);
  return s.includes('e') ? p.toFixed(20).replace(/\.?0+$/, '') : s;
}

function setUpdateBar(pct) {
  const p = clampPct(pct);
  const fill = $('u-fill');
  const bar = $('u-bar');
  if (fill) fill.style.width = pctText(p) + '%';
  bar?.style.setProperty('--p', pctText(p) + '%');
}

export function openUpdatePopup({ current, next }) {
  const overlay = $('upd');
  if (!overlay) return;
  $('upd-title').textContent = 'Please update your launcher';
  show($('upd-copy'), true);
  show($('upd-ver'), true);
  show($('upd-error'), false);
  show($('upd-prog'), false);
  $('upd-ver-cur').textContent = 'Installed ' + (current ? current : '?');
  $('upd-ver-new').textContent = next ?? '';
  const btn = $('upd-btn');
  btn.disabled = false;
  btn.textContent = 'Update now';
  overlay.classList.remove('hidden');
  btn.focus();
}

export function updatePopupBusy() {
  show($('upd-copy'), false);
  show($('upd-ver'), false);
  show($('upd-error'), false);
  show($('upd-prog'), true);
  $('u-title').textContent = 'Downloading update';
  $('u-stat').replaceChildren();
  setUpdateBar(0);
  const btn = $('upd-btn');
  btn.disabled = true;
  btn.textContent = 'Updating…';
}

export function updatePopupProgress(got, total) {
  const pct = total > 0 ? (got / total) * 100 : 0;
  setUpdateBar(pct);
  const stat = $('u-stat');
  if (!stat) return;
  if (total > 0) {
    const b = document.createElement('b');
    b.textContent = Math.floor(pct) + '%';
    stat.replaceChildren(b, document.createTextNode(' · ' + fmtBytes(got) + ' of ' + fmtBytes(total)));
  } else {
    stat.replaceChildren(document.createTextNode(fmtBytes(got)));
  }
}

export function updatePopupRestarting() {
  $('u-title').textContent = 'Restarting the launcher';
  $('u-stat').replaceChildren();
  setUpdateBar(100);
  $('upd-btn').textContent = 'Restarting…';
}

export function updatePopupError(message) {
  $('upd-title').textContent = "Update didn't finish";
  show($('upd-copy'), false);
  show($('upd-ver'), true);
  const error = $('upd-error');
  error.textContent = message;
  show(error, true);
  show($('upd-prog'), false);
  const btn = $('upd-btn');
  btn.disabled = false;
  btn.textContent = 'Try again';
}
