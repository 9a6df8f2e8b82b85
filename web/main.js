// The page's main script: page state, control bindings, start-up, views,
// login and logout, the settings controls and the Play run.
//
// The page only says what the player wants; the native side holds the
// session and picks every URL, folder and program. Texts from the native
// side are always set as text.

import { invoke } from '/api/core.js';
import { listen } from '/api/event.js';
import { getCurrentWindow } from '/api/window.js';
import { getVersion } from '/api/app.js';
import { check as checkUpdate } from '/api/updater.js';
import { relaunch } from '/api/process.js';
import {
  setProgress,
  showNote,
  applyPatchEvent,
  applyRuntimeEvent,
  fmtBytes,
  openUpdatePopup,
  updatePopupBusy,
  updatePopupProgress,
  updatePopupRestarting,
  updatePopupError,
} from './progress-ui.js';

const VIEWS = ['home', 'community', 'settings'];

// Filled in from the deployment description when the page is built.
const SITE_HOST = '@TAMSEL_SITE_HOST@';

let config = null;
let loggedIn = false;
// The running launcher's version; stays "0.0.0" when it cannot be read.
let launcherVersion = '0.0.0';
// The update the last completed check offered, or null; a failed check leaves it.
let pendingUpdate = null;

const $ = (id) => document.getElementById(id);

function on(id, event, handler) {
  const el = $(id);
  if (!el) {
    console.warn(`Element #${id} not found. Skipping listener.`);
    return;
  }
  el.addEventListener(event, handler);
}

// A refusal arrives as the bare sentence; anything else is shown as its text.
const errorText = (e) => (e instanceof Error ? e.message : String(e));

// Best effort: a lost log line must never bother the player.
function logEvent(level, message) {
  invoke('log_from_frontend', { level, message }).catch(() => {});
}

// Without a settings copy (get_public_config failed) every control works on
// an empty one: no install folder, no remembered name, no Wine.
const installPath = () => config?.client_install_path ?? '';

function ensureConfigCopy() {
  config ??= { client_install_path: '', remembered_username: '', has_patched: false, uses_wine: false };
  return config;
}

function showInstallPath() {
  const field = $('client-path');
  if (field) field.value = installPath();
}

async function loadConfig() {
  config = await invoke('get_public_config');
  showInstallPath();
  $('reset-wine-btn')?.classList.toggle('hidden', !config.uses_wine);
  if (config.remembered_username) {
    const name = $('username');
    const save = $('save-login');
    if (name) name.value = config.remembered_username;
    if (save) save.checked = true;
  }
}

async function ensureInstallPath() {
  if (installPath() !== '') return;
  config = await invoke('ensure_install_path');
  showInstallPath();
}

function switchView(name) {
  for (const view of VIEWS) $('view-' + view)?.classList.toggle('hidden', view !== name);
  for (const a of document.querySelectorAll('.topnav a[data-view]')) {
    a.classList.toggle('active', a.dataset.view === name);
  }
  if (name === 'community') loadWikiUpdates();
}

async function closeWindow() {
  try {
    await getCurrentWindow().close();
  } catch (e) {
    console.error('Failed to close window:', e);
  }
}

async function openLink(link) {
  try {
    await invoke('open_link', { link });
  } catch (e) {
    console.error(`Failed to open ${link}:`, e);
  }
}

function setLoggedIn(flag) {
  loggedIn = flag;
  const btn = $('play-btn');
  if (!btn) return;
  btn.disabled = !flag;
  btn.textContent = flag ? 'Play' : 'Please Log In First';
}

