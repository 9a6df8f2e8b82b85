// The Play run, its progress panel, and the settings view's game update.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  openPage,
  reject,
  deferred,
  text,
  eventually,
  logIn,
  panel,
  LOGIN_OK,
  publicConfig,
} from './harness.mjs';

const env = useBrowser();

const config = publicConfig;

const checking = (done, total, file = 'Data/Paks/base.pak') => ({
  file,
  files_done: done,
  files_total: total,
  stage: 'checking',
  message: null,
  overall_bytes: 0,
  overall_total: 0,
  file_bytes: 0,
  file_total: 0,
  bytes_per_sec: 0,
});

const downloading = (over = {}) => ({
  file: 'Data/Paks/base.pak',
  files_done: 0,
  files_total: 3,
  stage: 'downloading',
  message: null,
  overall_bytes: 52428800,
  overall_total: 209715200,
  file_bytes: 3145728,
  file_total: 2097152,
  bytes_per_sec: 1572864,
  ...over,
});

test('byte counts read as the player expects', async () => {
  const { page, context } = await openPage(env.browser, env.server);
  const rows = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.00 MB'],
    [1179648, '1.13 MB'],
    [10485759, '10.00 MB'],
    [10485760, '10.0 MB'],
    [1073741824, '1024.0 MB'],
  ];
  const got = await page.evaluate(async (values) => {
    const { fmtBytes } = await import('/progress-ui.js');
    return values.map((v) => fmtBytes(v));
  }, rows.map((r) => r[0]));
  assert.deepEqual(got, rows.map((r) => r[1]));
  await context.close();
});

test('the panel shows each progress payload', async () => {
  const { page, context } = await openPage(env.browser, env.server);
  const cases = [
    {
      name: 'checking with grouped counts',
      call: ['patch', checking(1234, 45678)],
      expect: { state: 'checking', title: 'Checking game files', stat: '1,234 of 45,678', statBold: '1,234', file: 'Data/Paks/base.pak', fstat: '', indet: true, subOpacity: '1' },
      main: 2.7,
    },
    {
      name: 'checking with no total',
      call: ['patch', checking(0, 0)],
      expect: { stat: '0 of 0', statBold: '0', main: '0%' },
    },
    {
      name: 'checking with absent counts',
      call: ['patch', { stage: 'checking', file: 'a' }],
      expect: { stat: '0 of 0', main: '0%' },
    },
    {
      name: 'downloading: file bytes held to the file size',
      call: ['patch', downloading()],
      expect: {
        state: 'downloading',
        title: 'Downloading updates',
        stat: '25% · 50.0 MB of 200.0 MB',
        statBold: '25%',
        fstat: '2.00 MB of 2.00 MB · 1.50 MB/s',
        main: '25%',
        p: '25%',
        sub: '100%',
        indet: false,
        subOpacity: '1',
      },
    },
    {
      name: 'downloading without a speed',
      call: ['patch', downloading({ bytes_per_sec: 0, file_bytes: 1048576 })],
      expect: { fstat: '1.00 MB of 2.00 MB', sub: '50%' },
    },
    {
      name: 'done changes nothing',
      call: ['patch', { stage: 'done', file: '', files_done: 3, files_total: 3 }],
      expect: { state: 'downloading', title: 'Downloading updates', stat: '25% · 50.0 MB of 200.0 MB' },
      after: ['patch', downloading()],
    },
    {
      name: 'runtime download with no total',
      call: ['runtime', { stage: 'downloading', bytes: 0, total: 0, bytes_per_sec: 0 }],
      expect: {
        state: 'downloading',
        title: 'Downloading Wine (one time only)',
        stat: ' · 0 B of 0 B',
        statBold: '',
        file: 'Windows compatibility layer',
        fstat: '0 B of 0 B',
        main: '0%',
        sub: '0%',
      },
    },
    {
      name: 'runtime download half way',
      call: ['runtime', { stage: 'downloading', bytes: 31457280, total: 62914560, bytes_per_sec: 2048 }],
      expect: { stat: '50% · 30.0 MB of 60.0 MB', statBold: '50%', fstat: '30.0 MB of 60.0 MB · 2 KB/s', main: '50%', sub: '50%' },
    },
    ...[
      ['checking', 'Checking Wine', 'The Windows compatibility layer the game runs in'],
      ['rosetta', 'Installing Rosetta 2', "Apple's translator for Intel apps (one time only)"],
      ['unpacking', 'Unpacking Wine', 'Almost ready'],
      ['preparing', 'Setting up Wine (one time only)', 'This can take a minute'],
    ].map(([stage, title, file]) => ({
      name: `runtime ${stage}`,
      call: ['runtime', { stage, bytes: 0, total: 0, bytes_per_sec: 0 }],
      expect: { state: 'launching', title, file, stat: '100% · game files ready', statBold: '100%', main: '100%', sub: '0%', indet: true },
    })),
    {
      name: 'runtime ready changes nothing',
      call: ['runtime', { stage: 'ready', bytes: 0, total: 0, bytes_per_sec: 0 }],
      expect: { state: 'launching', title: 'Unpacking Wine' },
      after: ['runtime', { stage: 'unpacking' }],
    },
    { name: 'a level above 100 fills the bar', call: ['set', { main: 130, sub: 130 }], expect: { main: '100%', p: '100%', sub: '100%' } },
    { name: 'a negative level leaves it empty', call: ['set', { main: -5, sub: -1 }], expect: { main: '0%', sub: '0%' } },
    { name: 'a level that is no number leaves it empty', call: ['set', { main: NaN, sub: 'x' }], expect: { main: '0%', sub: '0%' } },
    {
      name: 'a note hides the secondary bar and wraps',
      call: ['note', ['Log in first', 'The client needs a valid session to launch correctly.']],
      expect: { state: 'error', title: 'Log in first', file: 'The client needs a valid session to launch correctly.', stat: '', fstat: '', note: true, msg: true, main: '0%', sub: '0%' },
    },
  ];
  for (const c of cases) {
    await page.evaluate(async ({ call, after }) => {
      const ui = await import('/progress-ui.js');
      const run = ([kind, arg]) => {
        if (kind === 'patch') ui.applyPatchEvent(arg);
        if (kind === 'runtime') ui.applyRuntimeEvent(arg);
        if (kind === 'set') ui.setProgress('checking', arg);
        if (kind === 'note') ui.showNote(...arg);
      };
      if (after) run(after);
      run(call);
    }, { call: c.call, after: c.after });
    const got = await panel(page);
    assert.equal(got.shown, true, c.name);
    for (const [key, value] of Object.entries(c.expect)) assert.equal(got[key], value, `${c.name}: ${key}`);
    if (c.main !== undefined) assert.ok(Math.abs(parseFloat(got.main) - c.main) < 0.05, `${c.name}: ${got.main}`);
  }
  // Every panel element is laid out visibly in the note state: the secondary bar is not.
  assert.equal(await page.$eval('#bar-sub', (e) => getComputedStyle(e).display), 'none');
  await context.close();
});

