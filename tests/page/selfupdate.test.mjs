// The launcher's self-update on the page: the version label, the silent start-up
// check and the settings check, the blocking popup with its progress figures, the
// settings download, and the texts for a launcher in a read-only place.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { useBrowser, openPage, reject, text, shown, eventually, deferred, root, publicConfig } from './harness.mjs';

const env = useBrowser();

const OFFER = { rid: 7, currentVersion: '0.2.19', version: '0.2.20', date: '2026-12-13', body: 'Fixes' };
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

// The site host as the served page names it: the deployment's, once the page build
// fills it in, else the placeholder the page carries in the source tree.
async function siteHost() {
  const served = await (await fetch(env.server.url + '/main.js')).text();
  if (served.includes('@TAMSEL_SITE_HOST@')) return '@TAMSEL_SITE_HOST@';
  return JSON.parse(readFileSync(path.join(root, 'deploy', 'local.json'), 'utf8')).site_host;
}

// Everything the popup shows, in one go.
function popup(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const on = (id) => !$(id).closest('.hidden');
    return {
      shown: on('upd'),
      title: $('upd-title').textContent,
      copy: on('upd-copy'),
      ver: on('upd-ver') ? `${$('upd-ver-cur').textContent} → ${$('upd-ver-new').textContent}` : null,
      error: on('upd-error') ? $('upd-error').textContent : null,
      prog: on('upd-prog') ? $('u-title').textContent : null,
      stat: $('u-stat').textContent,
      bold: $('u-stat').querySelector('b')?.textContent ?? null,
      fill: $('u-fill').style.width,
      p: $('u-bar').style.getPropertyValue('--p'),
      button: $('upd-btn').textContent,
      disabled: $('upd-btn').disabled,
      focused: document.activeElement === $('upd-btn'),
    };
  });
}

// A download whose events the test sends one batch at a time; each `step` delivers
// its events to the page, and `finish` settles the call (null, or reject(text)).
function scriptedDownload() {
  const steps = [];
  let started = deferred();
  const control = {
    calls: 0,
    async step(native, events) {
      await started.promise;
      for (const [event, data] of events) {
        await native.emit('updater-download', { channel: control.channel, event, data });
      }
    },
    finish(outcome = null) {
      steps.shift()?.resolve(outcome);
    },
    handler: (args) => {
      control.calls += 1;
      control.channel = args.channel;
      control.rid = args.rid;
      const done = deferred();
      steps.push(done);
      started.resolve();
      return done.promise;
    },
    restart() {
      started = deferred();
    },
  };
  return control;
}

test('start-up shows the version and opens the popup when the silent check finds an update', async () => {
  const { page, native, context } = await openPage(env.browser, env.server, { 'framework:updater|check': OFFER });
  await eventually(async () => assert.equal((await popup(page)).shown, true));
  assert.equal(await text(page, 'launcher-version-label'), 'Launcher Version 0.2.19');
  assert.deepEqual(await popup(page), {
    shown: true,
    title: 'Please update your launcher',
    copy: true,
    ver: 'Installed 0.2.19 → 0.2.20',
    error: null,
    prog: null,
    stat: '',
    bold: null,
    fill: '',
    p: '',
    button: 'Update now',
    disabled: false,
    focused: true,
  });
  // The silent check leaves the settings message alone but shows the update box.
  assert.equal(await text(page, 'launcher-update-message'), '');
  assert.equal(await page.$eval('#launcher-update-available', (e) => e.classList.contains('hidden')), false);
  const cmds = native.commands();
  assert.ok(cmds.indexOf('framework:app|version') < cmds.indexOf('framework:updater|check'), cmds.join());
  await context.close();
});

test('a failed silent check and an unreadable version show nothing but "unknown"', async () => {
  const { page, native, context } = await openPage(env.browser, env.server, {
    get_public_config: reject('settings unreadable'),
    'framework:app|version': reject('no version'),
    'framework:updater|check': reject('could not check for updates: request failed: no route'),
  });
  await native.waitFor('framework:updater|check');
  await eventually(async () => assert.equal(await text(page, 'launcher-version-label'), 'Launcher Version unknown'));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await popup(page)).shown, false);
  assert.equal(await text(page, 'launcher-update-message'), '');
  assert.deepEqual(native.logLines().filter((l) => !l.startsWith('INFO page started')), []);
  await context.close();
});

test('with the version unreadable, the popup reads "Installed 0.0.0"', async () => {
  const { page, context } = await openPage(env.browser, env.server, {
    'framework:app|version': reject('no version'),
    'framework:updater|check': OFFER,
  });
  await eventually(async () => assert.equal((await popup(page)).ver, 'Installed 0.0.0 → 0.2.20'));
  assert.equal(await text(page, 'launcher-version-label'), 'Launcher Version unknown');
  await context.close();
});