async function handleLogin() {
  const username = $('username').value.trim();
  const password = $('password').value;
  if (username === '' || password === '') return;

  const btn = $('login-btn');
  const message = $('auth-message');
  btn.disabled = true;
  message.textContent = 'Logging in…';
  logEvent('INFO', 'Login attempt');

  let reply;
  try {
    reply = await invoke('login', { username, password });
  } catch (e) {
    logEvent('ERROR', `Login request failed: ${errorText(e)}`);
    btn.disabled = false;
    message.textContent = `Couldn't log in: ${errorText(e)}`;
    return;
  }
  btn.disabled = false;
  message.textContent = reply.message;
  if (!reply.success) {
    logEvent('WARN', `Login failed: ${reply.message}`);
    return;
  }

  logEvent('INFO', 'Login succeeded');
  $('password').value = '';
  $('login-form').classList.add('hidden');
  $('welcome-banner').classList.remove('hidden');
  $('welcome-name').textContent = username;
  setLoggedIn(true);

  // The password is never remembered; only the name, and only when it changes.
  const remember = $('save-login').checked ? username : '';
  if (remember !== (config?.remembered_username ?? '')) {
    try {
      await invoke('set_remembered_username', { username: remember });
    } catch {
      // The name is a convenience; the login itself stands.
    }
    ensureConfigCopy().remembered_username = remember;
  }
}

async function handleLogout() {
  try {
    await invoke('logout');
  } catch (e) {
    logEvent('WARN', `Logout failed: ${errorText(e)}`);
  }
  logEvent('INFO', 'Logged out');
  $('welcome-banner').classList.add('hidden');
  $('welcome-name').textContent = '';
  $('login-form').classList.remove('hidden');
  $('auth-message').textContent = '';
  $('password').value = '';
  setLoggedIn(false);
}

function settingsMessage(text) {
  const el = $('settings-message');
  if (el) el.textContent = text;
}

async function changeDirectory() {
  let chosen;
  try {
    chosen = await invoke('choose_install_folder');
  } catch (e) {
    settingsMessage(errorText(e));
    return;
  }
  if (!chosen) return; // the picker was cancelled
  ensureConfigCopy().client_install_path = chosen;
  showInstallPath();
  settingsMessage('Client directory updated.');
}

async function openClientDirectory() {
  try {
    await invoke('open_install_folder');
  } catch (e) {
    settingsMessage(`Couldn't open folder: ${errorText(e)}`);
  }
}

async function openLogs() {
  try {
    await invoke('open_client_logs');
  } catch (e) {
    settingsMessage(`Couldn't open logs: ${errorText(e)}`);
  }
}

async function resetWine() {
  try {
    await invoke('reset_wine');
    settingsMessage("Wine was reset. It's set up again the next time you press Play.");
  } catch (e) {
    settingsMessage(`Couldn't reset Wine: ${errorText(e)}`);
  }
}

const PHASE_TITLES = { update: 'Update failed', wine: 'Wine setup failed', launch: "Couldn't launch" };

async function handlePlay() {
  // The disabled button is the one-run-at-a-time guard: it is checked and
  // taken before anything is awaited. Two clients started from one click
  // would race for the same asset files.
  const btn = $('play-btn');
  if (!btn || btn.disabled) return;
  btn.disabled = true;

  if (installPath() === '') {
    showNote('Install folder needed', 'Set your client install path under Settings first.');
    btn.disabled = false;
    return;
  }
  let missing = false;
  try {
    missing = (await invoke('install_missing')) === true;
  } catch {
    missing = false;
  }
  if (missing) {
    logEvent('WARN', 'Install missing at expected path');
    showNote(
      'Game files not found',
      "We can't find your game files where we left them. Did the folder get renamed or moved? Check Settings, or reinstall."
    );
    btn.disabled = false;
    return;
  }
  if (!loggedIn) {
    showNote('Log in first', 'The client needs a valid session to launch correctly.');
    btn.disabled = false;
    return;
  }

  const label = btn.textContent;
  btn.textContent = 'Updating…';
  setProgress('checking', { title: 'Checking game files', main: 0, sub: 0, fileIndet: true });
  logEvent('INFO', 'Play clicked');
  let phase = 'update';

  const onLaunchStage = (stage) => {
    if (stage === 'wine') {
      phase = 'wine';
      btn.textContent = 'Preparing…';
      return;
    }
    phase = 'launch';
    btn.textContent = 'Launching…';
    const common = { file: 'All files up to date', main: 100, sub: 100, subHidden: true };
    if (stage === 'refreshing') {
      setProgress('launching', { ...common, title: 'Refreshing your session', stat: { bold: '100%' } });
    } else {
      setProgress('launching', { ...common, title: 'Starting Quenmoor', stat: 'Almost there' });
    }
  };

  const unlisteners = [];
  try {
    // All three subscriptions are in place before play is asked for, so no
    // early progress event is lost.
    unlisteners.push(await listen('patch-progress', (e) => applyPatchEvent(e.payload)));
    unlisteners.push(await listen('runtime-progress', (e) => applyRuntimeEvent(e.payload)));
    unlisteners.push(await listen('launch-stage', (e) => onLaunchStage(e.payload)));
    await invoke('play');
    logEvent('INFO', 'Client launched');
    setProgress('done', {
      title: 'Launched. Have fun!',
      stat: { bold: '100%' },
      file: 'All files up to date',
      main: 100,
      sub: 100,
      subHidden: true,
    });
  } catch (e) {
    logEvent('ERROR', `Play failed: ${errorText(e)}`);
    setProgress('error', { title: PHASE_TITLES[phase], note: errorText(e), keep: true });
  } finally {
    for (const unlisten of unlisteners) unlisten();
    btn.textContent = label;
    btn.disabled = false;
  }
}

