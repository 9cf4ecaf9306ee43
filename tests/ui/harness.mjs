// Shared pieces of the window-page tests: a loopback server for the page's files, headless Chromium,
// and a scripted stand-in for the host's invoke call.
import { before, after } from 'node:test';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

export const sourceDir = process.env.QV_SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = process.env.QV_BUILD_DIR || path.join(sourceDir, 'build');
export const shotDir = path.join(buildDir, 'test-results', 'ui');

const require = createRequire(path.join(sourceDir, 'package.json'));
const { chromium } = require('playwright-core');

const npm = path.join(sourceDir, 'node_modules');
// The page's files by path, as the window serves them.
export const assetFiles = {
  '/index.html': path.join(sourceDir, 'ui', 'index.html'),
  '/style.css': path.join(sourceDir, 'ui', 'style.css'),
  '/app.js': path.join(sourceDir, 'ui', 'app.js'),
  '/fonts/Archivo-latin.woff2': path.join(npm, '@fontsource-variable/archivo/files/archivo-latin-wdth-normal.woff2'),
  '/fonts/IBMPlexMono-400-latin.woff2': path.join(npm, '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2'),
  '/fonts/IBMPlexMono-500-latin.woff2': path.join(npm, '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2'),
};
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript', '.woff2': 'font/woff2' };

