// The page as it loads: its markup and initial state, how it is served, and
// the start-up sequence with the independence of its steps.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  openPage,
  reject,
  text,
  shown,
  eventually,
  logIn,
  LOGIN_OK,
  SECURITY_POLICY,
  publicConfig,
} from './harness.mjs';

const env = useBrowser();

const config = publicConfig;

test('every element the scripts touch is in the markup with its initial text and state', async () => {
  // The news reply and the version are held back, so the news list and the
  // version label still show their markup's text.
  const { page, context } = await openPage(env.browser, env.server, {
    get_public_config: reject('no settings'),
    get_news: () => new Promise(() => {}),
    'framework:app|version': () => new Promise(() => {}),
  });
  // [id, initial text (null: not checked), shown at load]
  const rows = [
    ['upd', null, false],
    ['upd-title', 'Please update your launcher', false],
    ['upd-copy', 'A new version of the Quenmoor: Tamsel launcher is ready. You need to update before you can play.', false],
    ['upd-error', '', false],
    ['upd-ver-cur', 'Installed', false],
    ['upd-ver-new', '', false],
    ['upd-prog', null, false],
    ['u-title', 'Downloading update', false],
    ['u-stat', '', false],
    ['upd-btn', 'Update now', false],
    ['tamsel-badge', null, true],
    ['help-link', 'Help', true],
    ['close-btn', 'X', true],
    ['view-home', null, true],
    ['login-form', null, true],
    ['username', '', true],
    ['password', '', true],
    ['auth-message', '', true],
    ['welcome-banner', null, false],
    ['welcome-name', '', false],
    ['news-list', 'Loading news…', true],
    ['progress-wrap', null, false],
    ['p-title', '', false],
    ['p-stat', '', false],
    ['p-file', '', false],
    ['p-fstat', '', false],
    ['play-btn', 'Please Log In First', true],
    ['view-community', null, false],
    ['discord-link-btn', 'Join Discord', false],
    ['wiki-link-btn', 'Visit Wiki', false],
    ['wiki-updates-list', '', false],
    ['view-settings', null, false],
    ['client-path', '', false],
    ['open-dir-btn', 'Open Directory', false],
    ['change-dir-btn', 'Change Directory', false],
    ['open-logs-btn', 'Open Logs', false],
    ['reset-wine-btn', 'Reset Wine', false],
    ['settings-message', '', false],
    ['launcher-version-label', 'Launcher Version —', false],
    ['check-launcher-updates-btn', 'Check for Launcher Updates', false],
    ['launcher-update-message', '', false],
    ['launcher-update-available', null, false],
    ['update-and-restart-btn', 'Update and Restart', false],
    ['check-updates-btn', 'Check for Game Updates', false],
    ['update-message', '', false],
  ];
  for (const [id, initial, visible] of rows) {
    const el = await page.$('#' + id);
    assert.ok(el, `#${id} is in the markup`);
    if (initial !== null) {
      const value = await page.$eval('#' + id, (e) => (e.tagName === 'INPUT' ? e.value : e.textContent.trim()));
      assert.equal(value, initial, `#${id} initial text`);
    }
    assert.equal(await shown(page, id), visible, `#${id} shown at load`);
  }
  const facts = await page.evaluate(() => ({
    playDisabled: document.getElementById('play-btn').disabled,
    saveLogin: document.getElementById('save-login').checked,
    state: document.getElementById('progress-wrap').dataset.state,
    active: [...document.querySelectorAll('.topnav a.active')].map((a) => a.dataset.view),
    vines: document.querySelectorAll('svg.vine.grow').length,
    inlineHandlers: [...document.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.name.startsWith('on'))),
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
    dragRegion: document.querySelector('.drag-strip').hasAttribute('data-tamsel-drag-region'),
    clientPathReadOnly: document.getElementById('client-path').readOnly,
  }));
  assert.deepEqual(facts, {
    playDisabled: true,
    saveLogin: false,
    state: 'checking',
    active: ['home'],
    vines: 9,
    inlineHandlers: false,
    inlineScripts: 0,
    dragRegion: true,
    clientPathReadOnly: true,
  });
  await context.close();
});