async function checkForUpdates() {
  const btn = $('check-updates-btn');
  const message = $('update-message');
  if (installPath() === '') {
    message.textContent = 'Set your client directory first.';
    return;
  }
  btn.disabled = true;
  message.textContent = 'Checking for updates…';

  let unlisten = null;
  try {
    unlisten = await listen('patch-progress', (e) => {
      const p = e.payload ?? {};
      if (p.stage === 'downloading') {
        const ot = Number(p.overall_total) || 0;
        if (ot > 0) {
          const ob = Number(p.overall_bytes) || 0;
          const pct = Math.trunc((ob / ot) * 100);
          message.textContent = `Downloading ${pct}% (${fmtBytes(ob)} of ${fmtBytes(ot)})`;
        } else {
          message.textContent = `Downloading ${p.file ?? ''}`;
        }
      } else if (p.stage === 'checking') {
        message.textContent = `Checking ${p.file ?? ''} (${p.files_done ?? 0}/${p.files_total ?? 0})`;
      }
    });
    await invoke('update_game');
    message.textContent = 'Client is up to date.';
  } catch (e) {
    message.textContent = `Error: ${errorText(e)}`;
  } finally {
    unlisten?.();
    btn.disabled = false;
  }
}

async function showLauncherVersion() {
  const label = $('launcher-version-label');
  try {
    launcherVersion = await getVersion();
    if (label) label.textContent = `Launcher Version ${launcherVersion}`;
  } catch {
    if (label) label.textContent = 'Launcher Version unknown';
  }
}

function showUpdatePopup() {
  if (!pendingUpdate) return;
  openUpdatePopup({ current: launcherVersion, next: pendingUpdate.version });
}

// The silent form (at start-up) shows nothing but the popup: no message, no
// button state, and nothing at all when the check fails.
async function checkForLauncherUpdate({ silent = false } = {}) {
  const message = $('launcher-update-message');
  if (!message) return;
  const btn = $('check-launcher-updates-btn');
  if (!silent) {
    if (btn) btn.disabled = true;
    message.textContent = 'Checking…';
  }
  try {
    pendingUpdate = (await checkUpdate()) ?? null;
    if (pendingUpdate) {
      if (!silent) message.textContent = '';
      $('launcher-update-available')?.classList.remove('hidden');
      showUpdatePopup();
    } else {
      $('launcher-update-available')?.classList.add('hidden');
      if (!silent) message.textContent = "You're on the latest version.";
    }
  } catch (e) {
    if (!silent) message.textContent = `Couldn't check for updates: ${errorText(e)}`;
  } finally {
    if (!silent && btn) btn.disabled = false;
  }
}

