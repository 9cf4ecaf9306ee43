// The live view in headless Chromium with a scripted host: poll replies drive the cards, meters,
// readouts, chips, sender list and activity list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fileSession, infoLoaded, until, text, shown, screenshot, tick, traceCalls, INFO, status,
} from './harness.mjs';

const open = fileSession();
const poll = (send, listen) => ({ ok: { send, listen } });
// Waits for the element to show `want`. The limit is a bound for a loaded machine (the copy result,
// for one, comes back through the browser's own clipboard), not a judgement; a miss says what it shows.
const drawn = async (page, id, want) => {
  try {
    await until(page, ([i, w]) => document.getElementById(i).textContent === w, [id, want], `${id} = ${want}`, 15000);
  } catch (e) {
    throw new Error(`${e.message} (it shows ${JSON.stringify(await text(page, id))})`);
  }
};

const SENDERS = [
  { name: 'Studio PC', addr: '127.0.0.1:47801', ip: '127.0.0.1', format: '48 kHz · 2 ch · 32-bit float', this_computer: true },
  { name: 'Attic', addr: '10.0.0.7:47801', ip: '10.0.0.7', format: '44.1 kHz · 2 ch · 16-bit', this_computer: false },
  { name: 'Kitchen', addr: '10.0.0.9:47803', ip: '10.0.0.9', format: '48 kHz · 1 ch · 24-bit', this_computer: false },
];
const rowsOf = (page) => page.evaluate(() => [...document.querySelectorAll('#senders .sender')].map((li) => ({
  name: li.querySelector('.name').textContent,
  tag: li.querySelector('.tag')?.textContent ?? null,
  sub: li.querySelector('.sub').textContent,
  button: li.querySelector('button').textContent,
  cls: li.querySelector('button').className,
  listen: li.querySelector('button').dataset.listen,
})));

test('level scale and texts', async () => {
  const page = await open();
  const pos = [[-Infinity, 0], [-80, 0], [-60, 0], [-50, 0.1], [-40, 0.2], [-30, 0.3], [-20, 0.4], [-16, 0.5],
    [-12, 0.6], [-9, 0.7], [-6, 0.8], [-3, 0.9], [0, 1], [6, 1]];
  for (const [db, want] of pos) {
    const got = await page.evaluate((d) => dbToPos(d === null ? -Infinity : d), db === -Infinity ? null : db);
    assert.ok(Math.abs(got - want) < 1e-9, `dbToPos(${db}) = ${got}`);
  }
  const texts = [[0, 'silent'], [null, 'silent'], [0.000001, 'silent'], [0.5, '−6.0 dB'], [1, '0.0 dB'],
    [2, '6.0 dB'], [0.1, '−20.0 dB'], [0.001, '−60.0 dB']];
  for (const [level, want] of texts) {
    assert.equal(await page.evaluate((l) => dbText(l), level), want, String(level));
  }
  assert.equal(await page.evaluate(() => toDb(null) === -Infinity && toDb(0) === -Infinity), true);
  assert.equal(await page.evaluate(() => Math.round(toDb(0.1))), -20);
});

