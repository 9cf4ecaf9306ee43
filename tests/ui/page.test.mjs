// The window page in headless Chromium with a scripted host: start-up, pickers, switches, actions,
// failures, the update offer and the release notes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fileSession, infoLoaded, until, text, shown, screenshot, tick, INFO, status,
} from './harness.mjs';

const open = fileSession();
const optionsOf = (page, id) => page.evaluate((i) => [...document.getElementById(i).options]
  .map((o) => ({ value: o.value, label: o.textContent, selected: o.selected })), id);

test('first start with empty storage', async () => {
  const page = await open();
  await infoLoaded(page);
  assert.equal(await shown(page, 'tab-listen'), true);
  assert.equal(await shown(page, 'tab-send'), false);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.mode')]
    .map((b) => b.getAttribute('aria-current'))), ['page', null]);
  assert.equal(await page.isChecked('#send-radio'), true);
  assert.equal(await page.isChecked('#send-online'), false);
  assert.equal(await page.inputValue('#send-name'), 'studio-pc');
  assert.equal(await text(page, 'version'), 'quorvine 0.4.0');
  // Platform texts for another platform stay hidden; "this computer" on this one.
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-os]')].every((e) => e.hidden)), true);
  // The set-up guide has no steps for this platform: no empty SETUP heading either.
  assert.equal(await page.evaluate(() => document.querySelector('.guide').hidden), true);
  assert.equal(await page.evaluate(() => document.querySelector('.this-computer').textContent), 'this computer');
  // Default input: "All sound on this computer"; default output: the default device.
  assert.equal(await page.inputValue('#send-device'), 'All sound on this computer');
  assert.equal(await page.inputValue('#listen-output'), 'Headphones');
  assert.equal(await shown(page, 'senders-empty'), true);
  assert.equal(await text(page, 'senders-count'), '0 senders');
  assert.equal((await page.storage()).tab, 'listen');
  // The update check follows the first info reply; then seenNotes stays unset (check switched off).
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'check_update'), null, 'check_update');
  const order = (await page.calls()).map((c) => c.cmd);
  assert.ok(order.indexOf('info') < order.indexOf('check_update'));
  assert.ok(order.includes('senders') && order.includes('poll'));
  assert.equal((await page.storage()).seenNotes, undefined);
  await screenshot(page, 'listen-empty');
  assert.deepEqual(page.errors, []);
});

const counts = async (page) => {
  const calls = (await page.calls()).map((c) => c.cmd);
  return ['poll', 'senders', 'info'].map((cmd) => calls.filter((c) => c === cmd).length);
};
const minus = (a, b) => a.map((v, i) => v - b[i]);

test('timers: poll every 100 ms, senders every second, info every 5 s, also while idle', async () => {
  const page = await open({ clock: true });
  await infoLoaded(page);
  const start = await counts(page);
  const cases = [
    // [ms to move the clock, polls, senders, info] in that step
    [99, 0, 0, 0], [1, 1, 0, 0], [900, 9, 1, 0], [3999, 39, 3, 0], [1, 1, 1, 1], [5000, 50, 5, 1],
  ];
  let before = start;
  for (const [ms, ...want] of cases) {
    await tick(page, ms);
    const now = await counts(page);
    assert.deepEqual(minus(now, before), want, `after ${ms} ms more`);
    before = now;
  }
});

test('polls do not wait for earlier replies', async () => {
  const page = await open({ clock: true, replies: { poll: { hang: true } } });
  const before = (await page.calls('poll')).length;
  await tick(page, 1000);
  assert.equal((await page.calls('poll')).length - before, 10);
});

