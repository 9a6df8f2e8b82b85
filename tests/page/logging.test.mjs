// What the page writes into the launcher log, and that server texts carrying
// markup are only ever shown as text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  openPage,
  reject,
  eventually,
  logIn,
  text,
  LOGIN_OK,
} from './harness.mjs';

const env = useBrowser();

test('page errors, rejections and failed loads each give one log line', async () => {
  const { page, native, context } = await openPage(env.browser, env.server);
  await native.waitFor('get_public_config');
  const [start] = native.logLines();
  assert.match(start, /^INFO page started; import maps supported; Mozilla\/5\.0 .*Chrome\//);

  const cases = [
    {
      name: 'an error thrown by a script',
      make: () => setTimeout(() => {
        throw new TypeError('boom');
      }),
      line: new RegExp(`^ERROR page error: Uncaught TypeError: boom at ${env.server.url}/:\\d+:\\d+$|^ERROR page error: Uncaught TypeError: boom at .+:\\d+$`),
    },
    {
      name: 'a rejected Error nobody handles',
      make: () => Promise.reject(new TypeError("Cannot read properties of null (reading 'x')")),
      line: /^ERROR page promise error: Cannot read properties of null \(reading 'x'\)$/,
    },
    {
      name: 'a refused command nobody handles: its sentence unchanged',
      make: () => Promise.reject('Set your client install path under Settings first.'),
      line: /^ERROR page promise error: Set your client install path under Settings first\.$/,
    },
    {
      name: 'a rejection without a reason',
      make: () => Promise.reject(),
      line: /^ERROR page promise error: undefined$/,
    },
    {
      name: 'an image that does not load',
      make: () => {
        const img = document.createElement('img');
        img.src = '/assets/missing-picture.png';
        document.body.append(img);
      },
      line: /^ERROR page error: error at \?:0$/,
    },
  ];
  for (const c of cases) {
    const before = native.logLines().length;
    await page.evaluate(`void (${c.make.toString()})()`);
    await eventually(() => assert.equal(native.logLines().length, before + 1, c.name));
    assert.match(native.logLines()[before], c.line, c.name);
  }
  await context.close();
});

test('a broken log path never disturbs the page', async () => {
  const { page, native, context, consoleLines } = await openPage(env.browser, env.server, {
    log_from_frontend: reject('log unavailable'),
    login: LOGIN_OK,
  });
  await native.waitFor('get_public_config');
  await page.evaluate(() => {
    Promise.reject(new Error('first'));
  });
  await logIn(page, native);
  assert.equal(await text(page, 'play-btn'), 'Play');
  await page.waitForTimeout(200);
  // One line per report: refused log calls do not report themselves in a loop.
  const logCalls = native.calls.filter((c) => c.cmd === 'log_from_frontend').length;
  assert.equal(logCalls, 4); // start, the rejection, login attempt, login succeeded
  assert.equal(consoleLines.filter((l) => l.includes('log unavailable')).length, 0);
  await context.close();
});

test('no log line carries the user name or the password', async () => {
  const name = 'Quillon_The_Brave';
  const password = 'pa55-w0rd!';
  const { page, native, context } = await openPage(env.browser, env.server, {
    login: (args) => (args.password === password ? LOGIN_OK : { success: false, message: 'Incorrect username or password.' }),
    logout: reject('busy'),
    install_missing: false,
    play: reject('client executable not found at /home/player/Games/Quenmoor/Quenmoor.exe'),
    set_remembered_username: null,
  });
  await native.waitFor('get_public_config');
  await page.check('#save-login');
  await logIn(page, native, name, 'wrong-password');
  await logIn(page, native, name, password);
  await page.click('#play-btn');
  await page.waitForFunction(() => document.getElementById('progress-wrap').dataset.state === 'error');
  await page.click('#logout-btn');
  await eventually(() => assert.ok(native.logLines().includes('INFO Logged out')));
  const lines = native.logLines().slice(1); // the start line holds only the user agent
  assert.deepEqual(lines, [
    'INFO Login attempt',
    'WARN Login failed: Incorrect username or password.',
    'INFO Login attempt',
    'INFO Login succeeded',
    'INFO Play clicked',
    'ERROR Play failed: client executable not found at /home/player/Games/Quenmoor/Quenmoor.exe',
    'WARN Logout failed: busy',
    'INFO Logged out',
  ]);
  for (const line of native.logLines()) {
    assert.ok(!line.includes(name) && !line.includes(password), line);
  }
  await context.close();
});

// Markup in a text a server or the native side supplies; it must show literally.
const EVIL = `<img src=x id=injected onerror="window.__pwned=1"><b>bold</b> & "quotes"`;

test('markup in every supplied text is shown as text', async () => {
  const cases = [
    {
      name: 'login reply message',
      table: { login: { success: false, message: EVIL } },
      act: async (page, native) => logIn(page, native),
      where: 'auth-message',
      expect: EVIL,
    },
    {
      name: 'login refusal',
      table: { login: reject(EVIL) },
      act: async (page, native) => logIn(page, native),
      where: 'auth-message',
      expect: `Couldn't log in: ${EVIL}`,
    },
    {
      name: 'welcome name as typed',
      table: { login: LOGIN_OK },
      act: async (page, native) => logIn(page, native, EVIL, 'pw'),
      where: 'welcome-name',
      expect: EVIL.trim(),
    },
    {
      name: 'play refusal',
      table: { login: LOGIN_OK, install_missing: false, play: reject(EVIL) },
      act: async (page, native) => {
        await logIn(page, native);
        await page.click('#play-btn');
        await page.waitForFunction(() => document.getElementById('progress-wrap').dataset.state === 'error');
      },
      where: 'p-file',
      expect: EVIL,
    },
    {
      name: 'file name in a patch event',
      table: {
        login: LOGIN_OK,
        install_missing: false,
        play: async (_a, n) => {
          await n.emit('patch-progress', { stage: 'checking', file: EVIL, files_done: 0, files_total: 1 });
          return null;
        },
      },
      act: async (page, native) => {
        await logIn(page, native);
        await page.click('#play-btn');
        await native.waitFor('play');
        await page.waitForFunction(() => !document.getElementById('play-btn').disabled);
        // The finished run moved on; show the event's file line once more.
        await page.evaluate(async (file) => {
          const ui = await import('/progress-ui.js');
          ui.applyPatchEvent({ stage: 'downloading', file, overall_total: 1, file_total: 1 });
        }, EVIL);
      },
      where: 'p-file',
      expect: EVIL,
    },
    {
      name: 'game update refusal',
      table: { update_game: reject(EVIL) },
      act: async (page) => {
        await page.click('.topnav a:text-is("Settings")');
        await page.click('#check-updates-btn');
        await page.waitForFunction(() => !document.getElementById('check-updates-btn').disabled);
      },
      where: 'update-message',
      expect: `Error: ${EVIL}`,
    },
    {
      name: 'game update file name',
      table: {
        update_game: async (_a, n) => {
          await n.emit('patch-progress', { stage: 'downloading', file: EVIL, overall_total: 0 });
          return new Promise(() => {});
        },
      },
      act: async (page, native) => {
        await page.click('.topnav a:text-is("Settings")');
        await page.click('#check-updates-btn');
        await native.waitFor('update_game');
        await page.waitForFunction(() => document.getElementById('update-message').textContent.startsWith('Downloading <'));
      },
      where: 'update-message',
      expect: `Downloading ${EVIL}`,
    },
    {
      name: 'folder picker refusal',
      table: { choose_install_folder: reject(EVIL) },
      act: async (page) => {
        await page.click('.topnav a:text-is("Settings")');
        await page.click('#change-dir-btn');
        await page.waitForFunction(() => document.getElementById('settings-message').textContent !== '');
      },
      where: 'settings-message',
      expect: EVIL,
    },
    {
      name: 'open folder refusal',
      table: { open_install_folder: reject(EVIL) },
      act: async (page) => {
        await page.click('.topnav a:text-is("Settings")');
        await page.click('#open-dir-btn');
        await page.waitForFunction(() => document.getElementById('settings-message').textContent !== '');
      },
      where: 'settings-message',
      expect: `Couldn't open folder: ${EVIL}`,
    },
  ];
  for (const c of cases) {
    const { page, native, context } = await openPage(env.browser, env.server, c.table);
    await native.waitFor('get_public_config');
    await c.act(page, native);
    await eventually(async () => assert.equal(await text(page, c.where), c.expect, c.name));
    const harm = await page.evaluate(() => ({
      injected:
        document.querySelectorAll('#injected').length +
        [...document.querySelectorAll('b')].filter((b) => b.textContent === 'bold').length,
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(harm, { injected: 0, pwned: false }, c.name);
    await context.close();
  }
});

test('settings texts from the native side go into fields as values', async () => {
  const path = `/home/player/<script>alert(1)</script>/"Games"`;
  const { page, native, context } = await openPage(env.browser, env.server, {
    get_public_config: { client_install_path: path, remembered_username: EVIL, has_patched: false, uses_wine: false },
  });
  await native.waitFor('get_public_config');
  await page.waitForFunction((p) => document.getElementById('client-path').value === p, path);
  assert.equal(await page.$eval('#username', (e) => e.value), EVIL);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#injected, script:not([src])').length), 0);
  await context.close();
});
