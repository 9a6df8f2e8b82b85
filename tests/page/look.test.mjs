// Layout facts a player would notice when they break: the page never scrolls,
// the chrome keeps its height, long paths keep their end, the popup covers
// everything but the drag strip and the close button, reduced motion holds
// still.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  openPage,
  logIn,
  eventually,
  LOGIN_OK,
} from './harness.mjs';

const env = useBrowser();

const LONG_PATH = 'Data/Paks/Localization/en_US/Interface/Dialogue/Chapter03/Voiceover/Companions/quest_voiceover_bundle_0042_final_mastered.pak';

test('the window sizes lay out without page scrolling', async () => {
  const sizes = [
    { width: 1000, height: 630 },
    { width: 800, height: 504 },
  ];
  for (const viewport of sizes) {
    // The news reply is held back so that it cannot replace the long list below.
    const { page, native } = await openPage(
      env.browser,
      env.server,
      { login: LOGIN_OK, get_news: () => new Promise(() => {}) },
      { viewport }
    );
    await native.waitFor('get_public_config');
    await page.evaluate(async () => {
      const list = document.getElementById('news-list');
      list.textContent = 'a long news list '.repeat(400);
      const ui = await import('/progress-ui.js');
      ui.showNote('Log in first', 'The client needs a valid session to launch correctly.');
    });
    const facts = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const news = document.getElementById('news');
      return {
        pageScrolls: document.documentElement.scrollHeight > innerHeight || document.body.scrollHeight > innerHeight,
        viewTop: box('#view-home').top,
        sidePanel: box('.side-panel').width,
        newsScrolls: news.scrollHeight > news.clientHeight && getComputedStyle(news).overflowY === 'auto',
        playBottom: box('#play-btn').bottom,
        fonts: document.fonts.check('16px Quenmoor'),
      };
    });
    const name = `${viewport.width}x${viewport.height}`;
    assert.equal(facts.pageScrolls, false, name);
    assert.equal(facts.viewTop, 176, `${name}: strip 10 + top bar 62 + title 104`);
    assert.equal(facts.sidePanel, 260, name);
    assert.equal(facts.newsScrolls, true, name);
    assert.ok(facts.playBottom <= viewport.height - 20, `${name}: Play stays inside the window`);
    assert.equal(facts.fonts, true, `${name}: display face loaded`);
  }
});

test('a long file path keeps its end and loses its start', async () => {
  const { page, native } = await openPage(env.browser, env.server);
  await native.waitFor('get_public_config');
  await page.evaluate(async (file) => {
    const ui = await import('/progress-ui.js');
    ui.applyPatchEvent({ stage: 'checking', file, files_done: 1, files_total: 2 });
  }, LONG_PATH);
  const cut = await page.evaluate(() => {
    const name = document.querySelector('#progress-wrap .row.file .name');
    const file = document.getElementById('p-file').getBoundingClientRect();
    const box = name.getBoundingClientRect();
    return {
      overflows: name.scrollWidth > name.clientWidth,
      endVisible: Math.abs(file.right - box.right) < 1,
      startHidden: file.left < box.left,
    };
  });
  assert.deepEqual(cut, { overflows: true, endVisible: true, startHidden: true });
});

test('the popup covers the page but not the drag strip and the close button', async () => {
  const { page, native } = await openPage(env.browser, env.server, { 'framework:window|close': null });
  await native.waitFor('get_public_config');
  await page.evaluate(() => document.getElementById('upd').classList.remove('hidden'));
  const hits = await page.evaluate(() => {
    const at = (el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    };
    const $ = (s) => document.querySelector(s);
    return {
      strip: at($('.drag-strip')) === $('.drag-strip'),
      close: $('#close-btn').contains(at($('#close-btn'))),
      badge: $('#tamsel-badge').contains(at($('#tamsel-badge'))),
      nav: at($('.topnav a[data-view="settings"]')) === $('.topnav a[data-view="settings"]'),
    };
  });
  assert.deepEqual(hits, { strip: true, close: true, badge: false, nav: false });
  await page.click('#close-btn');
  await native.waitFor('framework:window|close');
});

test('with reduced motion nothing moves and vines show complete', async () => {
  const { page, native } = await openPage(env.browser, env.server, { login: LOGIN_OK }, { reducedMotion: 'reduce' });
  await native.waitFor('get_public_config');
  await logIn(page, native);
  await page.evaluate(async () => {
    const ui = await import('/progress-ui.js');
    ui.setProgress('checking', { title: 'Checking game files', fileIndet: true });
  });
  const still = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    const fill = document.getElementById('fill-sub');
    const bar = document.getElementById('bar-sub');
    return {
      slide: style('#fill-sub').animationName,
      orbit: style('#progress-wrap .orbit').animationName,
      fillShare: Math.round((fill.getBoundingClientRect().width / bar.clientWidth) * 100),
      fillLeft: Math.round(fill.getBoundingClientRect().left - bar.getBoundingClientRect().left),
      leaf: style('#welcome-banner .leaf').transform,
      stem: style('#welcome-banner .stem').strokeDashoffset,
    };
  });
  assert.deepEqual(still, { slide: 'none', orbit: 'none', fillShare: 34, fillLeft: 1, leaf: 'none', stem: '0px' });
});

test('the drag strip, and only the strip, moves and maximises the window', async () => {
  const { page, native } = await openPage(env.browser, env.server, {
    'framework:window|start_dragging': null,
    'framework:window|toggle_maximize': null,
  });
  await native.waitFor('get_public_config');
  const framework = () => native.commands().filter((c) => c.startsWith('framework:window|'));
  const press = async (x, y) => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 30, y + 2);
    await page.mouse.up();
    await page.waitForTimeout(100);
  };
  await press(500, 40); // the top bar's empty middle
  assert.deepEqual(framework(), []);
  await press(500, 5);
  assert.deepEqual(framework(), ['framework:window|start_dragging']);
  await page.mouse.dblclick(500, 5);
  await eventually(() => assert.deepEqual(framework().slice(1), ['framework:window|toggle_maximize']));
});