// With the page's clock standing still, only an action can ask for a poll.
test('starting and stopping are followed by a poll, also when the start failed', async () => {
  const page = await open({ clock: true, storage: { tab: 'send' } });
  await infoLoaded(page);
  const sequence = async () => (await page.calls()).map((c) => c.cmd).filter((c) => c !== 'info' && c !== 'check_update');
  const cases = [
    ['#send-tone', 'start_send', { ok: null }],
    ['#send-start', 'start_send', { err: 'no input' }],
    ['listen', 'start_listen', { ok: null }],
    ['#send-stop', 'stop_send', { ok: null }],
  ];
  for (const [button, cmd, reply] of cases) {
    await page.reply(cmd, reply);
    if (button === '#send-stop') {
      // The send card is up: its Stop button is what the user presses.
      await page.reply('poll', { ok: { send: status(), listen: null } });
      await page.evaluate(() => doPoll());
      await until(page, () => !document.getElementById('send-live').hidden, null, 'send card');
    }
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    if (button === 'listen') await page.evaluate(() => startListen('10.0.0.7:47801', 'Attic'));
    else await page.click(button);
    await until(page, () => window.__fake.calls.some((c) => c.cmd === 'poll'), null, `poll after ${button}`);
    assert.deepEqual(await sequence(), [cmd, 'poll'], button);
  }
});

test('keyboard focus is drawn in the page\'s own colours', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await infoLoaded(page);
  const ring = (selector) => page.evaluate((sel) => {
    const st = getComputedStyle(document.querySelector(sel));
    return `${st.outlineStyle} ${st.outlineWidth} ${st.outlineColor}`;
  }, selector);
  // Pointer focus draws no ring; keyboard focus does, orange, and light on an orange button.
  await page.click('#send-tone');
  assert.match(await ring('#send-tone'), /^none /);
  await page.focus('#send-name');
  for (let i = 0; i < 8 && await page.evaluate(() => document.activeElement.id) !== 'send-start'; ++i) {
    await page.keyboard.press('Tab');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'send-start');
  assert.equal(await ring('#send-start'), 'solid 2px rgb(237, 237, 232)');
  await page.keyboard.press('Tab');
  assert.equal(await ring('#send-tone'), 'solid 2px rgb(255, 106, 51)');
});

test('stored choices are applied', async () => {
  const page = await open({
    storage: { tab: 'send', sendRadio: '1', sendOnline: '1', sendName: '', sendDevice: 'Gone Device' },
  });
  await infoLoaded(page);
  assert.equal(await shown(page, 'tab-send'), true);
  assert.equal(await shown(page, 'tab-listen'), false);
  assert.equal(await page.isChecked('#send-radio'), false);
  assert.equal(await page.isChecked('#send-online'), true);
  assert.equal(await page.inputValue('#send-name'), 'studio-pc');
  assert.equal(await page.inputValue('#send-device'), 'All sound on this computer');

  const page2 = await open({ storage: { sendRadio: '0', sendName: 'Kitchen', sendDevice: 'Headset Mic' } });
  await infoLoaded(page2);
  assert.equal(await page2.isChecked('#send-radio'), false);
  assert.equal(await page2.isChecked('#send-online'), false);
  assert.equal(await page2.inputValue('#send-name'), 'Kitchen');
  assert.equal(await page2.inputValue('#send-device'), 'Headset Mic');
});

test('default input and output choices', async () => {
  const page = await open();
  await infoLoaded(page);
  const input = (inputs, stored) => page.evaluate(([ins, s]) => {
    if (s === null) localStorage.removeItem('sendDevice'); else localStorage.setItem('sendDevice', s);
    return preferredInput(ins.map((name) => ({ name, channels: 2 })));
  }, [inputs, stored]);
  const cases = [
    [['Mic', 'QUORVINE', 'All sound on this computer'], null, 'QUORVINE'],
    [['Mic', 'All sound on this computer', 'BlackHole 2ch'], null, 'All sound on this computer'],
    [['Mic', 'My blackhole 16ch'], null, 'My blackhole 16ch'],
    [['Mic', 'Line'], null, 'Mic'],
    [['Mic', 'Line'], 'Line', 'Line'],
    [['Mic', 'Line'], 'Unplugged', 'Mic'],
    [[], null, null],
  ];
  for (const [inputs, stored, want] of cases) {
    assert.equal(await input(inputs, stored), want, JSON.stringify([inputs, stored]));
  }
  const output = (outputs, def) => page.evaluate(([outs, d]) => {
    info = { ...info, outputs: outs, default_output: d };
    return preferredOutput(outs);
  }, [outputs, def]);
  assert.equal(await output(['Speakers', 'quorvine', 'CABLE Input (VB)'], 'Speakers'), 'quorvine');
  assert.equal(await output(['Speakers', 'cable input 16ch'], 'Speakers'), 'cable input 16ch');
  assert.equal(await output(['Speakers', 'HDMI'], 'HDMI'), 'HDMI');
  assert.equal(await output(['Speakers'], null), null);
});

