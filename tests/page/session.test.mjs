// Login and logout, the remembered name, views, named links and the
// settings view's folder, log and Wine controls.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  openPage,
  reject,
  deferred,
  text,
  shown,
  eventually,
  logIn,
  LOGIN_OK,
  publicConfig,
} from './harness.mjs';

const env = useBrowser();

const config = publicConfig;

async function loginState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      form: !$('login-form').classList.contains('hidden'),
      banner: !$('welcome-banner').classList.contains('hidden'),
      name: $('welcome-name').textContent,
      message: $('auth-message').textContent,
      username: $('username').value,
      password: $('password').value,
      play: $('play-btn').textContent,
      playDisabled: $('play-btn').disabled,
      loginDisabled: $('login-btn').disabled,
    };
  });
}

test('logging in: what is sent, what is shown, what is logged', async () => {
  const loggedOut = { form: true, banner: false, name: '', play: 'Please Log In First', playDisabled: true };
  const cases = [
    {
      name: 'success trims the name and keeps the password as typed',
      typed: ['  alice  ', ' pw with blanks '],
      reply: LOGIN_OK,
      sent: { username: 'alice', password: ' pw with blanks ' },
      expect: { form: false, banner: true, name: 'alice', message: 'Welcome back.', password: '', play: 'Play', playDisabled: false },
      logs: ['INFO Login attempt', 'INFO Login succeeded'],
    },
    {
      name: 'refused by the server: both fields keep what was typed',
      typed: ['alice', 'wrong'],
      reply: { success: false, message: 'Incorrect username or password.' },
      sent: { username: 'alice', password: 'wrong' },
      expect: { ...loggedOut, message: 'Incorrect username or password.', password: 'wrong' },
      logs: ['INFO Login attempt', 'WARN Login failed: Incorrect username or password.'],
    },
    {
      name: 'transport failure',
      typed: ['alice', 'pw'],
      reply: reject("Couldn't reach https://www.tamsel.test: connection refused"),
      sent: { username: 'alice', password: 'pw' },
      expect: {
        ...loggedOut,
        message: "Couldn't log in: Couldn't reach https://www.tamsel.test: connection refused",
        password: 'pw',
      },
      logs: ['INFO Login attempt', "ERROR Login request failed: Couldn't reach https://www.tamsel.test: connection refused"],
    },
    {
      name: 'empty password: nothing at all',
      typed: ['alice', ''],
      reply: LOGIN_OK,
      sent: null,
      expect: { ...loggedOut, message: '', password: '' },
      logs: [],
    },
    {
      name: 'blank name: nothing at all',
      typed: ['   ', 'pw'],
      reply: LOGIN_OK,
      sent: null,
      expect: { ...loggedOut, message: '', password: 'pw' },
      logs: [],
    },
  ];
  for (const c of cases) {
    const gate = deferred();
    const { page, native, context } = await openPage(env.browser, env.server, {
      login: async () => {
        await gate.promise;
        return c.reply;
      },
    });
    await native.waitFor('get_public_config');
    await page.fill('#username', c.typed[0]);
    await page.fill('#password', c.typed[1]);
    await page.click('#login-btn');
    if (c.sent) {
      const call = await native.waitFor('login');
      assert.deepEqual(call.args, c.sent, c.name);
      // While the request runs: the button is held and the line says so.
      const busy = await loginState(page);
      assert.equal(busy.loginDisabled, true, c.name);
      assert.equal(busy.message, 'Logging in…', c.name);
      gate.resolve();
      await page.waitForFunction(() => !document.getElementById('login-btn').disabled);
    } else {
      gate.resolve();
      await page.waitForTimeout(100);
      assert.equal(native.commands().includes('login'), false, c.name);
    }
    const got = await loginState(page);
    for (const [key, value] of Object.entries(c.expect)) assert.equal(got[key], value, `${c.name}: ${key}`);
    assert.deepEqual(native.logLines().filter((l) => !l.includes('page started')), c.logs, c.name);
    await context.close();
  }
});