test('meters: segments, peak hold and fall, layouts', async () => {
  const page = await open();
  // A box of our own so the page's polling does not draw into it; 301 px wide bars.
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('afterbegin', '<div id="tm" class="meters" style="width:321px"></div>');
  });
  const draw = (levels, active = true) => page.evaluate(([l, a]) => {
    renderMeters('tm', l, a);
    const bars = [...document.querySelectorAll('#tm .meter')];
    return bars.map((b) => ({
      w: b.clientWidth, fill: parseFloat(b.firstElementChild.style.width), left: parseFloat(b.lastElementChild.style.left),
      vis: b.lastElementChild.style.visibility, over: b.lastElementChild.classList.contains('over'),
      state: meterState['tm' + b.dataset.ch],
    }));
  }, [levels, active]);

  let [l, r] = await draw([0.1, 1.0]);
  assert.equal(l.w, 301);
  assert.equal(l.fill, Math.round(0.4 * 301 / 7) * 7);  // -20 dB: 40 %, whole segments
  assert.equal(l.fill % 7, 0);
  assert.equal(r.fill, 301);
  assert.equal(r.left, 299);
  assert.deepEqual([r.vis, r.over, l.over], ['visible', true, false]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#tm > span')].map((s) => s.textContent)),
    ['L', 'R', '']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#tm .scale span')].map((s) => s.textContent)),
    ['−60', '−40', '−20', '−12', '−6', '0']);

  // After the burst: the fill falls 0.035 per drawing, the peak holds, never below the level.
  [l, r] = await draw([0.1, 0.0]);
  assert.ok(Math.abs(r.state.fill - 0.965) < 1e-9);
  assert.equal(r.state.peak, 1);
  [l, r] = await draw([0.1, 0.0]);
  assert.ok(Math.abs(r.state.fill - 0.93) < 1e-9);
  assert.equal(l.state.fill, 0.4);
  // Hold over: the peak falls 0.01 per drawing.
  await page.evaluate(() => { meterState.tm1.peakAt -= 1600; });
  [l, r] = await draw([0.1, 0.0]);
  assert.ok(Math.abs(r.state.peak - 0.99) < 1e-9);
  assert.equal(r.over, false);
  [l, r] = await draw([0.1, 0.0]);
  assert.ok(Math.abs(r.state.peak - 0.98) < 1e-9);

  // One level: a mono layout; the state of bar 0 carries over.
  const mono = await draw([0.5]);
  assert.equal(mono.length, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#tm > span').textContent), 'M');
  assert.equal(await page.evaluate(() => document.getElementById('tm').dataset.n), '1');
  // More than two levels: two bars; no levels: two bars, silent; inactive: no peak marker.
  assert.equal((await draw([0.5, 0.5, 0.5, 0.5])).length, 2);
  const idle = await draw(null, false);
  assert.equal(idle.length, 2);
  assert.equal(idle[0].vis, 'hidden');
  // A null inside the levels counts as silence.
  await page.evaluate(() => { delete meterState.tm0; delete meterState.tm1; });
  const withNull = await draw([null, 0.1]);
  assert.equal(withNull[0].fill, 0);
  assert.ok(withNull[1].fill > 0);
});

test('sending a test tone with browser listening', async () => {
  const page = await open({ storage: { tab: 'send', sendName: 'Studio A' } });
  await infoLoaded(page);
  const send = status({
    title: 'Test tone', stream: '48 kHz · 2 ch · 32-bit float', level: 0.5, levels: [0.5, 0.25],
    radio_url: 'http://10.0.0.2:8000', radio_listeners: 2, listeners: 1,
    events: ['Sending "Studio A" on port 47801', '+ 10.0.0.3:50000 joined'],
  });
  await page.reply('poll', poll(send, null));
  await drawn(page, 'send-state', 'SENDING A TEST TONE AS');
  assert.equal(await shown(page, 'st-onair'), true);
  assert.equal(await shown(page, 'st-listening'), false);
  assert.equal(await text(page, 'send-title'), 'Studio A');
  assert.equal(await text(page, 'send-stream'), '48 kHz · 2 ch · 32-bit float · from Test tone');
  assert.equal(await text(page, 'ro-level'), '−6.0 dB');
  assert.equal(await text(page, 'ro-listeners'), '1');
  assert.equal(await text(page, 'ro-browsers'), '2');
  assert.equal(await page.isDisabled('#send-start'), true);
  assert.equal(await page.isDisabled('#send-tone'), true);
  assert.equal(await text(page, 'send-start'), 'Sending…');
  assert.equal(await page.evaluate(() => document.querySelector('#send-stop span:last-child').textContent), 'Stop');
  assert.ok(await page.evaluate(() => parseFloat(document.querySelector('#send-meters .fill').style.width) > 0));
  // The browser card: address without "http://", QR of the address with "/" appended, asked once.
  await until(page, () => document.getElementById('radio-qr').src.startsWith('data:'), null, 'QR image');
  assert.equal(await text(page, 'radio-url'), '10.0.0.2:8000');
  assert.equal(await page.getAttribute('#radio-url', 'data-url'), 'http://10.0.0.2:8000');
  const src = await page.getAttribute('#radio-qr', 'src');
  assert.ok(src.startsWith('data:image/svg+xml;charset=utf-8,%3Csvg%20xmlns%3D%22http%3A%2F%2F'));
  assert.deepEqual((await page.calls('qr_svg')).map((c) => c.args), [{ text: 'http://10.0.0.2:8000/' }]);
  assert.equal(await shown(page, 'online-card'), false);
  await page.click('#radio-url');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'open_url'), null, 'open_url');
  assert.deepEqual((await page.calls('open_url'))[0].args, { url: 'http://10.0.0.2:8000' });
  await screenshot(page, 'sending-tone');

  // An input send: "SENDING AS", the source as stream line while no format is known.
  await page.reply('poll', poll(status({ title: 'USB Mixer', stream: null }), null));
  await drawn(page, 'send-state', 'SENDING AS');
  assert.equal(await text(page, 'send-stream'), 'USB Mixer');
  assert.equal(await text(page, 'ro-browsers'), '—');
  assert.equal(await shown(page, 'radio-card'), false);

  // The same address again later shows the card without a second QR request.
  await page.reply('poll', poll(send, null));
  await until(page, () => !document.getElementById('radio-card').hidden, null, 'radio card');
  assert.equal((await page.calls('qr_svg')).length, 1);

  // Stop: stop_send, then a poll; the card goes once the activity is gone.
  await page.reply('stop_send', { ok: null });
  await page.click('#send-stop');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'stop_send'), null, 'stop_send');
  await page.reply('poll', poll(null, null));
  await until(page, () => document.getElementById('send-live').hidden, null, 'send card hidden');
  assert.equal(await shown(page, 'st-onair'), false);
  assert.equal(await shown(page, 'radio-card'), false);
  assert.equal(await page.isDisabled('#send-start'), false);
  assert.equal(await text(page, 'send-start'), 'Start sending');
});