test('device pickers: labels, rebuild only on change, keep the user choice', async () => {
  const replies = {
    info: { ok: { ...INFO, inputs: [...INFO.inputs, { name: 'quorvine', channels: 2 }],
      outputs: ['Speakers', 'quorvine', 'CABLE Input (VB-Audio)'] } },
  };
  const page = await open({ replies, storage: { tab: 'send' } });
  await infoLoaded(page);
  const inputs = await optionsOf(page, 'send-device');
  assert.deepEqual(inputs.map((o) => o.label), ['USB Mixer', 'All sound on this computer', 'Headset Mic',
    'quorvine (recommended)']);
  assert.equal(inputs.find((o) => o.selected).value, 'quorvine');
  const outputs = await optionsOf(page, 'listen-output');
  assert.deepEqual(outputs.map((o) => o.label), ['Speakers', 'quorvine (for OBS, Zoom, DAWs)',
    'CABLE Input (VB-Audio) (for OBS, Zoom, DAWs)']);
  assert.equal(outputs.find((o) => o.selected).value, 'quorvine');

  // The same lists again leave the options alone (an open drop-down stays open).
  await page.evaluate(() => { window.__marker = document.getElementById('send-device').options[0]; });
  await page.selectOption('#send-device', 'USB Mixer');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => document.getElementById('send-device').options[0] === window.__marker), true);

  // A device plugged in shows up on focus; the user's choice stays selected.
  await page.reply('info', { ok: { ...replies.info.ok, inputs: [{ name: 'New Interface', channels: 4 },
    ...replies.info.ok.inputs] } });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(page, () => document.getElementById('send-device').options.length === 5, null, 'new input');
  assert.equal(await page.inputValue('#send-device'), 'USB Mixer');
});

test('channel picker', async () => {
  const inputs = [1, 2, 5, 8, 0].map((n) => ({ name: `In ${n}`, channels: n }));
  const page = await open({ replies: { info: { ok: { ...INFO, inputs } } }, storage: { tab: 'send' } });
  await infoLoaded(page);
  const cases = [
    ['In 1', [['1', '1 (mono)']], false],
    ['In 2', [['1-2', '1–2']], false],
    ['In 5', [['1-2', '1–2'], ['3-4', '3–4']], true],
    ['In 8', [['1-2', '1–2'], ['3-4', '3–4'], ['5-6', '5–6'], ['7-8', '7–8']], true],
    ['In 0', [], false],
  ];
  for (const [name, options, visible] of cases) {
    await page.selectOption('#send-device', name);
    const got = await optionsOf(page, 'send-channels');
    assert.deepEqual(got.map((o) => [o.value, o.label]), options, name);
    assert.equal(await shown(page, 'send-channels-field'), visible, name);
  }
  // The chosen pair survives a change of input that offers it, else the first pair is chosen.
  await page.selectOption('#send-device', 'In 8');
  await page.selectOption('#send-channels', '3-4');
  await page.selectOption('#send-device', 'In 5');
  assert.equal(await page.inputValue('#send-channels'), '3-4');
  await page.selectOption('#send-device', 'In 8');
  await page.selectOption('#send-channels', '7-8');
  await page.selectOption('#send-device', 'In 5');
  assert.equal(await page.inputValue('#send-channels'), '1-2');
});

test('platform texts and the set-up guide', async () => {
  const guideShown = (page) => page.evaluate(() => !document.querySelector('.guide').hidden);
  // Before info: no platform, nothing of the guide.
  const waiting = await open({ replies: { info: { hang: true } }, storage: { tab: 'send' } });
  assert.equal(await guideShown(waiting), false);
  for (const [platform, steps] of [['linux', false], ['windows', true]]) {
    const page = await open({ replies: { info: { ok: { ...INFO, platform } } }, storage: { tab: 'send' } });
    await infoLoaded(page);
    assert.equal(await guideShown(page), steps, platform);
    assert.equal(await page.evaluate(() => !document.querySelector('.guide ol').hidden), steps, platform);
  }
});