test('the settings check reports its result, and the button is off while it runs', async () => {
  const cases = [
    { name: 'no update', reply: null, message: "You're on the latest version.", box: false, popup: false },
    { name: 'an update', reply: OFFER, message: '', box: true, popup: true },
    {
      name: 'the check fails',
      reply: reject('could not check for updates: server returned 503'),
      message: "Couldn't check for updates: could not check for updates: server returned 503",
      box: 'unchanged',
      popup: false,
    },
  ];
  for (const c of cases) {
    let answer = null;
    const { page, native, context } = await openPage(env.browser, env.server, {
      // The start-up check finds an update, so the box starts shown; the popup is
      // hidden again below to see the settings check open it.
      'framework:updater|check': () => (answer ? answer.promise : OFFER),
    });
    await eventually(async () => assert.equal((await popup(page)).shown, true));
    await page.evaluate(() => document.getElementById('upd').classList.add('hidden'));
    await page.click('.topnav a[data-view="settings"]');
    answer = deferred();
    const before = native.calls.length;
    await page.click('#check-launcher-updates-btn');
    await native.waitFor('framework:updater|check', { after: before });
    assert.equal(await text(page, 'launcher-update-message'), 'Checking…', c.name);
    assert.equal(await page.$eval('#check-launcher-updates-btn', (e) => e.disabled), true, c.name);
    answer.resolve(c.reply);
    await eventually(async () =>
      assert.equal(await page.$eval('#check-launcher-updates-btn', (e) => e.disabled), false, c.name)
    );
    assert.equal(await text(page, 'launcher-update-message'), c.message, c.name);
    const boxShown = !(await page.$eval('#launcher-update-available', (e) => e.classList.contains('hidden')));
    assert.equal(boxShown, c.box === 'unchanged' ? true : c.box, c.name);
    assert.equal((await popup(page)).shown, c.popup, c.name);
    await context.close();
  }
});

test('the popup download draws its figures from the events', async () => {
  const cases = [
    {
      name: 'no size announced',
      steps: [
        [[['Started', {}], ['Progress', { chunkLength: 524288 }]], { fill: '0%', stat: '512 KB', bold: null }],
        [[['Progress', { chunkLength: 1048576 }]], { fill: '0%', stat: '1.50 MB', bold: null }],
        [[['Finished', {}]], { fill: '100%', stat: '100% · 1.50 MB of 1.50 MB', bold: '100%' }],
      ],
    },
    {
      name: 'no size and no bytes',
      steps: [[[['Started', { contentLength: null }], ['Finished', {}]], { fill: '0%', stat: '0 B', bold: null }]],
    },
    {
      name: 'more bytes than announced',
      steps: [
        [[['Started', { contentLength: 1000 }], ['Progress', { chunkLength: 1500 }]], { fill: '100%', stat: '150% · 1 KB of 1000 B', bold: '150%' }],
      ],
    },
    {
      name: '1,023 of 3,000,000 bytes',
      steps: [
        [
          [['Started', { contentLength: 3000000 }], ['Progress', { chunkLength: 1023 }]],
          { fill: '0.0341%', stat: '0% · 1023 B of 2.86 MB', bold: '0%' },
        ],
      ],
    },
  ];
  for (const c of cases) {
    const download = scriptedDownload();
    const { page, native, context } = await openPage(env.browser, env.server, {
      'framework:updater|check': OFFER,
      'framework:updater|download_and_install': download.handler,
      'framework:process|relaunch': () => new Promise(() => {}),
    });
    await eventually(async () => assert.equal((await popup(page)).shown, true));
    await page.click('#upd-btn');
    await native.waitFor('framework:updater|download_and_install');
    assert.equal(download.rid, OFFER.rid, c.name);
    const busy = await popup(page);
    assert.deepEqual(
      [busy.title, busy.copy, busy.ver, busy.prog, busy.stat, busy.fill, busy.button, busy.disabled],
      ['Please update your launcher', false, null, 'Downloading update', '', '0%', 'Updating…', true],
      c.name
    );
    for (const [events, want] of c.steps) {
      await download.step(native, events);
      const got = await popup(page);
      assert.deepEqual({ fill: got.fill, stat: got.stat, bold: got.bold }, want, `${c.name}: ${JSON.stringify(events)}`);
      assert.equal(got.p, got.fill, c.name);
    }
    download.finish(null);
    await native.waitFor('framework:process|relaunch');
    const restarting = await popup(page);
    assert.deepEqual(
      [restarting.prog, restarting.stat, restarting.fill, restarting.button, restarting.disabled],
      ['Restarting the launcher', '', '100%', 'Restarting…', true],
      c.name
    );
    await context.close();
  }
});