test('a new page shows the devices and channels of the running activities', async () => {
  const send = status({ title: 'USB Mixer', device: 'USB Mixer', channels: '5-6', stream: '48 kHz · 2 ch · 24-bit' });
  const listen = status({ title: 'Attic', addr: '10.0.0.7:47801', device: 'Speakers', channels: null });
  const pickers = (page) => page.evaluate(() => ['send-device', 'send-channels', 'listen-output']
    .map((id) => document.getElementById(id).value).join(' / '));
  // The first poll answers before or after the information that builds the pickers.
  for (const order of [['info', 'poll'], ['poll', 'info']]) {
    const page = await open({ replies: { info: { held: true }, poll: { held: true } } });
    const answers = { info: { ok: INFO }, poll: poll(send, listen) };
    for (const cmd of order) {
      await until(page, (c) => window.__fake.held.some((h) => h.cmd === c), cmd, `a held ${cmd}`);
      await page.evaluate(([c, r]) => window.__fake.release(c, r), [cmd, answers[cmd]]);
    }
    // Later polls answer at once (the hint follows the picker at the next one).
    await page.reply('poll', answers.poll);
    await until(page, () => document.getElementById('listen-hint').textContent.startsWith('Playing through Speakers.'),
      null, `hint names Speakers (${order})`);
    assert.equal(await pickers(page), 'USB Mixer / 5-6 / Speakers', order.join(' first, then '));
    assert.equal(await text(page, 'send-stream'), '48 kHz · 2 ch · 24-bit · from USB Mixer · channels 5–6');
  }

  // Later polls never move the pickers: a choice made since stays, even when a poll answered after
  // it still reports the activity as it was.
  const page = await open({ replies: { poll: poll(send, listen) } });
  await until(page, () => document.getElementById('listen-output').value === 'Speakers', null, 'adopted output');
  await page.reply('start_listen', { held: true });
  await page.selectOption('#listen-output', 'Headphones');
  await page.evaluate(() => {
    const input = document.getElementById('send-device');
    input.value = 'Headset Mic';
    input.dispatchEvent(new Event('change'));
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 350)));
  assert.equal(await pickers(page), 'Headset Mic / 1 / Headphones');

  // Records without the two keys (an older host) leave the pickers to their defaults; the send card
  // names channels only when its input offered a choice of them.
  const old = await open({ replies: { poll: poll(status({ title: 'USB Mixer' }), status({ title: 'Attic', addr: '10.0.0.7:1' })) } });
  await drawn(old, 'send-stream', 'USB Mixer');
  await infoLoaded(old);
  assert.equal(await pickers(old), 'All sound on this computer / 1-2 / Headphones');
  for (const [device, channels, want] of [
    ['All sound on this computer', '1-2', 'All sound on this computer'],
    ['Headset Mic', '1', 'Headset Mic'],
    ['USB Mixer', '1', 'USB Mixer · channel 1'],
    ['Gone Interface', '3-4', 'Gone Interface · channels 3–4'],
  ]) {
    await old.reply('poll', poll(status({ title: device, device, channels }), null));
    await drawn(old, 'send-stream', want);
  }
});