test('the page is served with its security policy, and unknown paths answer the page', async () => {
  for (const path of ['/', '/index.html', '/no/such/file']) {
    const res = await fetch(env.server.url + path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get('content-security-policy'), SECURITY_POLICY, path);
    assert.match(await res.text(), /<title>Quenmoor: Tamsel<\/title>/, path);
  }
  const js = await fetch(env.server.url + '/main.js');
  assert.equal(js.headers.get('content-security-policy'), null);
});

test('start-up loads the settings into the page', async () => {
  const cases = [
    {
      name: 'remembered name and Wine',
      cfg: config({ remembered_username: 'bob', uses_wine: true }),
      expect: { path: '/home/player/Games/Quenmoor', user: 'bob', ticked: true, wine: true, ensured: false },
    },
    {
      name: 'nothing remembered, no Wine',
      cfg: config(),
      expect: { path: '/home/player/Games/Quenmoor', user: '', ticked: false, wine: false, ensured: false },
    },
    {
      name: 'no install folder yet: the native side picks the default',
      cfg: config({ client_install_path: '' }),
      ensure: config({ client_install_path: '/home/player/.local/share/tamsel-launcher/GameFiles' }),
      expect: {
        path: '/home/player/.local/share/tamsel-launcher/GameFiles',
        user: '',
        ticked: false,
        wine: false,
        ensured: true,
      },
    },
  ];
  for (const c of cases) {
    const table = { get_public_config: c.cfg };
    if (c.ensure) table.ensure_install_path = c.ensure;
    const { page, native, context } = await openPage(env.browser, env.server, table);
    await eventually(async () =>
      assert.equal(await page.$eval('#client-path', (e) => e.value), c.expect.path, c.name)
    );
    const got = await page.evaluate(() => ({
      user: document.getElementById('username').value,
      ticked: document.getElementById('save-login').checked,
      wine: !document.getElementById('reset-wine-btn').classList.contains('hidden'),
    }));
    assert.deepEqual(
      { path: c.expect.path, ...got, ensured: native.commands().includes('ensure_install_path') },
      c.expect,
      c.name
    );
    const cmds = native.commands();
    assert.equal(cmds[0], 'get_public_config', `${c.name}: settings come first`);
    await context.close();
  }
});

test('a failed start-up step stops neither the later steps nor the controls', async () => {
  const cases = [
    {
      name: 'settings cannot be read',
      table: { get_public_config: reject('settings unreadable'), ensure_install_path: config() },
      ensureCalled: false,
      path: '',
    },
    {
      name: 'default folder cannot be saved',
      table: { get_public_config: config({ client_install_path: '' }), ensure_install_path: reject('disk full') },
      ensureCalled: true,
      path: '',
    },
  ];
  for (const c of cases) {
    const { page, native, context, consoleLines } = await openPage(env.browser, env.server, {
      ...c.table,
      install_missing: false,
      login: LOGIN_OK,
    });
    await eventually(() => assert.ok(consoleLines.some((l) => l.startsWith("error: Couldn't load settings:")), c.name));
    assert.equal(native.commands().includes('ensure_install_path'), c.ensureCalled, c.name);
    assert.equal(await page.$eval('#client-path', (e) => e.value), c.path, c.name);

    // The Character Select subscription still came up after the failure;
    // logged out, the rerun stops at the disabled Play button.
    await native.emit('return-to-character-select');
    await eventually(() => assert.ok(native.logLines().includes('INFO Returning to character select'), c.name));
    assert.equal(native.commands().includes('install_missing'), false, c.name);

    // Controls work on an empty settings copy.
    await logIn(page, native);
    await page.click('#play-btn');
    await eventually(async () => assert.equal(await text(page, 'p-title'), 'Install folder needed', c.name));
    assert.equal(await text(page, 'p-file'), 'Set your client install path under Settings first.', c.name);
    assert.equal(native.commands().includes('install_missing'), false, c.name);
    // Controls work on an empty settings copy.
    await page.click('text=Settings');
    await page.click('#check-updates-btn');
    assert.equal(await text(page, 'update-message'), 'Set your client directory first.', c.name);
    assert.equal(native.commands().includes('update_game'), false, c.name);
    await context.close();
  }
});
