// The page end to end: two windows in headless Chromium, each talking through the test-only bridge to
// the real command layer and engine of one computer in the lab (network namespaces and a private
// PulseAudio server). Needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launchBrowser, until, text, shown, screenshot } from './harness.mjs';

const BRIDGE = process.env.QV_UI_BRIDGE;
const LONG = 20000;

let bridge;
let hello;
let browser;
let tmp;
let manifestFile;
const windows = {};

// The window's invoke call carried over HTTP to the bridge.
function bridgeHost() {
  const invoke = (cmd, args) => fetch('/invoke/' + encodeURIComponent(cmd), {
    method: 'POST', body: JSON.stringify(args === undefined ? {} : args),
  }).then((r) => r.json()).then((a) => (a.ok ? a.value : Promise.reject(a.value)));
  window.__QUORVINE__ = Object.freeze({ invoke });
}

async function openWindow(name) {
  const context = await browser.newContext({ viewport: { width: 480, height: 780 } });
  await context.addInitScript(bridgeHost);
  const page = await context.newPage();
  page.setDefaultTimeout(LONG);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(hello[name].url);
  windows[name] = page;
  return page;
}

const call = async (name, cmd, args = {}) => {
  const r = await fetch(hello[name].url.replace('/index.html', `/invoke/${cmd}`), {
    method: 'POST', body: JSON.stringify(args),
  });
  return r.json();
};
const drawn = (page, id, want) => until(page, ([i, w]) => document.getElementById(i).textContent === w,
  [id, want], `${id} = ${want}`, LONG);
const visible = (page, id) => until(page, (i) => !document.getElementById(i).closest('[hidden]'), id, `${id} shown`, LONG);
const hiddenNow = (page, id) => until(page, (i) => !!document.getElementById(i).closest('[hidden]'), id, `${id} hidden`, LONG);
const writeManifest = (m) => fs.writeFileSync(manifestFile, typeof m === 'string' ? m : JSON.stringify(m));