test('a send that ended by itself', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await infoLoaded(page);
  const error = "could not open input 'USB <Mixer>': device is gone";
  await page.reply('poll', poll(status({ title: 'USB Mixer', running: false, error, levels: [0.9, 0.9],
    radio_url: 'http://10.0.0.2:8000' }), null));
  await drawn(page, 'send-state', 'STOPPED');
  assert.equal(await text(page, 'send-error'), error);
  assert.equal(await shown(page, 'send-error'), true);
  assert.equal(await page.evaluate(() => document.querySelector('#send-stop span:last-child').textContent), 'Close');
  assert.deepEqual(await Promise.all(['ro-level', 'ro-listeners', 'ro-browsers'].map((id) => text(page, id))),
    ['—', '—', '—']);
  assert.equal(await shown(page, 'radio-card'), false);
  assert.equal(await shown(page, 'st-onair'), false);
  assert.equal(await page.isDisabled('#send-start'), false);
  // The name field empty: the computer's name is the title.
  await page.fill('#send-name', '');
  await drawn(page, 'send-title', 'studio-pc');
  await screenshot(page, 'send-stopped-error');
});

test('going live on the internet', async () => {
  const page = await open({ storage: { tab: 'send' } });
  await infoLoaded(page);
  const base = { title: 'USB Mixer', online_url: 'https://relay.example.invalid/abc123', radio_listeners: 0 };
  await page.reply('poll', poll(status({ ...base, online_state: 'connecting' }), null));
  await drawn(page, 'online-state', 'CONNECTING…');
  assert.equal(await text(page, 'online-url'), 'relay.example.invalid/abc123');
  assert.equal(await text(page, 'online-note'), 'Anyone with this link can listen, anywhere. No app needed. A second or two behind.');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'qr_svg'), null, 'qr');
  assert.deepEqual((await page.calls('qr_svg'))[0].args, { text: 'https://relay.example.invalid/abc123' });
  assert.equal(await shown(page, 'radio-card'), false);

  await page.reply('poll', poll(status({ ...base, online_state: 'live', online_listeners: 0 }), null));
  await drawn(page, 'online-state', 'LIVE ON THE INTERNET · 0 PEOPLE LISTENING');
  assert.equal(await text(page, 'ro-browsers'), '0');
  await page.reply('poll', poll(status({ ...base, online_state: 'live', online_listeners: 1, radio_listeners: 2 }), null));
  await drawn(page, 'online-state', 'LIVE ON THE INTERNET · 1 PERSON LISTENING');
  assert.equal(await text(page, 'ro-browsers'), '3');
  await screenshot(page, 'online-live');
  await page.reply('poll', poll(status({ ...base, online_state: 'retrying', online_problem: 'connection <refused>' }), null));
  await drawn(page, 'online-state', 'RECONNECTING…');
  assert.equal(await text(page, 'online-note'),
    "Can't reach the internet relay: connection <refused>. Listeners stay connected for a few seconds while it retries.");
  await page.reply('poll', poll(status({ ...base, online_state: 'retrying', online_problem: '' }), null));
  await drawn(page, 'online-note', 'Anyone with this link can listen, anywhere. No app needed. A second or two behind.');

  // Copy link: clipboard, "Copied", then back after 1.5 s.
  await page.click('#online-copy');
  await drawn(page, 'online-copy', 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://relay.example.invalid/abc123');
  await drawn(page, 'online-copy', 'Copy link');
  // A refused clipboard write says so.
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.click('#online-copy');
  await drawn(page, 'online-copy', "Couldn't copy: select the link instead");
  await drawn(page, 'online-copy', 'Copy link');
  assert.equal(await shown(page, 'st-onair'), true);

  // A failed QR request leaves the image empty; the address shows all the same.
  await page.reply('qr_svg', { err: 'too long' });
  await page.reply('poll', poll(status({ ...base, online_url: 'https://relay.example.invalid/other1', online_state: 'live' }), null));
  await drawn(page, 'online-url', 'relay.example.invalid/other1');
  assert.deepEqual(page.errors, []);
});