// A launcher that lies in a read-only place cannot replace itself; the player
// needs a fresh download instead of the raw system text.
function friendlyUpdateError(e) {
  const text = errorText(e);
  const lower = text.toLowerCase();
  if (!lower.includes('read-only file system') && !lower.includes('os error 30')) return text;
  if (/mac/i.test(navigator.userAgent)) {
    return (
      "macOS is running this launcher from a read-only location, so it can't update itself. " +
      `Download the Mac installer from ${SITE_HOST}/help and run it once. After that, updates install by themselves.`
    );
  }
  return `The launcher is in a read-only location, so it can't update itself. Download the latest launcher from ${SITE_HOST}/help.`;
}

async function popupUpdate() {
  const update = pendingUpdate;
  if (!update) return;
  updatePopupBusy();
  let total = 0;
  let got = 0;
  try {
    await update.downloadAndInstall((ev) => {
      const data = ev?.data ?? {};
      if (ev?.event === 'Started') {
        total = Number(data.contentLength) || 0;
      } else if (ev?.event === 'Progress') {
        got += Number(data.chunkLength) || 0;
        updatePopupProgress(got, total);
      } else if (ev?.event === 'Finished') {
        const x = total > 0 ? total : got;
        updatePopupProgress(x, x);
      }
    });
    updatePopupRestarting();
    await relaunch();
  } catch (e) {
    logEvent('ERROR', `Launcher update failed: ${errorText(e)}`);
    updatePopupError(friendlyUpdateError(e));
  }
}

async function updateAndRestart() {
  const update = pendingUpdate;
  if (!update) return;
  const btn = $('update-and-restart-btn');
  const message = $('launcher-update-message');
  if (btn) btn.disabled = true;
  if (message) message.textContent = 'Downloading update…';
  try {
    await update.downloadAndInstall();
    if (message) message.textContent = 'Restarting…';
    await relaunch();
  } catch (e) {
    if (message) message.textContent = `Update failed: ${friendlyUpdateError(e)}`;
    if (btn) btn.disabled = false;
  }
}

// News and wiki cards. Everything from the network goes onto the page as
// text nodes and elements made one by one; nothing of it is parsed as markup.

