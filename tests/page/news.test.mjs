// The news and wiki lists: the news format's blocks and inline marks, the
// picture filter, network text shown only as text, a huge line in bounded
// time, the states of both lists and how often the wiki is asked.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, reject, text, eventually, deferred, deployment } from './harness.mjs';

const env = useBrowser();

const CONTENT = deployment.content_host;
const SITE = deployment.site_host;

const item = (over = {}) => ({ title: 'Title', date: 'Today', body: '', image_url: '', body_md: '', ...over });

// Opens the page with these news items and waits for their cards.
async function newsPage(items, table = {}) {
  const opened = await openPage(env.browser, env.server, { get_news: items, ...table });
  await opened.page.waitForFunction((n) => document.querySelectorAll('#news-list .news-item').length === n, items.length, {
    timeout: 120000,
  });
  return opened;
}

const newsTexts = (page) => page.$$eval('#news-list .news-text', (all) => all.map((e) => e.innerHTML));

test('the news format: blocks and inline marks', async () => {
  // [what, body_md, the formatted text as markup]
  const cases = [
    ['strong', 'Hello **world**', '<p>Hello <strong>world</strong></p>'],
    ['headings', '# A\n## B\n### C\n#### D', '<h4>A</h4><h4>B</h4><h5>C</h5><p>#### D</p>'],
    ['a mark without a blank is text', '#A\n##', '<p>#A<br>##</p>'],
    ['one list', '- a\n* b\n  - c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['a blank line makes two lists', '- a\n\n- b', '<ul><li>a</li></ul><ul><li>b</li></ul>'],
    ['a star item is a list, not emphasis', '* item', '<ul><li>item</li></ul>'],
    ['quote lines', '> a\n>b', '<blockquote>a<br>b</blockquote>'],
    ['paragraph lines and a blank', 'one\ntwo\n\nthree', '<p>one<br>two</p><p>three</p>'],
    ['a heading ends a paragraph', 'one\n# H\ntwo', '<p>one</p><h4>H</h4><p>two</p>'],
    ['a list after a paragraph', 'one\n- a\ntwo', '<p>one</p><ul><li>a</li></ul><p>two</p>'],
    ['CR LF line ends', 'a\r\nb\r\n\r\nc', '<p>a<br>b</p><p>c</p>'],
    ['paragraph lines keep their blanks', '  lead', '<p>  lead</p>'],
    [
      'an https link is a label with its address',
      'see [the wiki](https://example.test/a_b) now',
      '<p>see <span class="news-link" title="https://example.test/a_b">the wiki</span> now</p>',
    ],
    ['an http link stays text', '[x](http://example.test/)', '<p>[x](http://example.test/)</p>'],
    ['code is not formatted further', '`**x**`', '<p><code>**x**</code></p>'],
    ['marks nest', '**a _b_**', '<p><strong>a <em>b</em></strong></p>'],
    ['the earliest match wins', '*a **b** c*', '<p><em>a <strong>b</strong> c</em></p>'],
    ['underline, strike-through, emphasis', '__u__ ~~s~~ *e* _f_', '<p><u>u</u> <s>s</s> <em>e</em> <em>f</em></p>'],
    ['marks inside words are text', 'snake_case_name and 2*3*4', '<p>snake_case_name and 2*3*4</p>'],
    ['unclosed marks are text', '**a `b ~~c [d](e', '<p>**a `b ~~c [d](e</p>'],
    ['a mark at the start of what is left may open', '**x***y*', '<p><strong>x</strong><em>y</em></p>'],
    ['an underscore at the start of what is left may open', '__x___y_', '<p><u>x</u><em>y</em></p>'],
    ['only blank lines', '\n  \n\t', ''],
    ['a rule whose text holds a lone CR is a paragraph line', '# A\rB\n-  b\u2028c\n> q\r', '<p># A\rB<br>-  b\u2028c<br>&gt; q\r</p>'],
    ['a CR among the blanks after a mark', '#\r x\n-\r\ty', '<h4>x</h4><ul><li>y</li></ul>'],
  ].map(([what, md, html]) => ({ what, md, html }));
  const { page, context } = await newsPage(cases.map((c) => item({ body_md: c.md, body: 'plain body' })));
  const got = await newsTexts(page);
  cases.forEach((c, i) => assert.equal(got[i], c.html, c.what));

  // Without a formatted text the plain one is shown with its line breaks.
  const plain = await newsPage([item({ body: 'line one\nline two' })]);
  assert.deepEqual(await newsTexts(plain.page), ['<p style="white-space: pre-line;">line one\nline two</p>']);
  await plain.context.close();
  await context.close();
});

// The inline procedure straight from the patterns, as markup: the page finds
// the same first matches without running the patterns over long lines.
const PATTERNS = [
  ['code', /`([^`\n]+)`/],
  ['link', /\[([^\]\n]+)\]\((https:\/\/[^\s)]+)\)/],
  ['strong', /\*\*(.+?)\*\*/],
  ['u', /__(.+?)__/],
  ['s', /~~(.+?)~~/],
  ['em', /(?<![\w*])\*(?![\s*])(.+?)(?<![\s*])\*(?![\w*])/],
  ['em', /(?<![\w])_(?![\s_])(.+?)(?<![\s_])_(?![\w])/],
];

function inlineMarkup(line) {
  let out = '';
  let rest = line;
  while (rest.length > 0) {
    let best = null;
    let kind = null;
    for (const [k, pattern] of PATTERNS) {
      const m = pattern.exec(rest);
      if (m && (best === null || m.index < best.index)) [best, kind] = [m, k];
    }
    if (best === null) return out + rest;
    out += rest.slice(0, best.index);
    if (kind === 'code') out += `<code>${best[1]}</code>`;
    else if (kind === 'link') out += `<span class="news-link" title="${best[2]}">${best[1]}</span>`;
    else out += `<${kind}>${inlineMarkup(best[1])}</${kind}>`;
    rest = rest.slice(best.index + best[0].length);
  }
  return out;
}

test('inline marks match the patterns on many mixed lines', async () => {
  const atoms = ['*', '**', '_', '__', '~~', '~', '`', '[', ']', '(', ')', '](https://', 'a', 'b', ' ', '\r', '\u2028', 'x_y', '1', '\t'];
  let seed = 20261213;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const lines = [];
  for (let n = 0; n < 1500; n++) {
    let line = 'p ';
    for (let k = 1 + next(16); k > 0; k--) line += atoms[next(atoms.length)];
    lines.push(line);
  }
  const { page, context } = await newsPage(lines.map((line) => item({ body_md: line })));
  const got = await newsTexts(page);
  lines.forEach((line, i) => assert.equal(got[i], `<p>${inlineMarkup(line)}</p>`, JSON.stringify(line)));
  await context.close();
});