test('a failed popup download shows the failed form, logs the raw text, and "Try again" starts afresh', async () => {
  const download = scriptedDownload();
  const { page, native, context } = await openPage(
    env.browser,
    env.server,
    {
      'framework:updater|check': OFFER,
      'framework:updater|download_and_install': download.handler,
      'framework:process|relaunch': reject('could not restart the launcher: Permission denied'),
    },
    { userAgent: LINUX_UA }
  );
  const host = await siteHost();
  await eventually(async () => assert.equal((await popup(page)).shown, true));
  await page.click('#upd-btn');
  await download.step(native, [['Started', { contentLength: 2000 }], ['Progress', { chunkLength: 1000 }]]);
  download.finish(reject('could not create "/opt/tamsel/.tamsel-launcher.download.part": Read-only file system'));
  await eventually(async () => assert.equal((await popup(page)).title, "Update didn't finish"));
  // Whether the button kept the focus through its disabled spell depends on
  // whether the browser drew a frame in between; the failed form says nothing of it.
  const { focused: _focused, ...failed } = await popup(page);
  assert.deepEqual(failed, {
    shown: true,
    title: "Update didn't finish",
    copy: false,
    ver: 'Installed 0.2.19 → 0.2.20',
    error: `The launcher is in a read-only location, so it can't update itself. Download the latest launcher from ${host}/help.`,
    prog: null,
    stat: '50% · 1000 B of 2 KB',
    bold: '50%',
    fill: '50%',
    p: '50%',
    button: 'Try again',
    disabled: false,
  });
  assert.ok(
    native
      .logLines()
      .includes('ERROR Launcher update failed: could not create "/opt/tamsel/.tamsel-launcher.download.part": Read-only file system')
  );

  // Try again: fresh counters under the old title; then a refused relaunch fails the same way.
  download.restart();
  await page.click('#upd-btn');
  await eventually(() => assert.equal(download.calls, 2));
  let again = await popup(page);
  assert.deepEqual([again.title, again.prog, again.stat, again.fill, again.error], ["Update didn't finish", 'Downloading update', '', '0%', null]);
  await download.step(native, [['Started', { contentLength: 2000 }], ['Progress', { chunkLength: 500 }]]);
  again = await popup(page);
  assert.deepEqual([again.bold, again.fill], ['25%', '25%']);
  download.finish(null);
  await eventually(async () => assert.equal((await popup(page)).button, 'Try again'));
  assert.equal((await popup(page)).error, 'could not restart the launcher: Permission denied');
  assert.ok(native.logLines().includes('ERROR Launcher update failed: could not restart the launcher: Permission denied'));
  await context.close();
});

test('"Update and Restart" downloads without progress, and names a read-only place by the user agent', async () => {
  const host = await siteHost();
  const generic = `The launcher is in a read-only location, so it can't update itself. Download the latest launcher from ${host}/help.`;
  const mac =
    "macOS is running this launcher from a read-only location, so it can't update itself. " +
    `Download the Mac installer from ${host}/help and run it once. After that, updates install by themselves.`;
  const cases = [
    { name: 'os error 30, no Mac', ua: LINUX_UA, error: 'Read-only (os error 30)', shown: generic },
    { name: 'os error 30 on a Mac', ua: MAC_UA, error: 'Read-only (os error 30)', shown: mac },
    { name: 'capitals count too', ua: LINUX_UA, error: 'could not create x: READ-ONLY FILE SYSTEM', shown: generic },
    { name: 'any other text unchanged', ua: MAC_UA, error: 'server returned 404', shown: 'server returned 404' },
  ];
  for (const c of cases) {
    const download = scriptedDownload();
    const { page, native, context } = await openPage(
      env.browser,
      env.server,
      {
        get_public_config: publicConfig(),
        'framework:updater|check': OFFER,
        'framework:updater|download_and_install': download.handler,
      },
      { userAgent: c.ua }
    );
    await eventually(async () => assert.equal((await popup(page)).shown, true));
    // The popup covers the settings; the test presses the settings button directly.
    await page.evaluate(() => document.getElementById('update-and-restart-btn').click());
    await eventually(() => assert.equal(download.calls, 1));
    assert.equal(download.channel === undefined || typeof download.channel === 'number', true);
    assert.equal(await text(page, 'launcher-update-message'), 'Downloading update…', c.name);
    assert.equal(await page.$eval('#update-and-restart-btn', (e) => e.disabled), true, c.name);
    download.finish(reject(c.error));
    await eventually(async () =>
      assert.equal(await text(page, 'launcher-update-message'), `Update failed: ${c.shown}`, c.name)
    );
    assert.equal(await page.$eval('#update-and-restart-btn', (e) => e.disabled), false, c.name);
    // This road writes no log line, and the popup stays in its offer form.
    assert.deepEqual(native.logLines().filter((l) => l.startsWith('ERROR')), [], c.name);
    assert.equal((await popup(page)).title, 'Please update your launcher', c.name);
    await context.close();
  }
});

test('"Update and Restart" relaunches after a successful install', async () => {
  const download = scriptedDownload();
  const { page, native, context } = await openPage(env.browser, env.server, {
    'framework:updater|check': OFFER,
    'framework:updater|download_and_install': download.handler,
    'framework:process|relaunch': () => new Promise(() => {}),
  });
  await eventually(async () => assert.equal((await popup(page)).shown, true));
  await page.evaluate(() => document.getElementById('update-and-restart-btn').click());
  await eventually(() => assert.equal(download.calls, 1));
  download.finish(null);
  await native.waitFor('framework:process|relaunch');
  assert.equal(await text(page, 'launcher-update-message'), 'Restarting…');
  assert.equal(await shown(page, 'upd'), true);
  await context.close();
});
