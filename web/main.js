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
  // A failed subscription is left to the page's report of unhandled rejections.
  listen('return-to-character-select', () => {
    logEvent('INFO', 'Returning to character select');
    handlePlay();
  });
  await showLauncherVersion();
  await checkForLauncherUpdate({ silent: true });
}

startup();