before(async () => {
  assert.ok(BRIDGE, 'QV_UI_BRIDGE names the bridge program');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-e2e-'));
  manifestFile = path.join(tmp, 'latest.json');
  writeManifest({});
  // A file where the application-data folder should be: going live cannot keep its station file.
  const appdata = path.join(tmp, 'appdata-is-a-file');
  fs.writeFileSync(appdata, '');
  bridge = spawn(BRIDGE, ['--manifest', manifestFile], {
    env: { ...process.env, COMPUTERNAME: 'lab-studio', APPDATA: appdata, QUORVINE_RELAY_URL: 'http://127.0.0.1:9' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: bridge.stdout });
  hello = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the bridge did not start')), 60000);
    lines.once('line', (l) => { clearTimeout(timer); resolve(JSON.parse(l)); });
    bridge.once('exit', (code) => reject(new Error(`the bridge ended with ${code}`)));
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (bridge && bridge.exitCode === null) {
    const ended = new Promise((r) => bridge.once('exit', r));
    bridge.stdin.end();
    const timer = setTimeout(() => bridge.kill('SIGKILL'), 20000);
    await ended;
    clearTimeout(timer);
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('first start with empty storage', async () => {
  const page = await openWindow('a');
  await until(page, () => document.getElementById('send-device').options.length > 0
    && document.getElementById('listen-output').options.length > 0, null, 'device pickers', LONG);
  assert.equal(await text(page, 'version'), 'quorvine 0.4.0');
  assert.equal(await shown(page, 'tab-listen'), true);
  assert.equal(await page.isChecked('#send-radio'), true);
  assert.equal(await page.isChecked('#send-online'), false);
  assert.equal(await page.inputValue('#send-name'), 'lab-studio');
  const info = (await call('a', 'info')).value;
  const inputs = await page.evaluate(() => [...document.getElementById('send-device').options].map((o) => o.value));
  assert.deepEqual(inputs, info.inputs.map((i) => i.name));
  assert.ok(inputs.includes('All sound on this computer'));
  assert.equal(await page.inputValue('#send-device'), 'All sound on this computer');
  assert.equal(await page.inputValue('#listen-output'), info.default_output);
  assert.equal(await shown(page, 'senders-empty'), true);
  // The first check that gets a manifest remembers the running version.
  await until(page, () => localStorage.getItem('seenNotes') === '0.4.0', null, 'seenNotes', LONG);
  assert.equal(await shown(page, 'update'), false);
  await screenshot(page, 'e2e-first-start');
  assert.deepEqual(page.errors, []);
});

test('test tone: on air, meters, level, browser card and activity', async () => {
  const page = windows.a;
  await page.click('.mode[data-tab="send"]');
  // A six-channel input offers three pairs.
  await page.selectOption('#send-device', 'USB Mixer');
  assert.deepEqual(await page.evaluate(() => [...document.getElementById('send-channels').options].map((o) => o.value)),
    ['1-2', '3-4', '5-6']);
  await page.click('#send-tone');
  await visible(page, 'st-onair');
  await drawn(page, 'send-state', 'SENDING A TEST TONE AS');
  assert.equal(await text(page, 'send-title'), 'lab-studio');
  await until(page, () => / · from Test tone$/.test(document.getElementById('send-stream').textContent), null,
    'stream line', LONG);
  await until(page, () => / dB$/.test(document.getElementById('ro-level').textContent), null, 'level', LONG);
  await until(page, () => parseFloat(document.querySelector('#send-meters .fill').style.width) > 0, null, 'meter', LONG);
  await until(page, () => [...document.querySelectorAll('#events li')].some((li) => li.textContent.startsWith('send    ')),
    null, 'activity lines', LONG);
  assert.equal(await page.isDisabled('#send-start'), true);
  // Browser listening: the address on this computer's lab network and its QR code.
  await visible(page, 'radio-card');
  assert.match(await text(page, 'radio-url'), new RegExp(`^${hello.a.addr.replaceAll('.', '\\.')}:80\\d\\d$`));
  await until(page, () => document.getElementById('radio-qr').src.startsWith('data:image/svg+xml'), null, 'QR', LONG);
  assert.equal(await page.evaluate(() => localStorage.getItem('sendDevice')), 'USB Mixer');
  await page.click('#log summary');
  await screenshot(page, 'e2e-sending');
  await page.click('#log summary');
});

test('a second computer lists the sender and listens to it', async () => {
  const page = await openWindow('b');
  await until(page, () => [...document.querySelectorAll('#senders .name')].some((n) => n.textContent === 'lab-studio'),
    null, 'sender row', LONG);
  const row = await page.evaluate(() => {
    const li = document.querySelector('#senders .sender');
    return { sub: li.querySelector('.sub').textContent, tag: li.querySelector('.tag'), cls: li.querySelector('button').className };
  });
  assert.ok(row.sub.startsWith(`${hello.a.addr} · `), row.sub);
  assert.equal(row.tag, null);
  assert.equal(row.cls, 'btn primary sm');
  await page.click('#senders button[data-listen]');
  await visible(page, 'st-listening');
  await drawn(page, 'listen-state', 'LISTENING TO');
  assert.equal(await text(page, 'listen-title'), 'lab-studio');
  await until(page, () => /^\d+ ms$/.test(document.getElementById('ro-delay').textContent), null, 'delay', LONG);
  await until(page, () => document.getElementById('ro-link').textContent !== '—', null, 'link', LONG);
  await until(page, () => parseFloat(document.querySelector('#listen-meters .fill').style.width) > 0, null, 'meter', LONG);
  assert.equal(await text(page, 'senders-label'), 'ALSO ON THIS NETWORK');
  await until(page, () => document.getElementById('listen-live').classList.contains('live'), null, 'live', LONG);
  await screenshot(page, 'e2e-listening');

  // The sender counts its receiver.
  await drawn(windows.a, 'ro-listeners', '1');
  assert.deepEqual(page.errors, []);
});

test('stopping both', async () => {
  const b = windows.b;
  await b.click('#listen-stop');
  await hiddenNow(b, 'listen-live');
  await hiddenNow(b, 'st-listening');
  await drawn(b, 'senders-label', 'ON THIS NETWORK');
  await until(b, () => document.querySelector('#senders button')?.textContent === 'Listen', null, 'Listen button', LONG);

  const a = windows.a;
  await a.click('#send-stop');
  await hiddenNow(a, 'send-live');
  await hiddenNow(a, 'st-onair');
  await hiddenNow(a, 'radio-card');
  assert.equal(await a.isDisabled('#send-start'), false);
  // The sender is gone from the other computer's list after its announces stop.
  await until(b, () => !document.getElementById('senders-empty').hidden, null, 'empty list', LONG);
});

test('a run that fails stays up with its error until Close', async () => {
  const a = windows.a;
  await a.evaluate(() => {
    const s = document.getElementById('send-device');
    s.add(new Option('No Such Device', 'No Such Device'));
    s.value = 'No Such Device';
  });
  await a.click('#send-start');
  await drawn(a, 'send-state', 'STOPPED');
  await visible(a, 'send-error');
  assert.ok((await text(a, 'send-error')).length > 0);
  assert.equal(await a.evaluate(() => document.querySelector('#send-stop span:last-child').textContent), 'Close');
  assert.equal(await shown(a, 'st-onair'), false);
  await screenshot(a, 'e2e-send-failed');
  await a.click('#send-stop');
  await hiddenNow(a, 'send-live');
});

test('a start that fails shows its error line', async () => {
  const a = windows.a;
  await a.check('#send-online');
  await a.click('#send-tone');
  await visible(a, 'send-start-error');
  assert.match(await text(a, 'send-start-error'), /^Couldn't set up going live: /);
  assert.equal(await a.evaluate(() => localStorage.getItem('sendOnline')), '1');
  await screenshot(a, 'e2e-start-error');
  await a.check('#send-radio');
});

test('update offer, Later, and what\'s new', async () => {
  const a = windows.a;
  writeManifest({
    version: '0.5.0', date: '2026-12-01', notes: '## Fixes\n- Steadier **playback**\n- <script>not run</script>',
    downloads: { linux: { url: 'https://example.invalid/quorvine-0.5.0.tar.gz' } },
  });
  await a.reload();
  await visible(a, 'update');
  assert.equal(await text(a, 'update-version'), '0.5.0');
  assert.equal(await text(a, 'update-date'), 'RELEASED 2026-12-01');
  assert.equal(await a.evaluate(() => document.querySelector('#update-notes b').textContent), 'playback');
  assert.equal(await a.evaluate(() => document.querySelectorAll('#update-notes script').length), 0);
  await screenshot(a, 'e2e-update');
  await a.click('#update-later');
  assert.equal(await shown(a, 'update'), false);
  assert.equal(await a.evaluate(() => localStorage.getItem('skipUpdate')), '0.5.0');
  await a.reload();
  await until(a, () => document.getElementById('version').textContent !== '', null, 'info', LONG);
  await a.waitForTimeout(1000);
  assert.equal(await shown(a, 'update'), false);

  // After an update to the running version, its notes show once.
  writeManifest({ version: '0.4.0', notes: '- First **release** notes', downloads: {} });
  await a.evaluate(() => localStorage.setItem('seenNotes', '0.3.0'));
  await a.reload();
  await visible(a, 'whatsnew');
  assert.equal(await text(a, 'whatsnew-version'), '0.4.0');
  await screenshot(a, 'e2e-whats-new');
  await a.click('#whatsnew-ok');
  assert.equal(await a.evaluate(() => localStorage.getItem('seenNotes')), '0.4.0');
  assert.deepEqual(a.errors, []);
});