test('a picture shows only from the two trusted hosts over https', async () => {
  // [what, raw address, the picture's source or null]
  const cases = [
    ['content host', `https://${CONTENT}/news/a.png`, `https://${CONTENT}/news/a.png`],
    ['site host, any port', `https://${SITE}:8443/a.png?x=1`, `https://${SITE}:8443/a.png?x=1`],
    ['host in capitals', `https://${CONTENT.toUpperCase()}/A.png`, `https://${CONTENT}/A.png`],
    ['plain http', `http://${CONTENT}/a.png`, null],
    ['a user name', `https://player@${CONTENT}/a.png`, null],
    ['a user and password', `https://a:b@${CONTENT}/a.png`, null],
    ['another host', 'https://images.example.test/a.png', null],
    ['a subdomain of a trusted host', `https://cdn.${CONTENT}/a.png`, null],
    ['a trusted name inside another host', `https://${CONTENT}.example.test/a.png`, null],
    ['relative', '/news/a.png', null],
    ['no scheme', `//${CONTENT}/a.png`, null],
    ['a data address', 'data:image/png;base64,iVBORw0KGgo=', null],
    ['a script address', 'javascript:alert(1)', null],
    ['empty', '', null],
    ['a number', 42, null],
    ['null', null, null],
    ['an object', { href: `https://${CONTENT}/a.png` }, null],
  ];
  const { page, context } = await newsPage(cases.map(([what, url]) => item({ title: what, image_url: url })));
  const got = await page.$$eval('#news-list .news-item', (cards) =>
    cards.map((card) => {
      const img = card.querySelector('img');
      return img
        ? { src: img.getAttribute('src'), cls: img.className, alt: img.getAttribute('alt'), ref: img.referrerPolicy, first: card.firstElementChild === img }
        : null;
    })
  );
  cases.forEach(([what, , src], i) => {
    if (src === null) assert.equal(got[i], null, what);
    else assert.deepEqual(got[i], { src, cls: 'news-item-image', alt: '', ref: 'no-referrer', first: true }, what);
  });
  await context.close();
});