test('the remembered name is sent only when it changes, and never the password', async () => {
  const cases = [
    { name: 'ticked, nothing remembered', remembered: '', tick: true, typed: 'alice', sent: 'alice' },
    { name: 'ticked, same name remembered', remembered: 'alice', tick: true, typed: 'alice', sent: undefined },
    { name: 'ticked, other name remembered', remembered: 'bob', tick: true, typed: ' alice ', sent: 'alice' },
    { name: 'unticked, a name remembered', remembered: 'bob', tick: false, typed: 'alice', sent: '' },
    { name: 'unticked, nothing remembered', remembered: '', tick: false, typed: 'alice', sent: undefined },
    { name: 'saving fails: the login stands', remembered: '', tick: true, typed: 'alice', sent: 'alice', fails: true },
  ];
  for (const c of cases) {
    const { page, native, context } = await openPage(env.browser, env.server, {
      get_public_config: config({ remembered_username: c.remembered }),
      login: LOGIN_OK,
      logout: null,
      set_remembered_username: c.fails ? reject('Invalid username.') : null,
    });
    await native.waitFor('get_public_config');
    await page.waitForFunction((r) => document.getElementById('username').value === r, c.remembered);
    await page.setChecked('#save-login', c.tick);
    await logIn(page, native, c.typed, 's3cret');
    await page.waitForTimeout(100);
    const sent = native.calls.filter((x) => x.cmd === 'set_remembered_username').map((x) => x.args);
    assert.deepEqual(sent, c.sent === undefined ? [] : [{ username: c.sent }], c.name);
    assert.equal((await loginState(page)).banner, true, c.name);

    // The page's copy follows what was sent: a second login sends nothing new.
    await page.click('#logout-btn');
    await page.waitForFunction(() => !document.getElementById('login-form').classList.contains('hidden'));
    await logIn(page, native, c.typed, 's3cret');
    await page.waitForTimeout(100);
    const again = native.calls.filter((x) => x.cmd === 'set_remembered_username');
    assert.equal(again.length, sent.length, `${c.name}: nothing sent the second time`);
    await context.close();
  }
});

test('logging out resets the page whether or not the native side agrees', async () => {
  const cases = [
    { name: 'logout succeeds', reply: null, logs: ['INFO Logged out'] },
    { name: 'logout refused', reply: reject('session busy'), logs: ['WARN Logout failed: session busy', 'INFO Logged out'] },
  ];
  for (const c of cases) {
    const { page, native, context } = await openPage(env.browser, env.server, { login: LOGIN_OK, logout: c.reply });
    await native.waitFor('get_public_config');
    await page.check('#save-login');
    await logIn(page, native, 'alice', 'pw');
    // A value left in the hidden field must not survive the logout.
    await page.$eval('#password', (e) => (e.value = 'left-behind'));
    const before = native.logLines().length;
    await page.click('#logout-btn');
    await page.waitForFunction(() => !document.getElementById('login-form').classList.contains('hidden'));
    const got = await loginState(page);
    assert.deepEqual(
      { ...got, ticked: await page.isChecked('#save-login') },
      {
        form: true,
        banner: false,
        name: '',
        message: '',
        username: 'alice',
        password: '',
        play: 'Please Log In First',
        playDisabled: true,
        loginDisabled: false,
        ticked: true,
      },
      c.name
    );
    assert.deepEqual(native.logLines().slice(before), c.logs, c.name);
    await context.close();
  }
});

test('navigation shows one view at a time and keeps what was typed', async () => {
  const { page, native, context } = await openPage(env.browser, env.server, { open_link: null });
  await native.waitFor('get_public_config');
  await page.fill('#username', 'typed-before-switching');
  const views = ['view-home', 'view-community', 'view-settings'];
  for (const [anchor, view] of [
    ['Community', 'view-community'],
    ['Settings', 'view-settings'],
    ['Home', 'view-home'],
    ['Settings', 'view-settings'],
  ]) {
    await page.click(`.topnav a:text-is("${anchor}")`);
    for (const v of views) assert.equal(await shown(page, v), v === view, `${anchor}: ${v}`);
    const active = await page.$$eval('.topnav a.active', (as) => as.map((a) => a.textContent));
    assert.deepEqual(active, [anchor]);
  }
  // Help opens its page and leaves the view alone; the page never navigates.
  await page.click('#help-link');
  await native.waitFor('open_link');
  assert.equal(await shown(page, 'view-settings'), true);
  assert.equal(new URL(page.url()).hash, '');
  await page.click('.topnav a:text-is("Home")');
  assert.equal(await page.$eval('#username', (e) => e.value), 'typed-before-switching');
  await context.close();
});