test('listen card states and readouts', async () => {
  const page = await open();
  await infoLoaded(page);
  const base = { title: 'Attic <b>PC</b>', addr: '10.0.0.7:47801', stream: '44.1 kHz · 2 ch · 16-bit' };
  await page.reply('poll', poll(null, status(base)));
  await until(page, () => !document.getElementById('listen-live').hidden, null, 'listen card');
  assert.equal(await text(page, 'listen-state'), 'CONNECTING TO');
  assert.equal(await shown(page, 'listen-help'), true);
  assert.equal(await shown(page, 'st-listening'), true);
  assert.equal(await text(page, 'listen-title'), 'Attic <b>PC</b>');
  assert.deepEqual(await Promise.all(['ro-delay', 'ro-dropped', 'ro-link'].map((id) => text(page, id))), ['—', '—', '—']);
  assert.equal(await page.evaluate(() => document.getElementById('listen-live').classList.contains('live')), false);

  await page.reply('poll', poll(null, status({ ...base, target_ms: 40, link: 'Ethernet' })));
  await drawn(page, 'listen-state', 'BUFFERING');
  assert.equal(await text(page, 'ro-delay'), '40 ms');
  assert.equal(await text(page, 'ro-link'), 'Ethernet');
  assert.equal(await page.getAttribute('#ro-link', 'title'), 'Ethernet');

  await page.reply('poll', poll(null, status({ ...base, target_ms: 42.5, playing: true, lost: 3, link: 'Ethernet',
    levels: [0.3, 0.2] })));
  await drawn(page, 'listen-state', 'LISTENING TO');
  assert.equal(await page.getAttribute('#listen-state', 'class'), 'eyebrow signal');
  assert.equal(await page.evaluate(() => document.getElementById('listen-live').classList.contains('live')), true);
  assert.equal(await text(page, 'ro-delay'), '43 ms');
  assert.equal(await text(page, 'ro-dropped'), '3');
  assert.equal(await page.evaluate(() => document.getElementById('listen-hint').textContent),
    'Playing through Headphones. In OBS, add Audio Output Capture and pick Headphones. '
    + 'In Zoom or a DAW, choose Monitor of Headphones as the microphone/input.');
  await screenshot(page, 'listening');

  // Missing numbers count as silence; null target counts as not buffering.
  await page.reply('poll', poll(null, status({ ...base, target_ms: null, lost: null, levels: [null, null], level: null })));
  await drawn(page, 'listen-state', 'CONNECTING TO');
  assert.equal(await text(page, 'ro-delay'), '—');

  await page.reply('poll', poll(null, status({ ...base, running: false, target_ms: 40, link: 'Wi-Fi',
    error: 'sender <gone>' })));
  await drawn(page, 'listen-state', 'STOPPED');
  assert.equal(await page.getAttribute('#listen-state', 'class'), 'eyebrow');
  assert.equal(await text(page, 'ro-delay'), '—');
  assert.equal(await text(page, 'ro-link'), 'Wi-Fi');
  assert.equal(await text(page, 'listen-error'), 'sender <gone>');
  assert.equal(await page.evaluate(() => document.querySelector('#listen-stop span:last-child').textContent), 'Close');
  assert.equal(await shown(page, 'st-listening'), false);
  assert.deepEqual(page.errors, []);
});

test('listen hints', async () => {
  const page = await open();
  await infoLoaded(page);
  const hint = (dev, platform) => page.evaluate(([d, p]) => {
    const saved = info;
    if (p === null) info = null; else info = { ...saved, platform: p };
    const h = listenHint(d);
    info = saved;
    return h;
  }, [dev, platform]);
  // Linux: every output, one named quorvine or CABLE Input too, has a monitor that other programs
  // record; OBS lists the output by its own name.
  for (const dev of ['<Speakers>', 'quorvine', 'CABLE Input (VB-Audio)']) {
    const e = dev.replace('<', '&lt;').replace('>', '&gt;');
    assert.equal(await hint(dev, 'linux'), `Playing through <b>${e}</b>. In OBS, add <b>Audio Output Capture</b> `
      + `and pick <b>${e}</b>. In Zoom or a DAW, choose <b>Monitor of ${e}</b> as the microphone/input.`);
  }
  assert.equal(await hint('', 'linux'), 'Playing through <b>the default output</b>. In OBS, add '
    + '<b>Audio Output Capture</b> and pick that output. In Zoom or a DAW, choose its monitor as the '
    + 'microphone/input: the input named <b>Monitor of</b> followed by the output\'s name.');
  assert.match(await hint('quorvine', 'windows'), /^This audio is now an input called <b>quorvine<\/b>/);
  assert.match(await hint('CABLE Input (VB-Audio)', 'windows'), /^This audio is now on <b>CABLE Output<\/b>/);
  assert.match(await hint('cable input x', null), /CABLE Output/);
  const win = await hint('<Speakers>', 'windows');
  assert.match(win, /^Playing through <b>&lt;Speakers&gt;<\/b>\. In OBS, add <b>Application Audio Capture<\/b> → /);
  assert.match(win, /<button class="link" data-url="https:\/\/[^"]+">VB-CABLE<\/button>, reopen quorvine/);
  assert.match(await hint('', 'windows'), /Playing through <b>your speakers<\/b>/);
  assert.equal(await hint('', null),
    'Playing through <b>the default output</b>. Pick <b>quorvine</b> below to use it as an input in OBS, Zoom or a DAW.');
});

