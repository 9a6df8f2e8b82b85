// Where the page's controls sit in the window, for the end-to-end tests that click
// them with real input events: the same page laid out by Debian's Chromium at the
// window's size, against a scripted native side, in each state the tests click in.
//   node tests/e2e/layout.mjs OUTPUT.json
//
// The launcher itself is never asked: its release build has no way to tell a test
// where an element is, and must not get one. The controls are large and the page's
// fonts come with it, so the two engines put their centres within a few pixels.

import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { startServer, launchBrowser, openPage, logIn, publicConfig } from '../page/harness.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node tests/e2e/layout.mjs OUTPUT.json');
  process.exit(2);
}

// [state name, ids or selectors (a selector's key is given as "key=selector"), how to reach the state]
const STATES = [
  [
    'home',
    ['username', 'password', 'save-login', 'login-btn', 'play-btn', 'close-btn', 'news-list',
     'nav-home=.topnav a[data-view="home"]', 'nav-community=.topnav a[data-view="community"]',
     'nav-settings=.topnav a[data-view="settings"]', 'upd-btn'],
    async () => {},
  ],
  ['logged-in', ['logout-btn', 'play-btn', 'progress-wrap'], async (page, native) => logIn(page, native)],
  [
    'settings',
    ['client-path', 'launcher-version-label', 'check-launcher-updates-btn', 'update-and-restart-btn',
     'reset-wine-btn', 'check-updates-btn'],
    async (page) => page.click('.topnav a[data-view="settings"]'),
  ],
  ['community', ['wiki-updates-list', 'discord-link-btn', 'wiki-link-btn'], async (page) => page.click('.topnav a[data-view="community"]')],
];

const server = await startServer();
const browser = await launchBrowser();
const layout = {};
try {
  for (const [state, targets, reach] of STATES) {
    const { page, native } = await openPage(browser, server, {
      get_public_config: publicConfig({ uses_wine: true }),
      login: { success: true, message: 'Welcome back.' },
      logout: null,
      set_remembered_username: null,
    });
    await page.waitForFunction(() => document.fonts.status === 'loaded');
    await reach(page, native);
    layout[state] = {};
    for (const target of targets) {
      const [key, selector] = target.includes('=') ? target.split(/=(.*)/s) : [target, '#' + target];
      // Hidden controls (the settings view's update row) are measured as if shown.
      const box = await page.$eval(selector, (el) => {
        const hidden = [];
        for (let e = el; e; e = e.parentElement) if (e.classList.contains('hidden')) hidden.push(e);
        hidden.forEach((e) => e.classList.remove('hidden'));
        const r = el.getBoundingClientRect();
        hidden.forEach((e) => e.classList.add('hidden'));
        return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
      });
      if (box.width === 0 || box.height === 0) throw new Error(`${selector} has no size in state ${state}`);
      layout[state][key] = box;
    }
  }
} finally {
  await browser.close();
  await server.close();
}
await mkdir(path.dirname(path.resolve(out)), { recursive: true });
await writeFile(out, JSON.stringify(layout, null, 1) + '\n');