test('named links open by name only, and a failure goes to the console', async () => {
  const rows = [
    ['#tamsel-badge', 'website', null],
    ['#help-link', 'help', null],
    ['#register-btn', 'register', null],
    ['#forgot-password-link', 'forgot-password', null],
    ['#discord-link-btn', 'discord', 'Community'],
    ['#wiki-link-btn', 'wiki', 'Community'],
  ];
  const { page, native, context, consoleLines } = await openPage(env.browser, env.server, {
    open_link: (args) => (args.link === 'wiki' ? reject('failed to open link: no browser') : null),
  });
  await native.waitFor('get_public_config');
  for (const [selector, link, view] of rows) {
    if (view) await page.click(`.topnav a:text-is("${view}")`);
    const before = native.calls.length;
    await page.click(selector);
    const call = await native.waitFor('open_link', { after: before });
    assert.deepEqual(call.args, { link }, selector);
  }
  await eventually(() => assert.ok(consoleLines.some((l) => l.startsWith('error: Failed to open wiki:'))));
  assert.equal(await text(page, 'settings-message'), '');
  await context.close();
});

test('settings controls write their outcome into the message line', async () => {
  const picked = '/home/player/Other Games/Quenmoor';
  const cases = [
    {
      button: '#change-dir-btn',
      reply: picked,
      message: 'Client directory updated.',
      path: picked,
    },
    { button: '#change-dir-btn', reply: null, message: 'earlier', path: '/home/player/Games/Quenmoor' },
    { button: '#change-dir-btn', reply: '', message: 'earlier', path: '/home/player/Games/Quenmoor' },
    {
      button: '#change-dir-btn',
      reply: reject('Wait for the current update to finish first.'),
      message: 'Wait for the current update to finish first.',
      path: '/home/player/Games/Quenmoor',
    },
    { button: '#open-dir-btn', reply: null, message: 'earlier' },
    {
      button: '#open-dir-btn',
      reply: reject('folder does not exist: /home/player/Games/Quenmoor'),
      message: "Couldn't open folder: folder does not exist: /home/player/Games/Quenmoor",
    },
    { button: '#open-logs-btn', reply: null, message: 'earlier' },
    {
      button: '#open-logs-btn',
      reply: reject('Set your client directory first.'),
      message: "Couldn't open logs: Set your client directory first.",
    },
    {
      button: '#reset-wine-btn',
      reply: null,
      message: "Wine was reset. It's set up again the next time you press Play.",
    },
    {
      button: '#reset-wine-btn',
      reply: reject('Wine is only used on macOS and Linux.'),
      message: "Couldn't reset Wine: Wine is only used on macOS and Linux.",
    },
  ];
  const command = {
    '#change-dir-btn': 'choose_install_folder',
    '#open-dir-btn': 'open_install_folder',
    '#open-logs-btn': 'open_client_logs',
    '#reset-wine-btn': 'reset_wine',
  };
  for (const c of cases) {
    const cmd = command[c.button];
    const { page, native, context } = await openPage(env.browser, env.server, {
      get_public_config: config({ uses_wine: true }),
      [cmd]: c.reply,
      install_missing: false,
      login: LOGIN_OK,
      play: null,
    });
    await native.waitFor('get_public_config');
    await page.click('.topnav a:text-is("Settings")');
    await page.$eval('#settings-message', (e) => (e.textContent = 'earlier'));
    await page.click(c.button);
    await native.waitFor(cmd);
    const label = `${c.button} ${JSON.stringify(c.reply)}`;
    await eventually(async () => assert.equal(await text(page, 'settings-message'), c.message, label));
    if (c.path) {
      assert.equal(await page.$eval('#client-path', (e) => e.value), c.path, label);
    }
    await context.close();
  }
});

test('the close button asks the window to close', async () => {
  const { page, native, context } = await openPage(env.browser, env.server, { 'framework:window|close': null });
  await native.waitFor('get_public_config');
  await page.click('#close-btn');
  await native.waitFor('framework:window|close');
  await context.close();
});