// Pictures load only over https from the deployment's content and site
// hosts; the build writes the names in.
const TRUSTED_IMAGE_HOSTS = ['@TAMSEL_CONTENT_HOST@', '@TAMSEL_SITE_HOST@'].map((h) => h.toLowerCase());

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function trustedImageUrl(raw) {
  if (typeof raw !== 'string' || raw === '') return null;
  let url;
  try {
    url = new URL(raw);
  } catch {
    return null; // relative addresses included: there is no base to resolve them against
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return null;
  if (!TRUSTED_IMAGE_HOSTS.includes(url.hostname.toLowerCase())) return null;
  return url.href;
}

function buildPost(className, rawImage, parts) {
  const card = el('div', className);
  const src = trustedImageUrl(rawImage);
  if (src !== null) {
    const img = el('img', 'news-item-image');
    img.alt = '';
    img.referrerPolicy = 'no-referrer';
    img.src = src;
    card.append(img);
  }
  const body = el('div', 'news-item-body');
  for (const [tag, className, text] of parts) {
    if (text === undefined || text === null || text === '') continue;
    body.append(el(tag, className, text));
  }
  card.append(body);
  return card;
}

// The "(.*)$" that ends a block rule: the rest of the line after the rule's
// head, or null when it holds a character that "." does not match. Taken as
// one expression with the head, a line of blanks ending in such a character
// would be retried once for every blank.
function restOfLine(line, head) {
  if (head === null) return null;
  const rest = line.slice(head[0].length);
  return /[\n\r\u2028\u2029]/.test(rest) ? null : rest;
}

// The block rules of the news format, tried in this order on each line.
function newsBlocks(text) {
  const blocks = [];
  let current = null;
  const end = () => {
    if (current && current.lines.length > 0) blocks.push(current);
    current = null;
  };
  const join = (kind, line) => {
    if (current?.kind !== kind) {
      end();
      current = { kind, lines: [] };
    }
    current.lines.push(line);
  };
  for (const line of String(text).replaceAll('\r\n', '\n').split('\n')) {
    let head;
    let rest;
    if (/^\s*$/.test(line)) {
      end();
    } else if ((rest = restOfLine(line, (head = /^(#{1,3})\s+/.exec(line)))) !== null) {
      end();
      blocks.push({ kind: head[1].length === 3 ? 'h5' : 'h4', lines: [rest] });
    } else if ((rest = restOfLine(line, /^\s*[-*]\s+/.exec(line))) !== null) {
      join('ul', rest);
    } else if ((rest = restOfLine(line, /^>\s?/.exec(line))) !== null) {
      join('blockquote', rest);
    } else {
      join('p', line);
    }
  }
  end();
  return blocks;
}

// Where each inline pattern first matches. The patterns are the definition;
// running them as regular expressions over a long line costs time that grows
// with the square of its length (every unclosed "[" or "*" rescans the rest),
// so each row has a scanner that finds the same first match in one pass.
// Scanners keep their positions between calls with a growing start.
const isWord = (c) => c !== undefined && /\w/.test(c);
const isSpace = (c) => c !== undefined && /\s/.test(c);
// The characters "." does not match.
const isLineEnd = (c) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';

// The next index >= from of a character that passes `test`, or -1; the answer
// is kept while later questions stay at or before it.
function nextOf(text, test) {
  let at = -2;
  let asked = Infinity;
  return (from) => {
    if (at === -2 || from < asked || (at !== -1 && from > at)) {
      at = -1;
      for (let i = from; i < text.length; i++) {
        if (test(text[i], i)) {
          at = i;
          break;
        }
      }
    }
    asked = from;
    return at;
  };
}

// `x` + one or more characters other than `x` and a line feed + `x` (code).
function codeScanner(text) {
  const mark = nextOf(text, (c) => c === '`' || c === '\n');
  return (from) => {
    for (let i = mark(from); i !== -1; ) {
      if (text[i] === '\n') {
        i = mark(i + 1);
        continue;
      }
      const close = mark(i + 1);
      if (close === -1) return null;
      if (text[close] === '`' && close > i + 1) return { at: i, end: close + 1, groups: [text.slice(i + 1, close)] };
      i = close;
    }
    return null;
  };
}

// "[" label "](https://" address ")" (link).
function linkScanner(text) {
  const open = nextOf(text, (c) => c === '[');
  const labelEnd = nextOf(text, (c) => c === ']' || c === '\n');
  const addressEnd = nextOf(text, (c) => c === ')' || isSpace(c));
  return (from) => {
    for (let i = open(from); i !== -1; ) {
      const close = labelEnd(i + 1);
      if (close === -1) return null;
      if (text[close] === ']' && close > i + 1 && text.startsWith('(https://', close + 1)) {
        const start = close + 10;
        const end = addressEnd(start);
        if (end > start && text[end] === ')') {
          return { at: i, end: end + 1, groups: [text.slice(i + 1, close), text.slice(close + 2, end)] };
        }
      }
      // Every "[" before `close` ends its label there too, and fails the same way.
      i = open(close + 1);
    }
    return null;
  };
}

// A two-character mark, one or more characters on one line, the mark again.
function pairScanner(mark) {
  return (text) => {
    const opener = nextOf(text, (c, i) => text.startsWith(mark, i));
    const closer = nextOf(text, (c, i) => text.startsWith(mark, i));
    const lineEnd = nextOf(text, isLineEnd);
    return (from) => {
      for (let i = opener(from); i !== -1; ) {
        const close = closer(i + 3);
        if (close === -1) return null;
        const end = lineEnd(i + 2);
        if (end !== -1 && end < close) {
          i = opener(end + 1);
          continue;
        }
        return { at: i, end: close + 2, groups: [text.slice(i + 2, close)] };
      }
      return null;
    };
  };
}

// A single mark that opens unless a blocked character stands before it or
// after it, and closes under the same kind of rule, on one line. At the start
// of the searched text nothing stands before the mark, so a mark there may
// open where it would not inside; `startMark` tells the caller so.
function emScanner(mark, blocksBeforeOpen, blocksAfterOpen, blocksBeforeClose, blocksAfterClose) {
  return (text) => {
    const opensInside = nextOf(
      text,
      (c, i) => c === mark && !blocksBeforeOpen(text[i - 1]) && !blocksAfterOpen(text[i + 1])
    );
    const closer = nextOf(
      text,
      (c, i) => c === mark && !blocksBeforeClose(text[i - 1]) && !blocksAfterClose(text[i + 1])
    );
    const lineEnd = nextOf(text, isLineEnd);
    const find = (from) => {
      let i = text[from] === mark && !blocksAfterOpen(text[from + 1]) ? from : opensInside(from + 1);
      while (i !== -1) {
        const close = closer(i + 2);
        if (close === -1) return null;
        const end = lineEnd(i + 1);
        if (end === -1 || end > close) return { at: i, end: close + 1, groups: [text.slice(i + 1, close)] };
        i = opensInside(end + 1);
      }
      return null;
    };
    find.startMark = mark;
    return find;
  };
}

const blocksStar = (c) => c === '*';
const blocksUnderscore = (c) => c === '_';

// The inline patterns, in order: on a tie the row higher up wins. Each row's
// scanner finds exactly its pattern's first match.
const NEWS_INLINE = [
  ['code', /`([^`\n]+)`/, codeScanner],
  ['link', /\[([^\]\n]+)\]\((https:\/\/[^\s)]+)\)/, linkScanner],
  ['strong', /\*\*(.+?)\*\*/, pairScanner('**')],
  ['u', /__(.+?)__/, pairScanner('__')],
  ['s', /~~(.+?)~~/, pairScanner('~~')],
  [
    'em',
    /(?<![\w*])\*(?![\s*])(.+?)(?<![\s*])\*(?![\w*])/,
    emScanner(
      '*',
      (c) => isWord(c) || blocksStar(c),
      (c) => isSpace(c) || blocksStar(c),
      (c) => isSpace(c) || blocksStar(c),
      (c) => isWord(c) || blocksStar(c)
    ),
  ],
  [
    'em',
    /(?<![\w])_(?![\s_])(.+?)(?<![\s_])_(?![\w])/,
    emScanner('_', isWord, (c) => isSpace(c) || blocksUnderscore(c), (c) => isSpace(c) || blocksUnderscore(c), isWord),
  ],
];

function inlineElement(kind, groups) {
  if (kind === 'code') return el('code', '', groups[0]);
  if (kind === 'link') {
    // Shown, not followed: the page opens only its own named links.
    const span = el('span', 'news-link', groups[0]);
    span.title = groups[1];
    return span;
  }
  const node = el(kind, '');
  newsInline(node, groups[0]);
  return node;
}

function newsInline(parent, line) {
  const text = String(line);
  const scanners = NEWS_INLINE.map(([, , scanner]) => scanner(text));
  // A row's match that still lies ahead is the one a new search would find,
  // except for the rows whose mark may open right at the new start, where no
  // character stands before it any more.
  const found = NEWS_INLINE.map(() => undefined);
  let pos = 0;
  while (pos < text.length) {
    let best = -1;
    for (let row = 0; row < NEWS_INLINE.length; row++) {
      let hit = found[row];
      const stale = hit === undefined || (hit !== null && hit.at < pos);
      const mark = scanners[row].startMark;
      const mayOpenHere = !stale && mark !== undefined && text[pos] === mark && (hit === null || hit.at > pos);
      if (stale || mayOpenHere) hit = found[row] = scanners[row](pos);
      if (hit && (best < 0 || hit.at < found[best].at)) best = row;
    }
    if (best < 0) {
      parent.append(document.createTextNode(text.slice(pos)));
      return;
    }
    const { at, end, groups } = found[best];
    if (at > pos) parent.append(document.createTextNode(text.slice(pos, at)));
    parent.append(inlineElement(NEWS_INLINE[best][0], groups));
    pos = end;
  }
}

function newsBody(item) {
  const box = el('div', 'news-text');
  if (typeof item.body_md === 'string' && item.body_md !== '') {
    for (const block of newsBlocks(item.body_md)) {
      if (block.kind === 'ul') {
        const list = el('ul', '');
        for (const line of block.lines) {
          const li = el('li', '');
          newsInline(li, line);
          list.append(li);
        }
        box.append(list);
        continue;
      }
      const node = el(block.kind, '');
      block.lines.forEach((line, i) => {
        if (i > 0) node.append(el('br', ''));
        newsInline(node, line);
      });
      box.append(node);
    }
  } else if (item.body) {
    const p = el('p', '', item.body);
    p.style.whiteSpace = 'pre-line';
    box.append(p);
  }
  return box;
}

function withNewsBody(card, item) {
  card.querySelector('.news-item-body').append(newsBody(item));
  return card;
}

// Asked once per page life; any failure shows one fixed sentence.
async function loadNews() {
  const list = $('news-list');
  try {
    const items = await invoke('get_news');
    if (items.length === 0) {
      list.textContent = 'No news yet. Check back soon.';
      return;
    }
    const cards = items.map((item) =>
      withNewsBody(
        buildPost('news-item news-post', item.image_url, [
          ['div', 'date', item.date],
          ['h3', '', item.title],
        ]),
        item
      )
    );
    list.replaceChildren(...cards);
  } catch {
    list.textContent = "Couldn't load news (is your news feed server running?)";
  }
}

let wikiUpdatesLoaded = false;
let wikiUpdatesLoading = false;

// At most one request in flight, and none after any reply; only a rejected
// call is asked again, at the next showing of the community view.
async function loadWikiUpdates() {
  if (wikiUpdatesLoaded || wikiUpdatesLoading) return;
  wikiUpdatesLoading = true;
  const list = $('wiki-updates-list');
  const note = (text) => el('p', 'wiki-updates-empty', text);
  try {
    const updates = await invoke('get_wiki_updates');
    if (!updates || updates.length === 0) {
      list.replaceChildren(note('No wiki activity yet. Check back once the wiki is live.'));
    } else {
      const cards = updates.map((u) =>
        buildPost('news-item news-post wiki-post', u.image_url, [
          ['h3', '', u.title],
          ['p', '', u.description],
        ])
      );
      list.replaceChildren(note('Recently updated:'), ...cards);
    }
    wikiUpdatesLoaded = true;
  } catch {
    list.replaceChildren(note("Wiki isn't set up yet."));
  } finally {
    wikiUpdatesLoading = false;
  }
}

// Bindings, all made before start-up runs.
for (const a of document.querySelectorAll('.topnav a[data-view]')) {
  a.addEventListener('click', (e) => {
    e.preventDefault();
    switchView(a.dataset.view);
  });
}
on('help-link', 'click', (e) => {
  e.preventDefault();
  openLink('help');
});
on('discord-link-btn', 'click', () => openLink('discord'));
on('wiki-link-btn', 'click', () => openLink('wiki'));
on('upd-btn', 'click', popupUpdate);
on('check-updates-btn', 'click', checkForUpdates);
on('check-launcher-updates-btn', 'click', () => checkForLauncherUpdate());
on('update-and-restart-btn', 'click', updateAndRestart);
on('change-dir-btn', 'click', changeDirectory);
on('open-dir-btn', 'click', openClientDirectory);
on('open-logs-btn', 'click', openLogs);
on('reset-wine-btn', 'click', resetWine);
on('login-btn', 'click', handleLogin);
on('logout-btn', 'click', handleLogout);
on('register-btn', 'click', () => openLink('register'));
on('play-btn', 'click', handlePlay);
on('tamsel-badge', 'click', () => openLink('website'));
on('forgot-password-link', 'click', (e) => {
  e.preventDefault();
  openLink('forgot-password');
});
on('close-btn', 'click', closeWindow);

// Start-up: each step stands on its own, so a failed one never stops the next.
async function startup() {
  try {
    await loadConfig();
    await ensureInstallPath();
  } catch (e) {
    console.error("Couldn't load settings:", e);
  }
  loadNews();
  // A failed subscription is left to the page's report of unhandled rejections.
  listen('return-to-character-select', () => {
    logEvent('INFO', 'Returning to character select');
    handlePlay();
  });
  await showLauncherVersion();
  await checkForLauncherUpdate({ silent: true });
}

startup();