test('markup and script in every field of an item or a wiki page stay text', async () => {
  const hostile = (field) => `<img src=x onerror="window.pwned='${field}'"><script>window.pwned='${field}'</script><b>${field}</b>`;
  const news = [
    item({ title: hostile('title'), date: hostile('date'), body: hostile('body'), image_url: hostile('image'), body_md: '' }),
    item({ title: 't', date: 'd', body: 'b', body_md: `${hostile('md')} **${hostile('strong')}** [${hostile('label')}](https://x.test/"><b>)` }),
  ];
  const wiki = [{ title: hostile('wiki title'), description: hostile('wiki text'), image_url: hostile('wiki image') }];
  const { page, context } = await newsPage(news, { get_wiki_updates: wiki });
  await page.click('text=Community');
  await page.waitForSelector('#wiki-updates-list .wiki-post');
  const got = await page.evaluate(() => {
    const cards = [...document.querySelectorAll('#news-list .news-item, #wiki-updates-list .wiki-post')];
    return {
      hit: window.pwned ?? null,
      tags: [...new Set(cards.flatMap((c) => [...c.querySelectorAll('*')].map((e) => e.tagName.toLowerCase())))].sort(),
      texts: cards.map((c) => [...c.querySelector('.news-item-body').children].map((e) => e.textContent)),
      title: document.querySelector('.news-link')?.title,
    };
  });
  assert.equal(got.hit, null);
  assert.deepEqual(got.tags, ['div', 'h3', 'p', 'span', 'strong']);
  assert.deepEqual(got.texts[0], [hostile('date'), hostile('title'), hostile('body')]);
  assert.deepEqual(got.texts[1][2], `${hostile('md')} ${hostile('strong')} ${hostile('label')}`);
  assert.deepEqual(got.texts[2], [hostile('wiki title'), hostile('wiki text')]);
  assert.equal(got.title, 'https://x.test/"><b>');
  await context.close();
});

test('a single line of a whole feed renders in bounded time', async () => {
  // Every "[", "*" and "_" here opens and nothing closes it: run as regular
  // expressions over the line, each would rescan the rest of it.
  const unit = '[a *b _c ';
  const line = unit.repeat(Math.floor(1_000_000 / unit.length)) + '**end**';
  // A heading mark, blanks, and a character that no rule's text may hold.
  const blanks = '# ' + ' '.repeat(1_000_000) + 'x\r';
  const started = Date.now();
  const { page, context } = await newsPage([item({ body_md: line }), item({ body_md: blanks })]);
  const took = Date.now() - started;
  const tail = await page.$$eval('#news-list .news-text p', (ps) => [
    ps[0].childNodes.length,
    ps[0].lastChild.outerHTML,
    ps[1].textContent.length,
  ]);
  assert.deepEqual(tail, [2, '<strong>end</strong>', blanks.length]);
  assert.ok(took < 60000, `took ${took} ms`);
  await context.close();
});