test('pickers have the page\'s own look', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await infoLoaded(page);
  for (const id of ['send-device', 'send-channels', 'listen-output']) {
    const look = await page.evaluate((i) => {
      const st = getComputedStyle(document.getElementById(i));
      return [st.appearance, st.backgroundColor, st.backgroundImage.startsWith('url("data:image/svg+xml')];
    }, id);
    assert.deepEqual(look, ['none', 'rgb(14, 14, 14)', true], id);
  }
});

test('switches are exclusive', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await page.check('#send-online');
  assert.deepEqual([await page.isChecked('#send-radio'), await page.isChecked('#send-online')], [false, true]);
  await page.check('#send-radio');
  assert.deepEqual([await page.isChecked('#send-radio'), await page.isChecked('#send-online')], [true, false]);
  await page.uncheck('#send-radio');
  assert.deepEqual([await page.isChecked('#send-radio'), await page.isChecked('#send-online')], [false, false]);
  // Turning a switch stores nothing by itself.
  assert.equal((await page.storage()).sendRadio, undefined);
});

test('mode switch', async () => {
  const page = await open();
  await page.click('.mode[data-tab="send"]');
  assert.equal(await shown(page, 'tab-send'), true);
  assert.equal(await shown(page, 'tab-listen'), false);
  assert.equal((await page.storage()).tab, 'send');
  assert.equal(await page.getAttribute('.mode[data-tab="send"]', 'aria-current'), 'page');
  assert.equal(await page.getAttribute('.mode[data-tab="listen"]', 'aria-current'), null);
  await infoLoaded(page);
  await screenshot(page, 'send-idle');
});

test('start sending and the test tone', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await infoLoaded(page);
  await page.fill('#send-name', '  Studio A  ');
  await page.selectOption('#send-device', 'USB Mixer');
  await page.selectOption('#send-channels', '5-6');
  await page.check('#send-online');
  await page.click('#send-start');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'start_send'), null, 'start_send');
  let [call] = await page.calls('start_send');
  assert.deepEqual(call.args, { name: '  Studio A  ', device: 'USB Mixer', channels: '5-6', tone: false,
    radio: false, online: true });
  const stored = await page.storage();
  assert.equal(stored.sendName, 'Studio A');
  assert.equal(stored.sendDevice, 'USB Mixer');
  assert.equal(stored.sendRadio, '0');
  assert.equal(stored.sendOnline, '1');

  // A poll follows the start.
  const pollsBefore = (await page.calls('poll')).length;
  await page.evaluate(() => { window.__fake.calls.length = 0; });
  await page.check('#send-radio');
  await page.click('#send-tone');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'start_send'), null, 'start_send');
  [call] = await page.calls('start_send');
  assert.deepEqual(call.args, { name: '  Studio A  ', device: null, channels: null, tone: true,
    radio: true, online: false });
  assert.equal((await page.storage()).sendDevice, 'USB Mixer');
  assert.ok(pollsBefore > 0);
});

test('a failed start shows its text unchanged until the next start', async () => {
  const problem = "Couldn't set up going live: <b>disk</b> & 'full'";
  const page = await open({ storage: { tab: 'send' }, replies: { start_send: { err: problem } } });
  await infoLoaded(page);
  await page.click('#send-start');
  await until(page, () => !document.getElementById('send-start-error').hidden, null, 'error line');
  assert.equal(await text(page, 'send-start-error'), problem);
  assert.equal(await page.evaluate(() => document.querySelector('#send-start-error b')), null);
  await screenshot(page, 'send-start-error');
  await page.reply('start_send', { hang: true });
  await page.click('#send-start');
  assert.equal(await shown(page, 'send-start-error'), false);
});

