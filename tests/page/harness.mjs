// Test world for the page: web/ served over loopback the way the shell serves
// it (unknown paths answer index.html, the security policy goes with HTML),
// Debian's Chromium driven headless, the real bridge script injected, and only
// the native side replaced by a scripted table of replies and events.

import { before, after } from 'node:test';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
// playwright-core lives in the build tree, where scripts/setup.sh --tests installs it from
// package-lock.json (NODE_PATH may name another place).
const { chromium } = createRequire(path.join(root, 'build', 'node', 'package.json'))('playwright-core');
const webDir = path.join(root, 'web');
// The shell's own bridge script and page-side modules.
const apiDir = path.join(root, 'src', 'shell', 'page', 'api');
const bridgeScript = path.join(root, 'src', 'shell', 'page', 'bridge.js');

// The security policy as the shell sends it: the application configuration's
// directives with the deployment's hosts filled in. (The shell adds the script
// hashes to script-src; with 'self' the page's own scripts load either way.)
export const deployment = JSON.parse(readFileSync(path.join(root, 'deploy', 'local.json'), 'utf8'));
const appConfig = JSON.parse(readFileSync(path.join(root, 'config', 'app.json'), 'utf8'));
export const SECURITY_POLICY = appConfig.security.csp
  .map(([name, sources]) =>
    `${name} ${sources.replaceAll('{content_host}', deployment.content_host).replaceAll('{site_host}', deployment.site_host)}`
  )
  .join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ttf': 'font/ttf',
};

// The page's text files as the build serves them: the deployment's host names
// written in where the files carry their tokens.
const PAGE_TOKENS = [
  ['@TAMSEL_CONTENT_HOST@', deployment.content_host],
  ['@TAMSEL_SITE_HOST@', deployment.site_host],
];

async function serveFile(res, file) {
  let body = await readFile(file);
  const type = TYPES[path.extname(file)] ?? 'application/octet-stream';
  if (type.startsWith('text/')) {
    let text = body.toString('utf8');
    for (const [token, value] of PAGE_TOKENS) text = text.replaceAll(token, value);
    body = Buffer.from(text, 'utf8');
  }
  // Cached between the cases that reload the page; the page itself is not.
  const headers = { 'content-type': type, 'cache-control': 'max-age=600' };
  if (file.endsWith('.html')) {
    headers['content-security-policy'] = SECURITY_POLICY;
    headers['cache-control'] = 'no-store';
  }
  res.writeHead(200, headers);
  res.end(body);
}

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    if (rel.includes('..')) rel = '';
    const candidates = rel.startsWith('api/')
      ? [path.join(apiDir, rel.slice('api/'.length))]
      : [path.join(webDir, rel || 'index.html')];
    candidates.push(path.join(webDir, 'index.html'));
    for (const file of candidates) {
      try {
        await serveFile(res, file);
        return;
      } catch {
        // try the next candidate; a missing file is answered with the page
      }
    }
    res.writeHead(500);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// Playwright gives every launch a fresh profile folder of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// One content server and one browser for a whole test file, closed after its last test.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// A get_public_config reply: an install folder set and patched before, no remembered name.
export const publicConfig = (over = {}) => ({
  client_install_path: '/home/player/Games/Quenmoor',
  remembered_username: '',
  has_patched: true,
  uses_wine: false,
  ...over,
});

export const reject = (error) => ({ [REJECT]: error });
const REJECT = Symbol('reject');

export function deferred() {
  let resolve;
  let rejectFn;
  const promise = new Promise((res, rej) => {
    resolve = res;
    rejectFn = rej;
  });
  return { promise, resolve, reject: rejectFn };
}

// The native side as a table: command -> value, reject(text), or a function
// (args, native) returning either (possibly later). Every call is recorded.
export class ScriptedNative {
  constructor(table = {}) {
    this.table = {
      log_from_frontend: null,
      get_public_config: {
        client_install_path: '/home/player/Games/Quenmoor',
        remembered_username: '',
        has_patched: true,
        uses_wine: false,
      },
      get_news: [],
      'framework:app|version': '0.2.19',
      'framework:updater|check': null,
      ...table,
    };
    this.calls = [];
    this.waiters = [];
    this.page = null;
  }