test('the news list shows loading, then the cards, an empty list or the failure', async () => {
  const pending = deferred();
  const { page, native, context } = await openPage(env.browser, env.server, { get_news: () => pending.promise });
  await native.waitFor('get_news');
  assert.equal(await text(page, 'news-list'), 'Loading news…');
  pending.resolve([item({ title: 'Hi', date: '', body: 'Body' })]);
  await page.waitForSelector('#news-list .news-item');
  const card = await page.$eval('#news-list', (list) => ({
    count: list.children.length,
    classes: list.firstElementChild.className,
    body: [...list.querySelectorAll('.news-item-body > *')].map((e) => `${e.tagName}.${e.className}`),
  }));
  // An empty date leaves its line out.
  assert.deepEqual(card, { count: 1, classes: 'news-item news-post', body: ['H3.', 'DIV.news-text'] });
  assert.equal(native.commands().filter((c) => c === 'get_news').length, 1);
  await context.close();

  // [what, reply, the list's text]
  const cases = [
    ['empty', [], 'No news yet. Check back soon.'],
    ['rejected', reject('failed to fetch news: server returned 404 Not Found'), "Couldn't load news (is your news feed server running?)"],
    ['not a list', { items: [] }, "Couldn't load news (is your news feed server running?)"],
    ['an item that cannot be built', [null], "Couldn't load news (is your news feed server running?)"],
  ];
  for (const [what, reply, shown] of cases) {
    const opened = await openPage(env.browser, env.server, { get_news: reply });
    await eventually(async () => assert.equal(await text(opened.page, 'news-list'), shown, what));
    assert.equal(await opened.page.$$eval('#news-list *', (all) => all.length), 0, what);
    await opened.context.close();
  }
});

test('the wiki list is asked for once per page life unless the call is rejected', async () => {
  const community = async (page) => {
    await page.click('text=Home');
    await page.click('text=Community');
  };
  const notes = (page) =>
    page.$$eval('#wiki-updates-list > *', (all) => all.map((e) => `${e.tagName}.${e.className}:${e.textContent}`));

  // In flight: a second showing sends nothing more; after any reply none either.
  for (const [what, reply, expected] of [
    ['empty', [], ['P.wiki-updates-empty:No wiki activity yet. Check back once the wiki is live.']],
    ['no value', null, ['P.wiki-updates-empty:No wiki activity yet. Check back once the wiki is live.']],
    [
      'two pages',
      [
        { title: 'Lanterns', description: 'Bring one.', image_url: '' },
        { title: 'Quest Log', description: '', image_url: '' },
      ],
      [
        'P.wiki-updates-empty:Recently updated:',
        'DIV.news-item news-post wiki-post:LanternsBring one.',
        'DIV.news-item news-post wiki-post:Quest Log',
      ],
    ],
  ]) {
    const gate = deferred();
    const { page, native, context } = await openPage(env.browser, env.server, {
      get_wiki_updates: async () => {
        await gate.promise;
        return reply;
      },
    });
    assert.equal(native.commands().includes('get_wiki_updates'), false, what);
    await community(page);
    await native.waitFor('get_wiki_updates');
    await community(page);
    gate.resolve();
    await eventually(async () => assert.deepEqual(await notes(page), expected, what));
    await community(page);
    await community(page);
    await page.waitForTimeout(100);
    assert.equal(native.commands().filter((c) => c === 'get_wiki_updates').length, 1, what);
    await context.close();
  }

  // A rejected call is asked again at the next showing.
  let calls = 0;
  const { page, native, context } = await openPage(env.browser, env.server, {
    get_wiki_updates: () => (++calls === 1 ? reject('no wiki') : []),
  });
  await community(page);
  await eventually(async () => assert.deepEqual(await notes(page), ["P.wiki-updates-empty:Wiki isn't set up yet."]));
  await community(page);
  await eventually(async () =>
    assert.deepEqual(await notes(page), ['P.wiki-updates-empty:No wiki activity yet. Check back once the wiki is live.'])
  );
  await community(page);
  await page.waitForTimeout(100);
  assert.equal(native.commands().filter((c) => c === 'get_wiki_updates').length, 2);
  await context.close();
});