test('sender list: primary action, listening and switching', async () => {
  const page = await open({ replies: { senders: { ok: SENDERS } } });
  await infoLoaded(page);
  await drawn(page, 'senders-count', '3 senders');
  let rows = await rowsOf(page);
  assert.deepEqual(rows.map((r) => [r.name, r.tag, r.button, r.cls]), [
    ['Studio PC', 'THIS COMPUTER', 'Listen', 'btn outline sm'],
    ['Attic', null, 'Listen', 'btn primary sm'],
    ['Kitchen', null, 'Listen', 'btn outline sm'],
  ]);
  assert.equal(rows[1].sub, '10.0.0.7 · 44.1 kHz · 2 ch · 16-bit');
  assert.equal(await shown(page, 'senders-empty'), false);
  await screenshot(page, 'listen-senders');

  await page.reply('start_listen', { ok: null });
  await page.click('#senders li:nth-child(2) button');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'start_listen'), null, 'start_listen');
  assert.deepEqual((await page.calls('start_listen'))[0].args, { addr: '10.0.0.7:47801', name: 'Attic', device: 'Headphones' });

  // Listening to Attic: it leaves the list, the others offer "Switch" in outline.
  await page.reply('poll', poll(null, status({ title: 'Attic', addr: '10.0.0.7:47801' })));
  await drawn(page, 'senders-label', 'ALSO ON THIS NETWORK');
  rows = await rowsOf(page);
  assert.deepEqual(rows.map((r) => [r.name, r.button, r.cls]), [
    ['Studio PC', 'Switch', 'btn outline sm'], ['Kitchen', 'Switch', 'btn outline sm']]);
  assert.equal(await text(page, 'senders-count'), '');
  assert.equal(await shown(page, 'senders-hint'), false);

  // A new output while listening restarts on it.
  await page.evaluate(() => { window.__fake.calls.length = 0; });
  await page.selectOption('#listen-output', 'Speakers');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'start_listen'), null, 'restart');
  assert.deepEqual((await page.calls('start_listen'))[0].args, { addr: '10.0.0.7:47801', name: 'Attic', device: 'Speakers' });

  // Stop: stop_listen, an awaited poll, the list drawn again.
  await page.evaluate(() => {
    window.__fake.replies.stop_listen = { ok: null };
    window.__fake.replies.poll = { ok: { send: null, listen: null } };
    document.getElementById('listen-stop').click();
  });
  await drawn(page, 'senders-label', 'ON THIS NETWORK');
  rows = await rowsOf(page);
  assert.deepEqual(rows.map((r) => [r.name, r.button, r.cls]), [
    ['Studio PC', 'Listen', 'btn outline sm'], ['Attic', 'Listen', 'btn primary sm'], ['Kitchen', 'Listen', 'btn outline sm']]);
  assert.equal(await shown(page, 'listen-live'), false);
  assert.equal(await shown(page, 'listen-help'), false);
  const order = (await page.calls()).map((c) => c.cmd);
  assert.ok(order.indexOf('poll', order.indexOf('stop_listen')) > 0);
});

