// Holds our URL parser against Node.js's built-in URL class (a browser-grade
// parser of the same Standard). A deterministic corpus of a few thousand inputs,
// built from pieces that exercise each part of the parser, goes through both;
// the verdict (parsed or refused) and the serialised URL must agree, except for
// the differences listed in ACCEPTED, each with its reason.
//
// Usage: node url_diff.mjs path/to/url_diff_tool [--show-accepted]

import { spawnSync } from 'node:child_process';
import { domainToUnicode } from 'node:url';

const tool = process.argv[2];
if (!tool) {
    console.error('usage: node url_diff.mjs path/to/url_diff_tool');
    process.exit(2);
}
const showAccepted = process.argv.includes('--show-accepted');

// Differences we accept knowingly: `match` gets the case and both results.
const isSpecial = (href) => /^(https?|wss?|ftp|file):/.test(href);
// The labels of the host Node made, each back in Unicode where it decodes, when Node
// parsed and we refused the domain.
function refusedLabels(theirs, mine) {
    if (!theirs.ok || mine.ok || mine.reason !== 'invalid international domain name') return [];
    return new URL(theirs.href).hostname.split('.').map((label) => domainToUnicode(label));
}
const ACCEPTED = [
    {
        why: 'libidn2 also applies the code point rules of IDNA2008, which refuse symbols and emoji that UTS #46 admits',
        match: (c, theirs, mine) => refusedLabels(theirs, mine).some((l) => /[\p{So}\p{Sk}]/u.test(l)),
    },
    {
        why: 'Node 20 does not apply the bidi rule to labels with right-to-left characters; the Standard does',
        match: (c, theirs, mine) =>
            refusedLabels(theirs, mine).some((l) => /[\p{Script=Hebrew}\p{Script=Arabic}]/u.test(l)),
    },
    {
        why: 'libidn2 applies the hyphen rules to labels with non-ASCII characters; the Standard leaves hyphens alone',
        match: (c, theirs, mine) => refusedLabels(theirs, mine).some((l) => /[^\0-\x7f]/.test(l) &&
            (l.startsWith('-') || l.endsWith('-') || l.slice(2, 4) === '--')),
    },
    {
        why: 'Node 20 predates UTS #46 15.1, which refuses an "xn--" label that decodes to ASCII only',
        match: (c, theirs, mine) => theirs.ok && new URL(theirs.href).hostname.split('.').some((l) =>
            l.startsWith('xn--') && /^[\x00-\x7f]*$/.test(domainToUnicode(l))) && refusedLabels(theirs, mine).length > 0,
    },
    {
        why: 'Node 20 drops the whole path of a non-special URL that ".." segments empty; the Standard keeps "/"',
        match: (c, theirs, mine) => theirs.ok && mine.ok && !isSpecial(theirs.href) && c.input.includes('..') &&
            mine.href.replace(/\/(?=[?#]|$)/, '') === theirs.href,
    },
    {
        why: 'Node 20 resolves "x?q" against a base with an opaque path; the Standard refuses all but "#..."',
        match: (c, theirs, mine) => theirs.ok && !mine.ok && c.base !== null && /^(about|mailto):/.test(c.base) &&
            !c.input.trim().startsWith('#'),
    },
    {
        why: 'Node 20 takes any first file path segment that begins with a letter and ":" for a drive letter',
        match: (c, theirs, mine) => theirs.ok && mine.ok && c.input.includes('..') &&
            /^file:\/\/[^/]*\/[A-Za-z]:[^/?#]/.test(theirs.href),
    },
];

// ---- corpus ----

const schemes = ['http', 'https', 'HTTPS', 'hTtP', 'ws', 'wss', 'ftp', 'file', 'FILE', 'sc', 'web+demo',
    'mailto', 'javascript', 'a1.b-c+d', '1http', 'ht tp', 'ht%74p'];
const separators = ['://', ':', ':/', ':\\\\', ':///', ':\\/', ':/\\', '://///', ':/\\/\\'];
const userinfos = ['', '', '', 'user@', 'user:pass@', ':pw@', 'user:@', 'us er:p@ss@', 'a@b@', '%41:b%@',
    'ü:ß@', 'a:b:c@', '@', '::@', 'a\\b@', 'a/b@'];
const hosts = [
    'example.com', 'EXAMPLE.COM', 'Example.Com.', 'sub.example.com', 'localhost', 'LOCALHOST',
    'xn--nxasmq6b.com', 'XN--NXASMQ6B.COM', 'bücher.de', 'BÜCHER.de', 'faß.de', 'ﬁ.com', '日本語。ｊｐ',
    'ｅｘａｍｐｌｅ.com', 'ex\u00ADample.com', '%C2%AD', 'ex%41mple.com', 'ex%2ample.com', 'ex%ample',
    '%F0%9F%92%A9.com', 'xn--zz.com', 'xn--.com', 'xn--a.com', 'xn--ls8h.la', '☃.net', 'a-.com', '-a.com',
    'ab--cd.com', 'ü--a.com', 'a..b', '.', '..', '.example', 'a.b.c.d.e.f', 'δοκιμή', 'ٱ.com',
    'example.com%00', 'a%20b', 'a b', 'a<b', 'a>b', 'a^b', 'a|b', 'a%b', 'a\u007fb', 'a\u0001b', 'a_b',
    'a~b', 'a*b', 'a!b', "a'b", 'a"b', 'a{b}', 'a`b', 'a;b', 'a=b', 'a,b', 'a$b', 'a&b', 'a(b)', 'a+b',
    '0x7f.1', '0177.0.0.1', '127.1', '127.0.0.1', '127.0.0.1.', '4294967295', '4294967296', '0xffffffff',
    '0x100000000', '1.2.3.4.5', '1.2.3.256', '1.2.65536', '1.16777216', '256.1.1.1', '0x', '0x.0x.0',
    '09.1.1.1', '0.0.0.0', '00000000000000000001', '1.2.3.0x', 'example.0x1', 'example.123', '1.2.3.a',
    '999999999999999999999', '1.2.3.4%2e', '%30x7f.1', '０ｘ７ｆ.１', '0X7F.00000001', '1..2',
    '[::1]', '[::]', '[2001:DB8::1]', '[::ffff:192.168.0.1]', '[1:0:0:2:0:0:0:3]', '[1:0:0:0:2:0:0:3]',
    '[0:0:0:0:0:0:0:0]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]', '[::1', '::1]', '[::1]x',
    '[1:2:3:4:5:6:1.2.3.4]', '[1:2:3:4:5:6:7:1.2.3.4]', '[::1.2.3]', '[::1.2.3.04]', '[::1.2.3.256]',
    '[:1]', '[1:]', '[1::]', '[12345::]', '[0001:0002::00]', '[::%31]', '[a:b]', '[]', '[example.com]',
    '', 'h:st', 'a@b', 'ß.de', 'ς.com', 'İ.com', '\u0301a.com', 'a\u200db.com', 'a\u200cb.com', 'אב.com',
    'א1.com', '1א.com', 'aא.com', 'a\u3002b', 'a．b', 'a｡b', 'xn--ZCA.de', 'xn--zca.xn--zca', 'ＸＮ--zca.de',
    '\ufeffa.com', '\u200ba.com', 'a\uff0fb', 'a\uff05b', 'a\u2100b', '%C3%BC.de', 'a%E3%80%82b', '%FF.com',
    '%EF%BF%BD.com', 'xn--ab-.com', 'xn--ab--.com', 'xn--bcher-kva.de', 'xn--bcher-KVA.de', 'xn--Bcher-kva.de',
    'a.xn--.b', '-ü.com', 'ü-.com', 'ab--ü.com', 'xn--zca-.com', '😀.com', '\u2024.com', 'a\u00a0b', 'ǅ.com', '\u00df\u0301.de', 'Ⅻ.com', 'ﬀ.com', '㍿.com', '\u0660.com', '\u0041\u030a.com'];
const ports = ['', '', '', '', ':', ':80', ':443', ':21', ':0', ':65535', ':65536', ':8080', ':0080', ':00443',
    ':a', ':8a', ':99999999999999999', ':-1', ': 8'];
const paths = ['', '', '/', '/a/b/c', '/a/./b/../c', '/a/%2e%2E/c', '/a/.%2e/b', '/a/%2e./b', '\\a\\b',
    '/a\\b/..\\c', '/a/b/..', '/..', '/.', '/../..', '/a/..', '/a b', '/ü', '/%zz', '/{}`^|', '//double',
    '/a;b=c', '/C:/x', '/C|/x', '/c|', '/C:', '/./C:/x', '/..//x', "/a'b\"c<d>", '/%2F', '/%00',
    '/\u0001\u001f\u007f', '/~!$&()*+,;=:@', '/a/b/c/./../../d', '/.../a', '/a..b/'];
const queries = ['', '', '', '?', '?a=b&c=d', "?q='\"<>`", '?ü', '?a b', '?%', '?#', '??', '?{}|\\^',
    '?\u0001'];
const fragments = ['', '', '', '#', '#f', '#a b`<>"', '#ü', '##', '#?', '#\u0000\u007f', "#{}|\\^'"];

// A small deterministic random source, so every run checks the same corpus.
function mulberry32(seed) {
    return function () {
        seed |= 0;
        seed = (seed + 0x6d2b79f5) | 0;
        let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}
const random = mulberry32(0x7a45e1);
const pick = (list) => list[Math.floor(random() * list.length)];

const cases = [];
const seen = new Set();
function add(input, base = null) {
    const key = JSON.stringify([input, base]);
    if (seen.has(key)) return;
    seen.add(key);
    cases.push({ input, base });
}

// Every host on its own, under a special scheme, a non-special one and file.
for (const host of hosts) {
    add(`https://${host}/`);
    add(`sc://${host}/`);
    add(`file://${host}/x`);
    add(`http://${host}:8080/p?q#f`);
}
// Every port and path with a plain host.
for (const port of ports) for (const scheme of ['http', 'https', 'ftp', 'wss', 'sc']) add(`${scheme}://h${port}/`);
for (const path of paths) for (const scheme of ['https', 'file', 'sc']) add(`${scheme}://h${path}`);
for (const path of paths) add(`file:${path}`);
for (const q of queries) for (const f of fragments) for (const scheme of ['https', 'sc', 'mailto']) {
    add(`${scheme}://h/p${q}${f}`);
    add(`${scheme}:x${q}${f}`);
}
// Random combinations of all pieces.
while (cases.length < 3600) {
    add(pick(schemes) + pick(separators) + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) +
        pick(queries) + pick(fragments));
}

// Relative references against a few bases.
const bases = ['https://user:pw@example.com:8080/a/b/c?q#f', 'http://example.org/', 'file:///C:/dir/file',
    'file://host/dir/file', 'file:///tmp/x', 'sc://host/p1/p2', 'sc:/p1/p2', 'about:blank', 'mailto:a@b',
    'wss://h/'];
const relatives = ['', '.', '..', './x', '../x', '../../../../x', 'x/../y', '/x', '//other/x', '///x',
    '\\x', '\\\\other\\x', '/\\other', '?q2', '#f2', 'x?q#f', ';x', '%2e%2e/x', 'C:/x', 'C|/x', '/C:/x',
    'file:x', 'file:/x', 'file:..', 'https:x', 'https:/x', 'https:', 'sc:x', 'http://[::1]:1/..', 'D:',
    '//C:/x', '/..//x', 'x:', ' \t /x \n', '\\\\server\\share', '#', '?', 'a b', '..\\..\\x', '/./../x'];
for (const base of bases) for (const rel of relatives) add(rel, base);

// File URLs: hosts, drive letters and their quirks.
for (const input of ['file://localhost/x', 'file://LocalHost/x', 'file:///C|/x', 'file:C:/x', 'file:C|x',
    'file://C|/x', 'file://C:', 'file:\\\\C:\\x', 'file:/C:/../../x', 'file:///C:/..', 'file:///C:/../D:/x',
    'file:/a:b/../x', 'file:..', 'file:?q', 'file:#f', 'file://h:80/x', 'file://[::1]/x', 'file://127.1/x',
    'file://user@h/x', 'file:///./C:/x', 'file:////h/x', 'file:///C%3A/x', 'file://%43:/x', 'file:c:\\x\\..\\..'])
    add(input);

// Stripping of leading and trailing C0 controls and spaces, and of tabs and
// line breaks inside.
for (const input of [' https://h/ ', '\u0000\u001fhttps://h/\u0001', 'ht\ttp://h\n/p\r?q#f\t', '\thttps://h',
    'https://h/a\u0000b', 'https://h\u0000/', 'https://ex\tample.com/', 'https://h/\u0020', '  ', '\t',
    'h\nt\rt\tp\t:\t/\t/\th']) add(input);

// ---- run both ----

function nodeResult({ input, base }) {
    try {
        const url = base === null ? new URL(input) : new URL(input, base);
        return { ok: true, href: url.href };
    } catch {
        return { ok: false };
    }
}

const run = spawnSync(tool, [], {
    input: cases.map((c) => JSON.stringify(c)).join('\n') + '\n',
    maxBuffer: 256 * 1024 * 1024,
});
if (run.status !== 0) {
    console.error(`url_diff_tool failed (status ${run.status}): ${run.stderr}`);
    process.exit(1);
}
const ours = run.stdout.toString('utf8').trim().split('\n').map((line) => JSON.parse(line));
if (ours.length !== cases.length) {
    console.error(`expected ${cases.length} answers, got ${ours.length}`);
    process.exit(1);
}

let failures = 0;
let accepted = 0;
const show = (c) => JSON.stringify(c.input) + (c.base === null ? '' : ` against ${JSON.stringify(c.base)}`);
cases.forEach((c, i) => {
    const theirs = nodeResult(c);
    const mine = ours[i];
    const same = theirs.ok === mine.ok && (!theirs.ok || theirs.href === mine.href);
    if (same) return;
    const line = `${show(c)}: node ${theirs.ok ? JSON.stringify(theirs.href) : 'refuses'}, ours ${
        mine.ok ? JSON.stringify(mine.href) : `refuses (${mine.reason})`}`;
    const known = ACCEPTED.find((a) => a.match(c, theirs, mine));
    if (known) {
        accepted++;
        if (showAccepted) console.log(`accepted: ${line} [${known.why}]`);
        return;
    }
    failures++;
    console.log(`DIFFERS: ${line}`);
});
console.log(`${cases.length} inputs, ${failures} unexplained differences, ${accepted} accepted differences`);
process.exit(failures === 0 ? 0 : 1);