// A run's script: events the native side sends while `play` runs, then its answer.
const RUN_OK = [
  ['patch-progress', checking(0, 2)],
  ['patch-progress', downloading()],
  ['patch-progress', { ...checking(2, 2, ''), stage: 'done' }],
  ['launch-stage', 'refreshing'],
  ['launch-stage', 'starting'],
];

test('every Play outcome ends with its title, note and button', async () => {
  const done = {
    state: 'done',
    title: 'Launched. Have fun!',
    stat: '100%',
    statBold: '100%',
    file: 'All files up to date',
    main: '100%',
    sub: '100%',
    subOpacity: '0.35',
    note: false,
  };
  const cases = [
    {
      name: 'no install folder',
      cfg: config({ client_install_path: '' }),
      ensure: reject('could not save'),
      expect: { state: 'error', title: 'Install folder needed', file: 'Set your client install path under Settings first.', note: true },
      commands: [],
      logs: [],
    },
    {
      name: 'install missing',
      missing: true,
      expect: {
        state: 'error',
        title: 'Game files not found',
        file: "We can't find your game files where we left them. Did the folder get renamed or moved? Check Settings, or reinstall.",
      },
      commands: ['install_missing'],
      logs: ['WARN Install missing at expected path'],
    },
    {
      name: 'logged out',
      loggedOut: true,
      expect: { state: 'error', title: 'Log in first', file: 'The client needs a valid session to launch correctly.' },
      commands: ['install_missing'],
      logs: [],
    },
    {
      name: 'install check fails: the run goes on',
      missing: reject('boom'),
      events: RUN_OK,
      expect: done,
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'INFO Client launched'],
    },
    {
      name: 'launched',
      events: RUN_OK,
      expect: done,
      labels: ['Updating…', 'Launching…'],
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'INFO Client launched'],
    },
    {
      name: 'patch fails midway: bars stay where they were',
      events: [['patch-progress', downloading()]],
      result: reject('download interrupted: connection reset'),
      expect: {
        state: 'error',
        title: 'Update failed',
        file: 'download interrupted: connection reset',
        stat: '',
        note: true,
        main: '25%',
        p: '25%',
        sub: '100%',
      },
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'ERROR Play failed: download interrupted: connection reset'],
    },
    {
      name: 'refused at once',
      result: reject('An update is already running. Wait for it to finish.'),
      expect: { state: 'error', title: 'Update failed', file: 'An update is already running. Wait for it to finish.', main: '0%' },
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'ERROR Play failed: An update is already running. Wait for it to finish.'],
    },
    {
      name: 'Wine step fails',
      events: [['launch-stage', 'wine'], ['runtime-progress', { stage: 'unpacking', bytes: 0, total: 0, bytes_per_sec: 0 }]],
      result: reject('could not unpack the runtime'),
      expect: { state: 'error', title: 'Wine setup failed', file: 'could not unpack the runtime', main: '100%' },
      labels: ['Updating…', 'Preparing…'],
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'ERROR Play failed: could not unpack the runtime'],
    },
    {
      name: 'launch fails after the refresh',
      events: [['launch-stage', 'refreshing']],
      result: reject('No active session. Log in before launching.'),
      expect: {
        state: 'error',
        title: "Couldn't launch",
        file: 'No active session. Log in before launching.',
        stat: '',
        main: '100%',
        sub: '100%',
      },
      labels: ['Updating…', 'Launching…'],
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'ERROR Play failed: No active session. Log in before launching.'],
    },
    {
      name: 'an empty error text shows no note',
      events: [['patch-progress', checking(1, 4)]],
      result: reject(''),
      expect: { state: 'error', title: 'Update failed', file: '', note: false, msg: false, main: '25%' },
      commands: ['install_missing', 'play'],
      logs: ['INFO Play clicked', 'ERROR Play failed: '],
    },
  ];
  for (const c of cases) {
    const labels = [];
    const gate = deferred();
    const table = {
      get_public_config: c.cfg ?? config(),
      ensure_install_path: c.ensure ?? config(),
      install_missing: c.missing ?? false,
      login: LOGIN_OK,
      play: async (_args, native) => {
        labels.push(await native.page.$eval('#play-btn', (b) => `${b.disabled}:${b.textContent}`));
        for (const [event, payload] of c.events ?? []) {
          await native.emit(event, payload);
          labels.push(await native.page.$eval('#play-btn', (b) => `${b.disabled}:${b.textContent}`));
        }
        await gate.promise;
        return c.result ?? null;
      },
    };
    const { page, native, context } = await openPage(env.browser, env.server, table);
    await native.waitFor('get_public_config');
    if (!c.loggedOut) await logIn(page, native);
    else await page.$eval('#play-btn', (b) => (b.disabled = false)); // a run ended after logout left it enabled
    const logsBefore = native.logLines().length;
    const cmdsBefore = native.commands().length;
    await page.click('#play-btn');
    if (native.commands().includes('play') || c.commands.includes('play')) {
      await native.waitFor('play');
      // While play runs the button is held; all three subscriptions are in place.
      assert.equal(await page.$eval('#play-btn', (b) => b.disabled), true, c.name);
      gate.resolve();
    }
    await page.waitForFunction(() => !document.getElementById('play-btn').disabled);
    const got = await panel(page);
    for (const [key, value] of Object.entries(c.expect)) assert.equal(got[key], value, `${c.name}: ${key}`);
    assert.deepEqual(native.commands().slice(cmdsBefore), c.commands, c.name);
    assert.deepEqual(native.logLines().slice(logsBefore), c.logs, c.name);
    if (c.labels) {
      assert.deepEqual(
        [...new Set(labels.map((l) => l.split(':')[1]))],
        c.labels,
        `${c.name}: button labels during the run`
      );
      assert.ok(labels.every((l) => l.startsWith('true:')), `${c.name}: button held during the run`);
    }
    const btn = await page.$eval('#play-btn', (b) => b.textContent);
    assert.equal(btn, c.loggedOut ? 'Please Log In First' : 'Play', `${c.name}: label restored`);
    await context.close();
  }
});