test('sender list edge cases and escaping', async () => {
  const only = [{ ...SENDERS[0] }];
  const page = await open({ replies: { senders: { ok: only } } });
  await drawn(page, 'senders-count', '1 sender');
  const rows = await rowsOf(page);
  assert.equal(rows[0].cls, 'btn primary sm');

  const evil = { name: '<img src=x onerror="window.__owned=1">"\'&', addr: '10.0.0.5:1"><b>x</b>',
    ip: '<i>10.0.0.5</i>', format: '<u>fmt</u>', this_computer: false };
  await page.reply('senders', { ok: [evil] });
  await until(page, () => document.querySelector('#senders .name')?.textContent.startsWith('<img'), null, 'evil row');
  const got = (await rowsOf(page))[0];
  assert.equal(got.name, evil.name);
  assert.equal(got.sub, '<i>10.0.0.5</i> · <u>fmt</u>');
  assert.equal(got.listen, evil.addr);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#senders img, #senders b, #senders i, #senders u').length), 0);
  await page.reply('start_listen', { ok: null });
  await page.click('#senders button');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'start_listen'), null, 'start_listen');
  assert.deepEqual((await page.calls('start_listen'))[0].args, { addr: evil.addr, name: evil.name, device: 'Headphones' });

  // Device names holding markup are shown as text.
  await page.reply('info', { ok: { ...INFO, inputs: [{ name: '<b>Mic</b>', channels: 2 }], outputs: ['<i>Out</i>'] } });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(page, () => document.getElementById('send-device').options[0]?.value === '<b>Mic</b>', null, 'inputs');
  assert.equal(await page.evaluate(() => document.getElementById('listen-output').options[0].textContent), '<i>Out</i>');
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  // A failing senders call empties the list.
  await page.reply('senders', { err: 'x' });
  await until(page, () => !document.getElementById('senders-empty').hidden, null, 'empty list');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('senders')).display), 'none');
  assert.equal(await text(page, 'senders-count'), '0 senders');
});

test('activity list', async () => {
  const page = await open();
  await page.click('#log summary');
  await until(page, () => document.querySelectorAll('#events li').length === 1, null, 'events');
  assert.equal(await text(page, 'events'), 'Nothing yet.');

  const send = Array.from({ length: 60 }, (_, i) => `s${i}`);
  const listen = Array.from({ length: 60 }, (_, i) => `l${i}`);
  listen[59] = '! <b>lost</b> & "more"';
  await page.reply('poll', poll(status({ events: send }), status({ addr: '10.0.0.7:1', events: listen })));
  await until(page, () => document.querySelectorAll('#events li').length === 80, null, '80 lines');
  const lines = await page.evaluate(() => [...document.querySelectorAll('#events li')].map((li) => li.textContent));
  assert.equal(lines[0], 'send    s40');
  assert.equal(lines[19], 'send    s59');
  assert.equal(lines[20], 'listen  l0');
  assert.equal(lines[79], 'listen  ! <b>lost</b> & "more"');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#events b').length), 0);
  // At the end: new lines pull the view down.
  const atEnd = () => page.evaluate(() => {
    const e = document.getElementById('events');
    return e.scrollTop + e.clientHeight >= e.scrollHeight - 4;
  });
  assert.equal(await atEnd(), true);
  await page.reply('poll', poll(status({ events: [...send.slice(1), 's60'] }), status({ addr: '10.0.0.7:1', events: listen })));
  await until(page, () => document.querySelector('#events li').textContent === 'send    s41', null, 'new line');
  assert.equal(await atEnd(), true);
  await screenshot(page, 'activity');
  // Scrolled up: new lines leave the view where it is.
  await page.evaluate(() => { document.getElementById('events').scrollTop = 0; });
  await page.reply('poll', poll(status({ events: [...send.slice(2), 's60', 's61'] }), status({ addr: '10.0.0.7:1', events: listen })));
  await until(page, () => document.querySelector('#events li').textContent === 'send    s42', null, 'newer line');
  assert.equal(await page.evaluate(() => document.getElementById('events').scrollTop), 0);
  // The list is not rebuilt while nothing changed, so a selection in it survives.
  await page.evaluate(() => { window.__first = document.querySelector('#events li'); });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.querySelector('#events li') === window.__first), true);
});

test('page layout at the smallest window size', async () => {
  const page = await open({ replies: { senders: { ok: [{ ...SENDERS[1], name: 'A'.repeat(120) }] } } });
  await page.setViewportSize({ width: 420, height: 560 });
  await page.reply('poll', poll(null, status({ title: 'B'.repeat(120), addr: '10.0.0.7:47801', running: false,
    link: 'L'.repeat(200) })));
  await drawn(page, 'listen-state', 'STOPPED');
  await until(page, () => document.querySelector('#senders .name') !== null, null, 'row');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 420);
  assert.ok(await page.evaluate(() => { const d = document.getElementById('ro-link'); return d.scrollWidth > d.clientWidth; }));
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('ro-link')).textOverflow), 'ellipsis');
  // Hidden flex boxes stay hidden; the drag regions are exactly the marked elements.
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('radio-card')).display), 'none');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-quorvine-drag-region]')]
    .map((e) => e.className || e.tagName)), ['bar', 'brand', 'SPAN', 'status']);
  await page.setViewportSize({ width: 480, height: 780 });
});