  async handle(msg) {
    if (this.retired) return null;
    const call = { cmd: msg.cmd, args: msg.args };
    this.calls.push(call);
    for (const w of [...this.waiters]) {
      if (w.cmd === call.cmd) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(call);
      }
    }
    let entry = Object.hasOwn(this.table, msg.cmd) ? this.table[msg.cmd] : reject(`unknown command ${msg.cmd}`);
    try {
      if (typeof entry === 'function') entry = await entry(msg.args, this);
    } catch (e) {
      entry = reject(String(e));
    }
    if (entry && typeof entry === 'object' && REJECT in entry) {
      return { kind: 'reply', id: msg.id, ok: false, error: entry[REJECT] };
    }
    return { kind: 'reply', id: msg.id, ok: true, value: entry === undefined ? null : entry };
  }

  // Resolves with the next call of the command (or an earlier one not yet taken).
  waitFor(cmd, { after = 0 } = {}) {
    const seen = this.calls.slice(after).find((c) => c.cmd === cmd);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => this.waiters.push({ cmd, resolve }));
  }

  commands() {
    return this.calls.map((c) => c.cmd).filter((c) => c !== 'log_from_frontend');
  }

  logLines() {
    return this.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => `${c.args.level} ${c.args.message}`);
  }

  emit(event, payload = null) {
    if (this.retired) return Promise.resolve();
    return this.page.evaluate(
      ([event, payload]) => window.__TAMSEL_INTERNALS__.deliver({ kind: 'event', event, payload }),
      [event, payload]
    );
  }
}

// Opens the page against a scripted native side. Starting a renderer is the
// slow part of a test, so one page per browser and set of context options is
// kept and simply loaded afresh for every case; `context.close()` of the
// result only retires the case's native side.
const pools = new WeakMap();

async function pooledPage(browser, options) {
  if (!pools.has(browser)) pools.set(browser, new Map());
  const pool = pools.get(browser);
  const key = JSON.stringify(options);
  if (pool.has(key)) return pool.get(key);
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const slot = { page, native: null, consoleLines: [] };
  page.on('console', (m) => slot.consoleLines.push(`${m.type()}: ${m.text()}`));
  await page.exposeBinding('__tamselNative', (_source, msg) => slot.native.handle(msg));
  await page.addInitScript(() => {
    window.webkit = {
      messageHandlers: {
        tamsel: {
          postMessage(text) {
            window.__tamselNative(JSON.parse(text)).then((reply) => {
              if (reply) window.__TAMSEL_INTERNALS__.deliver(reply);
            });
          },
        },
      },
    };
  });
  await page.addInitScript({ path: bridgeScript });
  pool.set(key, slot);
  return slot;
}

export async function openPage(browser, server, table = {}, options = {}) {
  const slot = await pooledPage(browser, { viewport: { width: 1000, height: 630 }, ...options });
  if (slot.native) slot.native.retired = true;
  const native = new ScriptedNative(table);
  native.page = slot.page;
  slot.native = native;
  slot.consoleLines = [];
  await slot.page.goto(server.url + '/index.html');
  const consoleLines = slot.consoleLines;
  return { page: slot.page, native, consoleLines, context: { close: async () => (native.retired = true) } };
}

// Text of an element, and whether it is shown (no `hidden` on it or above).
export function text(page, id) {
  return page.$eval('#' + id, (el) => el.textContent);
}

export function shown(page, id) {
  return page.$eval('#' + id, (el) => !el.closest('.hidden'));
}

// Generous by default: a busy machine can hold the page's work up for seconds.
export async function eventually(fn, { timeout = 20000 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw last;
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const LOGIN_OK = { success: true, message: 'Welcome back.' };

// Logs the page in through the form, as a player would.
export async function logIn(page, native, name = 'alice', password = 'hunter2') {
  await page.fill('#username', name);
  await page.fill('#password', password);
  const before = native.calls.length;
  await page.click('#login-btn');
  await native.waitFor('login', { after: before });
  await page.waitForFunction(() => !document.getElementById('login-btn').disabled);
}

// Reads what the progress panel shows, in one go.
export function panel(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const wrap = $('progress-wrap');
    return {
      shown: !wrap.classList.contains('hidden'),
      state: wrap.dataset.state,
      title: $('p-title').textContent,
      stat: $('p-stat').textContent,
      statBold: $('p-stat').querySelector('b')?.textContent ?? null,
      file: $('p-file').textContent,
      fstat: $('p-fstat').textContent,
      main: $('fill-main').style.width,
      p: $('bar-main').style.getPropertyValue('--p'),
      sub: $('fill-sub').style.width,
      indet: $('bar-sub').classList.contains('indet'),
      subOpacity: $('bar-sub').style.opacity,
      note: wrap.querySelector('.bars').classList.contains('note'),
      msg: wrap.querySelector('.row.file').classList.contains('msg'),
    };
  });
}