// Serves the page's files on 127.0.0.1, plus the scripted host's set-up for the next page load at
// /__fake (read once per load by the page's stand-in host). Resolves to { url, setup, close }.
export function servePage() {
  let next = { replies: {}, storage: null };
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    if (p === '/__fake') {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' })
        .end(JSON.stringify(next));
      next = { ...next, storage: null };  // storage is laid down once, by the first load only
      return;
    }
    const file = assetFiles[p === '/' ? '/index.html' : p];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(file, (err, body) => {
      if (err) res.writeHead(500).end();
      else res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/index.html`,
        setup: (v) => { next = v; },
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

export const INFO = {
  version: '0.4.0',
  platform: 'linux',
  install_kind: 'package',
  computer_name: 'studio-pc',
  device_ready: false,
  driver_installed: false,
  driver_outdated: false,
  driver_bundled: false,
  device_name: 'quorvine',
  inputs: [
    { name: 'USB Mixer', channels: 8 },
    { name: 'All sound on this computer', channels: 2 },
    { name: 'Headset Mic', channels: 1 },
  ],
  outputs: ['Speakers', 'Headphones'],
  default_output: 'Headphones',
  mic: 'allowed',
};

// One activity as poll reports it; `over` replaces any keys.
export function status(over = {}) {
  return {
    title: 'Test tone', addr: null, running: true, error: null, line: '', level: 0, levels: [],
    stream: null, radio_url: null, radio_listeners: 0, online_url: null, online_state: null,
    online_problem: null, online_listeners: 0, link: null, listeners: 0, playing: false,
    buffer_ms: 0, target_ms: 0, lost: 0, underruns: 0, events: [], ...over,
  };
}

// The host's invoke call, scripted by the test: window.__fake.replies[cmd] is { ok: value },
// { err: text }, { hang: true } or { held: true } (answered later by window.__fake.release(cmd,
// reply)); a command without an entry replies null. Every call is recorded.
// With `clock: true` in the set-up the page's timers run only when the test moves the page's clock:
// window.__clock.tick(ms) fires every due timeout and interval, in time order.
function fakeHost() {
  if (location.pathname === '/__fake' || location.protocol === 'about:') return;
  const xhr = new XMLHttpRequest();
  xhr.open('GET', '/__fake', false);
  xhr.send();
  const setup = JSON.parse(xhr.responseText);
  if (setup.storage) {
    localStorage.clear();
    for (const [k, v] of Object.entries(setup.storage)) localStorage.setItem(k, v);
  }
  if (setup.clock) {
    let now = 0;
    let seq = 0;
    const timers = new Map();
    const add = (fn, ms, args, repeat) => {
      const delay = Math.max(0, Number(ms) || 0);
      timers.set(++seq, { fn, args, at: now + delay, every: repeat ? Math.max(1, delay) : 0 });
      return seq;
    };
    window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
    window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
    window.clearTimeout = (id) => { timers.delete(id); };
    window.clearInterval = (id) => { timers.delete(id); };
    window.__clock = {
      now: () => now,
      tick(ms) {
        const end = now + ms;
        for (;;) {
          let due = null;
          for (const [id, t] of timers) {
            if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
          }
          if (!due) break;
          const [id, t] = due;
          now = t.at;
          if (t.every) t.at += t.every; else timers.delete(id);
          t.fn(...t.args);
        }
        now = end;
      },
    };
  }
  const fake = { replies: setup.replies, calls: [], held: [] };
  window.__fake = fake;
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  fake.release = (cmd, r) => {
    const i = fake.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) return false;
    const [h] = fake.held.splice(i, 1);
    if ('err' in r) h.reject(r.err); else h.resolve(copy(r.ok));
    return true;
  };
  const invoke = (cmd, args) => {
    fake.calls.push({ cmd, args: copy(args), at: performance.now() });
    const r = fake.replies[cmd];
    if (!r) return Promise.resolve(null);
    if (r.hang) return new Promise(() => {});
    if (r.held) return new Promise((resolve, reject) => fake.held.push({ cmd, resolve, reject }));
    if ('err' in r) return Promise.reject(r.err);
    return Promise.resolve(copy(r.ok));
  };
  window.__QUORVINE__ = { invoke };
}

export const DEFAULT_REPLIES = {
  info: { ok: INFO },
  poll: { ok: { send: null, listen: null } },
  senders: { ok: [] },
  check_update: { ok: null },
  qr_svg: { ok: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>' },
};

// One browser page reused by a test file: each open() loads the page afresh with new replies and
// storage (empty unless given), which is much quicker than a new browser context per case.
export async function openSession(browser, server) {
  const origin = new URL(server.url).origin;
  const context = await browser.newContext({ viewport: { width: 480, height: 780 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await context.addInitScript(fakeHost);
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.reply = (cmd, r) => page.evaluate(([c, v]) => { window.__fake.replies[c] = v; }, [cmd, r]);
  page.calls = (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  page.storage = () => page.evaluate(() => ({ ...localStorage }));
  return {
    page,
    async open({ replies = {}, storage = {}, clock = false } = {}) {
      server.setup({ replies: { ...DEFAULT_REPLIES, ...replies }, storage, clock });
      page.errors = [];
      // Loading the page is not what is judged: a busy machine may take longer than one wait.
      await page.goto(server.url, { timeout: 30000 });
      return page;
    },
    close: () => context.close(),
  };
}

// A page server, a browser and one session for the tests of one file: started before them and
// closed after. Returns open(opts) of that session.
export function fileSession() {
  let server;
  let browser;
  let session;
  before(async () => {
    server = await servePage();
    browser = await launchBrowser();
    session = await openSession(browser, server);
  });
  after(async () => {
    await session?.close();
    await browser?.close();
    await server?.close();
  });
  return (opts) => session.open(opts);
}

// Waits until fn(arg) is truthy in the page; fails with `what` after the time limit. Polled from
// here, not by a timer in the page: pages opened with `clock: true` have a clock that only the test
// moves, and a timer there would never fire again after the first look.
export async function until(page, fn, arg, what = 'condition', timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Moves the page's own clock (pages opened with `clock: true`) and lets the replies of what the
// timers invoked arrive.
export async function tick(page, ms) {
  await page.evaluate((m) => window.__clock.tick(m), ms);
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

// The page's script function `name` also records each of its calls among the invoke calls, as
// "#name", so a test can see what the script drew and in which order.
export const traceCalls = (page, name) => page.evaluate((n) => {
  const original = window[n];
  window[n] = function (...args) {
    window.__fake.calls.push({ cmd: '#' + n, args: [], at: performance.now() });
    return original.apply(this, args);
  };
}, name);

// Waits until the page shows the program's version (its information has loaded).
export const infoLoaded = (page) => until(page, () => document.getElementById('version').textContent !== '', null, 'info');

export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const shown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !el.closest('[hidden]') && getComputedStyle(el).display !== 'none';
}, id);

export async function screenshot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `${name}.png`) });
}