test('launch stages set the panel while the run waits for the client', async () => {
  const stages = [
    ['refreshing', { state: 'launching', title: 'Refreshing your session', stat: '100%', statBold: '100%', file: 'All files up to date', main: '100%', sub: '100%', subOpacity: '0.35', indet: false }],
    ['starting', { state: 'launching', title: 'Starting Quenmoor', stat: 'Almost there', statBold: null, file: 'All files up to date', main: '100%', sub: '100%', subOpacity: '0.35' }],
  ];
  const gate = deferred();
  const { page, native, context } = await openPage(env.browser, env.server, {
    install_missing: false,
    login: LOGIN_OK,
    play: () => gate.promise.then(() => null),
  });
  await native.waitFor('get_public_config');
  await logIn(page, native);
  await page.click('#play-btn');
  await native.waitFor('play');
  // Before any event: the run's first state.
  assert.deepEqual(
    await panel(page).then(({ state, title, stat, file, main, indet }) => ({ state, title, stat, file, main, indet })),
    { state: 'checking', title: 'Checking game files', stat: '', file: '', main: '0%', indet: true }
  );
  for (const [stage, expect] of stages) {
    await native.emit('launch-stage', stage);
    const got = await panel(page);
    for (const [key, value] of Object.entries(expect)) assert.equal(got[key], value, `${stage}: ${key}`);
    assert.equal(await text(page, 'play-btn'), 'Launching…');
  }
  gate.resolve();
  await page.waitForFunction(() => document.getElementById('progress-wrap').dataset.state === 'done');
  await context.close();
});