test('failed info, poll and senders', async () => {
  // An answer that is no record counts as a failure too.
  const odd = await open({ replies: { info: { ok: null } } });
  await until(odd, () => window.__fake.calls.some((c) => c.cmd === 'check_update'), null, 'check');
  assert.equal(await text(odd, 'version'), '');
  assert.deepEqual(odd.errors, []);

  const page = await open({ replies: { info: { err: 'boom' }, senders: { err: 'no' } } });
  await page.waitForTimeout(400);
  assert.equal(await text(page, 'version'), '');
  assert.equal(await page.evaluate(() => document.getElementById('send-device').options.length), 0);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-os]')].every((e) => e.hidden)), true);
  assert.equal(await shown(page, 'senders-empty'), true);
  // No update check result is used without info, and seenNotes stays unset.
  assert.equal((await page.storage()).seenNotes, undefined);

  // A running send is drawn; a failing poll afterwards leaves it drawn.
  await page.reply('poll', { ok: { send: status({ levels: [0.5, 0.5], level: 0.5 }), listen: null } });
  await until(page, () => !document.getElementById('send-live').hidden, null, 'send card');
  await page.reply('poll', { err: 'poll failed' });
  await page.waitForTimeout(300);
  assert.equal(await shown(page, 'st-onair'), true);
  // A later info success fills everything in.
  await page.reply('info', { ok: INFO });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await infoLoaded(page);
  assert.equal(await page.inputValue('#send-name'), 'studio-pc');
  assert.deepEqual(page.errors, []);
});

test('links and settings buttons', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend',
      '<div data-url="https://example.invalid/x"><span id="inner">go</span></div>'
      + '<p data-settings="microphone"><b id="inner2">mic</b></p>');
  });
  await page.click('#inner');
  await page.click('#inner2');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'open_settings'), null, 'open_settings');
  assert.deepEqual((await page.calls('open_url')).map((c) => c.args), [{ url: 'https://example.invalid/x' }]);
  assert.deepEqual((await page.calls('open_settings')).map((c) => c.args), [{ pane: 'microphone' }]);
});

test('version comparison', async () => {
  const page = await open();
  const cases = [
    ['0.5.0', '0.4.0', true], ['0.10.0', '0.9.9', true], ['1.0', '0.9.9', true],
    ['0.4.0-beta.1', '0.4.0', false], ['0.4.0', '0.4.0', false], ['v1.0.0', '0.4.0', false],
    ['0.4.1', '0.4.0', true], ['0.3.9', '0.4.0', false], ['0.4.0.9', '0.4.0', false],
    [' 0.5', '0.4.0', true], ['0.5x.0', '0.4.9', true], ['', '0.0.0', false], ['1.2.3+7', '1.2.3', false],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(await page.evaluate(([x, y]) => isNewer(x, y), [a, b]), want, `${a} vs ${b}`);
  }
});

test('release notes mark-up', async () => {
  const page = await open();
  const cases = [
    ['## Fixes', '<h4>Fixes</h4>'],
    ['#### Small', '<h4>Small</h4>'],
    ['##### Five', '<p>##### Five</p>'],
    ['# Title\nBody', '<p>Body</p>'],
    ['- one\n- two', '<ul><li>one</li><li>two</li></ul>'],
    ['- one\n\n* two', '<ul><li>one</li></ul><ul><li>two</li></ul>'],
    ['- one\ntext', '<ul><li>one</li></ul><p>text</p>'],
    ['  Padded line \r\n\r\n', '<p>Padded line</p>'],
    ['Use **bold** and `code` here', '<p>Use <b>bold</b> and <code>code</code> here</p>'],
    ['**a** and **b**', '<p><b>a</b> and <b>b</b></p>'],
    ['**** and ``', '<p>**** and ``</p>'],
    ['<script>x()</script> & "q"', '<p>&lt;script&gt;x()&lt;/script&gt; &amp; &quot;q&quot;</p>'],
    ['- <img src=x>', '<ul><li>&lt;img src=x&gt;</li></ul>'],
    ['-not a bullet', '<p>-not a bullet</p>'],
    [null, ''],
    [undefined, ''],
  ];
  for (const [notes, want] of cases) {
    assert.equal(await page.evaluate((n) => renderNotes(n === '__undef' ? undefined : n),
      notes === undefined ? '__undef' : notes), want, JSON.stringify(notes));
  }
});

const manifest = (over = {}) => JSON.stringify({
  version: '0.5.0', date: '2026-11-02', notes: '## Fixes\n- Less delay\n- <i>safer</i>',
  downloads: { linux: { url: 'https://example.invalid/quorvine-0.5.0' } }, ...over,
});

