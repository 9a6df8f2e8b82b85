// Renders every view and every state of the progress panel at the window's
// default and minimum sizes, for a person to look at:
//   node tests/page/screenshots.mjs [output folder, default build/page-shots]

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { startServer, launchBrowser, openPage, logIn, root, LOGIN_OK } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? path.join(root, 'build', 'page-shots'));
await mkdir(out, { recursive: true });

const SIZES = [
  [1000, 630],
  [800, 504],
];

// [name, what to do on a logged-in home view]; each runs inside the page, so
// it carries its own texts.
const PANEL_STATES = [
  ['checking', (ui) => ui.applyPatchEvent({ stage: 'checking', file: 'Data/Paks/Localization/en_US/Interface/Dialogue/Chapter03/quest_voiceover_bundle_0042.pak', files_done: 1234, files_total: 45678 })],
  [
    'downloading',
    (ui) =>
      ui.applyPatchEvent({
        stage: 'downloading',
        file: 'Data/Paks/Localization/en_US/Interface/Dialogue/Chapter03/quest_voiceover_bundle_0042.pak',
        files_done: 3,
        files_total: 17,
        overall_bytes: 52428800,
        overall_total: 209715200,
        file_bytes: 1048576,
        file_total: 2097152,
        bytes_per_sec: 1572864,
      }),
  ],
  ['wine-download', (ui) => ui.applyRuntimeEvent({ stage: 'downloading', bytes: 31457280, total: 62914560, bytes_per_sec: 3145728 })],
  ['wine-preparing', (ui) => ui.applyRuntimeEvent({ stage: 'preparing', bytes: 0, total: 0, bytes_per_sec: 0 })],
  [
    'launching',
    (ui) =>
      ui.setProgress('launching', {
        title: 'Starting Quenmoor',
        stat: 'Almost there',
        file: 'All files up to date',
        main: 100,
        sub: 100,
        subHidden: true,
      }),
  ],
  [
    'done',
    (ui) =>
      ui.setProgress('done', {
        title: 'Launched. Have fun!',
        stat: { bold: '100%' },
        file: 'All files up to date',
        main: 100,
        sub: 100,
        subHidden: true,
      }),
  ],
  [
    'error-after-progress',
    (ui) => {
      ui.setProgress('downloading', { title: 'Downloading updates', main: 40, sub: 70 });
      ui.setProgress('error', { title: 'Update failed', note: 'download interrupted: connection reset by peer', keep: true });
    },
  ],
  [
    'note',
    (ui) =>
      ui.showNote(
        'Game files not found',
        "We can't find your game files where we left them. Did the folder get renamed or moved? Check Settings, or reinstall."
      ),
  ],
];

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const [width, height] of SIZES) {
    const tag = `${width}x${height}`;
    const shot = (page, name) => page.screenshot({ path: path.join(out, `${tag}-${name}.png`) });
    const table = {
      get_public_config: {
        client_install_path: '/home/player/.local/share/tamsel-launcher/GameFiles',
        remembered_username: 'alice',
        has_patched: true,
        uses_wine: true,
      },
      login: LOGIN_OK,
      reset_wine: null,
    };
    const { page, native } = await openPage(browser, server, table, { viewport: { width, height } });
    await native.waitFor('get_public_config');
    await page.waitForTimeout(300);
    await shot(page, 'home');
    await page.click('.topnav a:text-is("Community")');
    await shot(page, 'community');
    await page.click('.topnav a:text-is("Settings")');
    await page.click('#reset-wine-btn');
    await page.$eval('#update-message', (e) => (e.textContent = 'Downloading 50% (1.50 MB of 3.00 MB)'));
    await page.waitForTimeout(100);
    await shot(page, 'settings');
    await page.click('.topnav a:text-is("Home")');
    await logIn(page, native, 'alice', 'pw');
    await page.waitForTimeout(2000);
    await shot(page, 'home-logged-in');
    for (const [name, act] of PANEL_STATES) {
      await page.evaluate(`import('/progress-ui.js').then((ui) => (${act.toString()})(ui))`);
      await page.waitForTimeout(name === 'checking' ? 2000 : 400);
      await shot(page, `panel-${name}`);
    }
    await page.evaluate(() => document.getElementById('upd').classList.remove('hidden'));
    await page.waitForTimeout(1800);
    await shot(page, 'popup');
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${out}`);