test('one run at a time: double clicks and reruns during a run start nothing', async () => {
  const gate = deferred();
  let plays = 0;
  const { page, native, context } = await openPage(env.browser, env.server, {
    install_missing: false,
    login: LOGIN_OK,
    play: () => {
      plays += 1;
      return gate.promise.then(() => null);
    },
  });
  await native.waitFor('get_public_config');
  await logIn(page, native);
  await page.dblclick('#play-btn');
  await page.evaluate(() => document.getElementById('play-btn').click());
  await native.emit('return-to-character-select');
  await native.waitFor('play');
  await page.waitForTimeout(150);
  assert.equal(plays, 1);
  assert.equal(native.commands().filter((c) => c === 'install_missing').length, 1);
  gate.resolve();
  await page.waitForFunction(() => !document.getElementById('play-btn').disabled);

  // After the run its subscriptions are gone: late events move nothing.
  const settled = await panel(page);
  await native.emit('patch-progress', downloading({ overall_bytes: 1, overall_total: 2 }));
  await native.emit('launch-stage', 'refreshing');
  assert.deepEqual(await panel(page), settled);
  assert.equal(await text(page, 'play-btn'), 'Play');

  // Character Select runs Play again, exactly as a click would.
  await native.emit('return-to-character-select');
  await eventually(() => assert.equal(plays, 2));
  assert.ok(native.logLines().includes('INFO Returning to character select'));
  await context.close();
});

test('the game update follows the patch run in one line', async () => {
  const cases = [
    {
      name: 'up to date after progress',
      events: [
        checking(12, 34567, 'Data/Paks/base.pak'),
        downloading({ overall_bytes: 1572864, overall_total: 3145728 }),
      ],
      lines: ['Checking Data/Paks/base.pak (12/34567)', 'Downloading 50% (1.50 MB of 3.00 MB)'],
      result: null,
      final: 'Client is up to date.',
    },
    {
      name: 'download without a known total',
      events: [downloading({ overall_total: 0, file: 'Data/Movies/intro.bk2' }), { stage: 'done' }],
      lines: ['Downloading Data/Movies/intro.bk2', 'Downloading Data/Movies/intro.bk2'],
      result: null,
      final: 'Client is up to date.',
    },
    {
      name: 'fraction of a percent is dropped',
      events: [downloading({ overall_bytes: 1999, overall_total: 1000000 })],
      lines: ['Downloading 0% (2 KB of 977 KB)'],
      result: reject('server returned 503 Service Unavailable'),
      final: 'Error: server returned 503 Service Unavailable',
    },
  ];
  for (const c of cases) {
    const lines = [];
    const held = [];
    const { page, native, context } = await openPage(env.browser, env.server, {
      update_game: async (_args, n) => {
        for (const e of c.events) {
          await n.emit('patch-progress', e);
          lines.push(await n.page.$eval('#update-message', (m) => m.textContent));
          held.push(await n.page.$eval('#check-updates-btn', (b) => b.disabled));
        }
        return c.result;
      },
    });
    await native.waitFor('get_public_config');
    await page.click('.topnav a:text-is("Settings")');
    await page.click('#check-updates-btn');
    await native.waitFor('update_game');
    await page.waitForFunction(() => !document.getElementById('check-updates-btn').disabled);
    assert.deepEqual(lines, c.lines, c.name);
    assert.ok(held.every(Boolean), `${c.name}: button held`);
    assert.equal(await text(page, 'update-message'), c.final, c.name);
    // The game update leaves Play and its panel alone, and stops listening.
    assert.equal((await panel(page)).shown, false, c.name);
    await native.emit('patch-progress', checking(1, 1));
    assert.equal(await text(page, 'update-message'), c.final, `${c.name}: no longer listening`);
    await context.close();
  }
});
