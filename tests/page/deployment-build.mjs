// The page's host names come from the deployment description: a build for a
// second, small description serves a page that names its hosts and none of
// the local deployment's. Configures a build tree of its own, builds only the
// page generator there and runs the two commands that build tree would run to
// make the page and the configuration (the program itself is not built).
//
//   node --test tests/page/deployment-build.mjs   (CMAKE, NINJA: the tools to use)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { root, deployment as local } from './harness.mjs';

const OTHER = {
  ...local,
  name: 'second',
  content_host: 'files.second-deploy.test',
  site_host: 'portal.second-deploy.test',
  game_host: 'play.second-deploy.test',
  links: Object.fromEntries(Object.keys(local.links).map((k) => [k, `https://portal.second-deploy.test/${k}`])),
};

// Every file of a generated asset table, decompressed, by its page path.
function assetTable(source) {
  const files = new Map();
  const lines = readFileSync(source, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const head = /^\/\/ (\/\S*) fnv1a /.exec(line);
    if (!head) return;
    const blob = /\.incbin \\"(.*?)\\"/.exec(lines[i + 1])[1];
    files.set(head[1], brotliDecompressSync(readFileSync(blob)).toString('utf8'));
  });
  return files;
}

test('a build for another deployment serves a page that names its hosts', { timeout: 900000 }, () => {
  const scratch = mkdtempSync(path.join(tmpdir(), 'tamsel-deploy-'));
  try {
    const description = path.join(scratch, 'second.json');
    writeFileSync(description, JSON.stringify(OTHER, null, 2));
    const build = path.join(scratch, 'build');
    const run = (tool, args) => execFileSync(tool, args, { cwd: root, stdio: ['ignore', 'pipe', 'inherit'] });
    run(process.env.CMAKE ?? 'cmake', ['-S', root, '-B', build, '-G', 'Ninja', `-DTAMSEL_DEPLOYMENT=${description}`, '-DTAMSEL_TESTS=OFF']);
    const ninja = process.env.NINJA ?? 'ninja';
    run(ninja, ['-C', build, 'tamsel_pagegen']);
    for (const output of ['generated/shell/web_page.cpp', 'generated/shell/app_config.cpp']) {
      // The last of the commands that lead to the file is the one that makes it.
      const commands = run(ninja, ['-C', build, '-t', 'commands', output]).toString().trim().split('\n');
      run('/bin/sh', ['-c', commands.at(-1)]);
    }

    const page = assetTable(path.join(build, 'generated', 'shell', 'web_page.cpp'));
    const main = page.get('/main.js');
    assert.match(main, /const TRUSTED_IMAGE_HOSTS = \['files\.second-deploy\.test', 'portal\.second-deploy\.test'\]/);
    assert.match(page.get('/index.html'), /title="Visit portal\.second-deploy\.test"/);
    for (const [name, text] of page) {
      if (!/\.(html|js|css)$/.test(name)) continue;
      assert.equal(text.includes(local.site_host) || text.includes(local.content_host), false, `${name} names a local host`);
      assert.equal(text.includes('@TAMSEL_'), false, `${name} keeps a token`);
    }

    // The security policy: the hosts for pictures, and the script as served.
    const config = readFileSync(path.join(build, 'generated', 'shell', 'app_config.cpp'), 'utf8');
    assert.match(config, /"img-src", "'self' data: https:\/\/files\.second-deploy\.test https:\/\/portal\.second-deploy\.test"/);
    const hash = `'sha256-${createHash('sha256').update(main).digest('base64')}'`;
    assert.ok(readFileSync(path.join(build, 'generated', 'shell', 'web_page.cpp'), 'utf8').includes(`"${hash}"`), hash);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
