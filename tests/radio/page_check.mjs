// Opens the listening page in headless Chromium, presses Listen and waits until audio plays.
// Usage: node page_check.mjs <page url> <lowdelay|plain>
// Prints one JSON line: what the page showed.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, mode] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'];
let context;
const timer = setTimeout(() => { console.log(JSON.stringify({ error: 'timed out' })); process.exit(2); }, 150000);
try {
  context = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: flags });
  const page = context.pages()[0] || await context.newPage();
  if (mode === 'plain') {
    await page.addInitScript(() => { delete window.MediaSource; delete window.ManagedMediaSource; });
  }
  await page.addInitScript(() => {
    window.__events = [];
    document.addEventListener('DOMContentLoaded', () => {
      const a = document.getElementById('audio');
      for (const n of ['playing', 'waiting', 'stalled', 'error', 'ended', 'seeking', 'pause', 'play']) {
        a.addEventListener(n, () => window.__events.push(n + '@' + a.currentTime.toFixed(2)));
      }
    });
  });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('air').textContent === 'ON AIR', null, { timeout: 20000 });
  const before = {
    air: await page.textContent('#air'),
    airOn: await page.evaluate(() => document.getElementById('air').classList.contains('on')),
    format: await page.textContent('#format'),
    title: await page.title(),
    heading: await page.textContent('#name'),
    count: await page.textContent('#count'),
    pageUrl: await page.textContent('#page-url'),
    streamUrl: await page.textContent('#stream-url'),
    // The QR image's own width once it has loaded; 0 when it failed, -1 when it is still loading
    // after 10 s.
    qrWidth: await page.evaluate(async () => {
      const i = document.querySelector('.share img');
      if (!i.complete) {
        await new Promise((r) => {
          i.addEventListener('load', r);
          i.addEventListener('error', r);
          setTimeout(r, 10000);
        });
      }
      return i.complete ? i.naturalWidth : -1;
    }),
    fontsLoaded: await page.evaluate(async () => { await document.fonts.ready; return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family); }),
  };
  // The main column's top space follows the screen's width, not its height.
  const topSpace = async (width, height) => {
    await page.setViewportSize({ width, height });
    return page.evaluate(() => getComputedStyle(document.querySelector('main')).paddingTop);
  };
  before.topPortrait = await topSpace(400, 900);
  before.topShortWide = await topSpace(1000, 600);
  await page.setViewportSize({ width: 1280, height: 720 });
  const clicked = Date.now();
  await page.click('#play');
  // Playing: the "playing" event has come and the position then advances by itself.
  await page.waitForFunction(() => document.getElementById('state-text').textContent.startsWith('Playing'), null, { timeout: 30000 });
  const startMs = Date.now() - clicked;
  const t0 = await page.evaluate(() => document.getElementById('audio').currentTime);
  // A loaded machine may stall the browser's playback for a moment, and the page then rightly
  // says "Buffering…": wait (bounded) for the position to move on a second and for playing again,
  // then read what the page shows.
  await page.waitForFunction((t) => document.getElementById('audio').currentTime - t > 1.0, t0, { timeout: 20000 })
    .catch(() => {});
  const advanced = (await page.evaluate(() => document.getElementById('audio').currentTime)) - t0;
  await page.waitForFunction(() => document.getElementById('state-text').textContent.startsWith('Playing'), null, { timeout: 20000 })
    .catch(() => {});
  if (mode !== 'plain') {
    // The lag may grow while such a stall lasts, and the readout is up to half a second old: wait
    // (bounded) for the page to have jumped back near live while playing.
    await page.waitForFunction(() => document.getElementById('state-text').textContent.startsWith('Playing') &&
      parseFloat(document.getElementById('delay').textContent) < 3.0, null, { timeout: 15000, polling: 100 })
      .catch(() => {});
  }
  const playing = {
    state: await page.textContent('#state-text'),
    bars: await page.evaluate(() => document.getElementById('state').classList.contains('playing')),
    delay: await page.textContent('#delay'),
    button: await page.textContent('#play'),
    advanced,
    startMs,
    events: await page.evaluate(() => window.__events.join(' ')),
  };
  await page.click('#play');
  const stopped = { state: await page.textContent('#state-text'), button: await page.textContent('#play') };
  console.log(JSON.stringify({ before, playing, stopped }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.message || e) }));
} finally {
  clearTimeout(timer);
  if (context) await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}