// The tests below stop the page's own clock: only the test moves it.

test('the listen hint is drawn once, not at every poll', async () => {
  const page = await open({ clock: true, replies: { poll: poll(null, status({ title: 'Attic', addr: '10.0.0.7:47801' })) } });
  await infoLoaded(page);
  await tick(page, 100);
  await until(page, () => document.querySelector('#listen-hint b') !== null, null, 'hint');
  await page.evaluate(() => { window.__hintNode = document.querySelector('#listen-hint b'); });
  await tick(page, 500);
  assert.ok((await page.calls('poll')).length >= 6);
  assert.equal(await page.evaluate(() => document.querySelector('#listen-hint b') === window.__hintNode), true);
  // A new output does change it.
  await page.selectOption('#listen-output', 'Speakers');
  await tick(page, 100);
  assert.match(await text(page, 'listen-hint'), /Monitor of Speakers/);
});

test('the sender list is drawn again when listening starts and stops, between senders replies', async () => {
  const page = await open({ clock: true, replies: { senders: { ok: SENDERS } } });
  await infoLoaded(page);
  await drawn(page, 'senders-count', '3 senders');
  const sendersCalls = (await page.calls('senders')).length;
  await page.reply('poll', poll(null, status({ title: 'Attic', addr: '10.0.0.7:47801' })));
  await tick(page, 100);
  assert.equal(await text(page, 'senders-label'), 'ALSO ON THIS NETWORK');
  assert.deepEqual((await rowsOf(page)).map((r) => r.name), ['Studio PC', 'Kitchen']);
  await page.reply('poll', poll(null, null));
  await tick(page, 100);
  assert.equal(await text(page, 'senders-label'), 'ON THIS NETWORK');
  assert.deepEqual((await rowsOf(page)).map((r) => r.button), ['Listen', 'Listen', 'Listen']);
  assert.equal((await page.calls('senders')).length, sendersCalls, 'no senders reply in between');
});

test('Stop on the listen card: stop_listen, then an awaited poll, then the sender list', async () => {
  // A listen activity that ended by itself: its poll after the stop changes no running state, so
  // only the stop itself draws the list again.
  const ended = status({ title: 'Attic', addr: '10.0.0.7:47801', running: false });
  const page = await open({ clock: true, replies: { senders: { ok: SENDERS }, poll: poll(null, ended) } });
  await infoLoaded(page);
  await drawn(page, 'listen-state', 'STOPPED');
  await traceCalls(page, 'renderSenders');
  await page.reply('stop_listen', { ok: null });
  await page.reply('poll', { held: true });
  await page.evaluate(() => { window.__fake.calls.length = 0; });
  await page.click('#listen-stop');
  await until(page, () => window.__fake.calls.some((c) => c.cmd === 'poll'), null, 'poll after stop_listen');
  const order = async () => (await page.calls()).map((c) => c.cmd).filter((c) => c !== 'info' && c !== 'check_update');
  assert.deepEqual(await order(), ['stop_listen', 'poll'], 'nothing drawn before the poll has answered');
  await page.evaluate(() => window.__fake.release('poll', { ok: { send: null, listen: null } }));
  await until(page, () => window.__fake.calls.some((c) => c.cmd === '#renderSenders'), null, 'sender list drawn');
  assert.deepEqual(await order(), ['stop_listen', 'poll', '#renderSenders']);
  assert.equal(await shown(page, 'listen-live'), false);
});

test('Copy link reads its result for 1.5 s', async () => {
  const page = await open({ clock: true, storage: { tab: 'send' }, replies: {
    poll: poll(status({ title: 'USB Mixer', online_url: 'https://relay.example.invalid/abc123', online_state: 'live' }), null),
  } });
  await infoLoaded(page);
  await tick(page, 100);
  await drawn(page, 'online-url', 'relay.example.invalid/abc123');
  const cases = [
    [null, 'Copied'],
    [() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); }, "Couldn't copy: select the link instead"],
  ];
  for (const [prepare, result] of cases) {
    if (prepare) await page.evaluate(prepare);
    await page.click('#online-copy');
    await drawn(page, 'online-copy', result);
    await tick(page, 1499);
    assert.equal(await text(page, 'online-copy'), result);
    await tick(page, 1);
    assert.equal(await text(page, 'online-copy'), 'Copy link');
  }
});