test('update offer, download and Later', async () => {
  const page = await open({ replies: { check_update: { ok: manifest() } } });
  await until(page, () => !document.getElementById('update').hidden, null, 'update panel');
  assert.equal(await text(page, 'update-version'), '0.5.0');
  assert.equal(await text(page, 'update-date'), 'RELEASED 2026-11-02');
  assert.equal(await page.evaluate(() => document.getElementById('update-notes').innerHTML),
    '<h4>Fixes</h4><ul><li>Less delay</li><li>&lt;i&gt;safer&lt;/i&gt;</li></ul>');
  // A fresh installation remembers its own version and announces nothing.
  assert.equal((await page.storage()).seenNotes, '0.4.0');
  assert.equal(await shown(page, 'whatsnew'), false);
  await screenshot(page, 'update-offer');

  await page.click('#update-download');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'open_url'), null, 'open_url');
  assert.deepEqual((await page.calls('open_url'))[0].args, { url: 'https://example.invalid/quorvine-0.5.0' });

  await page.click('#update-later');
  assert.equal(await shown(page, 'update'), false);
  assert.equal((await page.storage()).skipUpdate, '0.5.0');
  await page.evaluate(() => checkUpdate());
  assert.equal(await shown(page, 'update'), false);
  // A newer version than the postponed one is offered again.
  await page.reply('check_update', { ok: manifest({ version: '0.5.1', date: '' }) });
  await page.evaluate(() => checkUpdate());
  assert.equal(await shown(page, 'update'), true);
  assert.equal(await text(page, 'update-date'), '');
});

test('no offer without this platform\'s download, an old version, or a usable reply', async () => {
  const cases = [
    { ok: manifest({ downloads: { windows: { url: 'https://example.invalid/w' } } }) },
    { ok: manifest({ version: '0.4.0' }) },
    { ok: manifest({ version: '0.3.0' }) },
    { ok: 'not json {' },
    { ok: 'null' },
    { ok: '' },
    { ok: null },
    { err: "couldn't check for updates: timed out" },
  ];
  for (const reply of cases) {
    const page = await open({ replies: { check_update: reply } });
    await until(page, () => window.__fake.calls.some((c) => c.cmd === 'check_update'), null, 'check');
    await page.waitForTimeout(100);
    assert.equal(await shown(page, 'update'), false, JSON.stringify(reply));
    assert.equal(await shown(page, 'whatsnew'), false, JSON.stringify(reply));
    const seen = (await page.storage()).seenNotes;
    assert.equal(seen, 'ok' in reply && reply.ok && reply.ok.startsWith('{') ? '0.4.0' : undefined,
      JSON.stringify(reply));
  }
});

test('what\'s new after an update, until Got it', async () => {
  const running = { ...INFO, version: '0.5.0' };
  const page = await open({
    replies: { info: { ok: running }, check_update: { ok: manifest() } },
    storage: { seenNotes: '0.4.0' },
  });
  await until(page, () => !document.getElementById('whatsnew').hidden, null, "what's new");
  assert.equal(await text(page, 'whatsnew-version'), '0.5.0');
  assert.match(await page.evaluate(() => document.getElementById('whatsnew-notes').innerHTML), /<li>Less delay<\/li>/);
  assert.equal(await shown(page, 'update'), false);
  await screenshot(page, 'whats-new');
  // A later check (even a failed one) leaves the panel up, also next to an offer of a newer version.
  await page.reply('check_update', { err: 'offline' });
  await page.evaluate(() => checkUpdate());
  assert.equal(await shown(page, 'whatsnew'), true);
  await page.reply('check_update', { ok: manifest({ version: '0.6.0' }) });
  await page.evaluate(() => checkUpdate());
  assert.equal(await shown(page, 'update'), true);
  assert.equal(await shown(page, 'whatsnew'), true);
  assert.equal(await text(page, 'whatsnew-version'), '0.5.0');
  await page.click('#whatsnew-ok');
  assert.equal(await shown(page, 'whatsnew'), false);
  assert.equal((await page.storage()).seenNotes, '0.5.0');

  // Still running the version that was seen: nothing shows.
  const page2 = await open({ replies: { check_update: { ok: manifest({ version: '0.4.0' }) } },
    storage: { seenNotes: '0.4.0' } });
  await until(page2, () => window.__fake.calls.some((c) => c.cmd === 'check_update'), null, 'check');
  await page2.waitForTimeout(100);
  assert.equal(await shown(page2, 'whatsnew'), false);
  assert.equal(await shown(page2, 'update'), false);
});
