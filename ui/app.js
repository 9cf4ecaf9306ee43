// quorvine window script. The host injects `window.__QUORVINE__.invoke(command, args)` before this
// script runs; it returns a promise of the command's JSON reply, rejected with the error text. Nothing is
// pushed to the page: it polls.
'use strict';

// ---------------------------------------------------------------------------------------------------
// State and helpers

const invoke = (window.__QUORVINE__ && typeof window.__QUORVINE__.invoke === 'function')
  ? window.__QUORVINE__.invoke
  : function () { return Promise.reject('the window host is not available'); };

const $ = (id) => document.getElementById(id);

function load(key) {
  try {
    const v = window.localStorage.getItem(key);
    return v === undefined ? null : v;
  } catch (e) {
    return null;
  }
}

function save(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch (e) {
    // Storage refused (full or disabled): the choice is simply not remembered.
  }
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  return (value == null ? '' : String(value)).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function thisComputer() {
  return info && info.platform === 'windows' ? 'this PC' : 'this computer';
}

// A number from a reply; null or anything else counts as 0 (silence).
function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function nonEmpty(v) {
  return typeof v === 'string' && v !== '';
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Writes text only when it differs, so polling does not churn the page.
function setText(el, text) {
  if (typeof el === 'string') el = $(el);
  if (el.textContent !== text) el.textContent = text;
}

function setClass(el, className) {
  if (el.className !== className) el.className = className;
}

function lower(v) {
  return typeof v === 'string' ? v.toLowerCase() : '';
}

let info = null;
let tab = load('tab') === 'send' ? 'send' : 'listen';
let senders = [];
let lastPoll = { send: null, listen: null };
let nameFilled = false;
let devicesKey = '';
let wasListening = false;
// The activities the first poll of this page found (the page may have been loaded again while they
// ran): their devices and channels go into the pickers once those are built, and only then, so a
// poll answered after a later choice cannot undo it.
let firstPoll = null;
let firstPollSeen = false;

// ---------------------------------------------------------------------------------------------------
// Information refresh and pickers

function refreshInfo() {
  return invoke('info', {}).then((reply) => {
    if (!reply || typeof reply !== 'object') throw new Error('info answered no record');
    info = reply;
    applyInfo();
  }).catch((err) => {
    console.error('info failed:', errorText(err));
  });
}

// Shows the texts of one platform (none: hides them all); a set-up guide left without steps hides.
function applyPlatform(platform) {
  document.querySelectorAll('[data-os]').forEach((el) => {
    el.hidden = el.getAttribute('data-os') !== platform;
  });
  document.querySelectorAll('.guide').forEach((guide) => {
    guide.hidden = ![...guide.children].some((el) => !el.classList.contains('eyebrow') && !el.hidden);
  });
}

function applyInfo() {
  setText('version', 'quorvine ' + info.version);
  applyPlatform(info.platform);
  document.querySelectorAll('.this-computer').forEach((el) => setText(el, thisComputer()));
  if (!nameFilled) {
    nameFilled = true;
    const stored = load('sendName');
    $('send-name').value = stored ? stored : (typeof info.computer_name === 'string' ? info.computer_name : '');
  }
  renderDevices();
  adoptRunning();
}

function selectIfListed(select, value) {
  if (typeof value !== 'string' || ![...select.options].some((o) => o.value === value)) return false;
  select.value = value;
  return true;
}

// Shows in the pickers what the running activities use. Records without `device` (older hosts)
// leave the pickers to their defaults; null there means the default output, or the default input
// (or a test tone) for a send.
function adoptRunning() {
  if (!firstPoll || !info) return;
  const { send, listen } = firstPoll;
  firstPoll = null;
  if (listen && listen.device !== undefined) {
    selectIfListed($('listen-output'), listen.device === null ? info.default_output : listen.device);
  }
  if (send && send.device !== undefined) {
    if (selectIfListed($('send-device'), send.device)) renderChannels();
    selectIfListed($('send-channels'), send.channels);
  }
}

function infoInputs() {
  return info && Array.isArray(info.inputs) ? info.inputs.filter((i) => i && typeof i.name === 'string') : [];
}

function infoOutputs() {
  return info && Array.isArray(info.outputs) ? info.outputs.filter((o) => typeof o === 'string') : [];
}

function isCable(name) {
  return lower(name).startsWith('cable input');
}

// The input chosen when the picker has none yet.
function preferredInput(inputs) {
  const stored = load('sendDevice');
  if (stored !== null && inputs.some((i) => i.name === stored)) return stored;
  const pick = inputs.find((i) => lower(i.name) === 'quorvine')
    || inputs.find((i) => i.name === 'All sound on this computer')
    || inputs.find((i) => lower(i.name).includes('blackhole'))
    || inputs[0];
  return pick ? pick.name : null;
}

function preferredOutput(outputs) {
  if (outputs.includes(info.device_name)) return info.device_name;
  const cable = outputs.find(isCable);
  if (cable !== undefined) return cable;
  return typeof info.default_output === 'string' ? info.default_output : null;
}

function fillSelect(select, items, want) {
  select.replaceChildren(...items.map((it) => new Option(it.label, it.value)));
  if (want !== null && items.some((it) => it.value === want)) select.value = want;
}

function renderDevices() {
  // Rebuilding a drop-down closes it, so only rebuild when the lists really changed.
  const key = JSON.stringify([info.inputs, info.outputs, info.default_output]);
  if (key === devicesKey) return;
  devicesKey = key;

  const inputs = infoInputs();
  const input = $('send-device');
  const wantInput = input.value || preferredInput(inputs);
  fillSelect(input, inputs.map((i) => ({
    value: i.name,
    label: i.name === info.device_name ? i.name + ' (recommended)' : i.name,
  })), wantInput);
  renderChannels();

  const outputs = infoOutputs();
  const output = $('listen-output');
  const wantOutput = output.value || preferredOutput(outputs);
  fillSelect(output, outputs.map((o) => ({
    value: o,
    label: o === info.device_name || isCable(o) ? o + ' (for OBS, Zoom, DAWs)' : o,
  })), wantOutput);
}

// Mono, or adjacent pairs 1-2, 3-4, ... for the chosen input; an odd last channel is left out.
function channelOptions(n) {
  const items = [];
  if (n === 1) items.push({ value: '1', label: '1 (mono)' });
  for (let c = 1; c + 1 <= n; c += 2) items.push({ value: c + '-' + (c + 1), label: c + '\u2013' + (c + 1) });
  return items;
}

function renderChannels() {
  const name = $('send-device').value;
  const input = infoInputs().find((i) => i.name === name);
  const n = input ? num(input.channels) : 2;
  const select = $('send-channels');
  const items = channelOptions(n);
  fillSelect(select, items, select.value || null);
  $('send-channels-field').hidden = items.length <= 1;
}

// ---------------------------------------------------------------------------------------------------
// Mode, switches and actions

function showTab(t) {
  tab = t;
  save('tab', t);
  document.querySelectorAll('.mode').forEach((b) => {
    if (b.getAttribute('data-tab') === t) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
  $('tab-listen').hidden = t !== 'listen';
  $('tab-send').hidden = t !== 'send';
}

// Browser listening and going live are exclusive: at most one switch is on.
function initSwitches() {
  const radio = $('send-radio');
  const online = $('send-online');
  radio.checked = load('sendRadio') !== '0';
  online.checked = load('sendOnline') === '1';
  if (radio.checked && online.checked) radio.checked = false;
  radio.addEventListener('change', () => { if (radio.checked) online.checked = false; });
  online.addEventListener('change', () => { if (online.checked) radio.checked = false; });
}

function startSend(tone) {
  const nameField = $('send-name');
  const device = $('send-device').value;
  const channels = $('send-channels').value;
  const radio = $('send-radio').checked;
  const online = $('send-online').checked;
  save('sendName', nameField.value.trim());
  save('sendDevice', device);
  save('sendRadio', radio ? '1' : '0');
  save('sendOnline', online ? '1' : '0');
  const errorLine = $('send-start-error');
  errorLine.hidden = true;
  return invoke('start_send', {
    name: nameField.value,
    device: tone ? null : (device || null),
    channels: tone ? null : (channels || null),
    tone: tone,
    radio: radio,
    online: online && !radio,
  }).catch((err) => {
    errorLine.textContent = errorText(err);
    errorLine.hidden = false;
  }).then(() => doPoll());
}

function startListen(addr, name) {
  const device = $('listen-output').value;
  return invoke('start_listen', { addr: addr, name: name, device: device || null })
    .catch((err) => console.error('start_listen failed:', errorText(err)))
    .then(() => doPoll());
}

function outputChanged() {
  const l = lastPoll.listen;
  if (l && l.running && typeof l.addr === 'string' && l.addr !== '') startListen(l.addr, l.title);
}

function stopListen() {
  return invoke('stop_listen', {})
    .catch((err) => console.error('stop_listen failed:', errorText(err)))
    .then(() => doPoll())
    .then(() => renderSenders());
}

function stopSend() {
  return invoke('stop_send', {})
    .catch((err) => console.error('stop_send failed:', errorText(err)))
    .then(() => { doPoll(); });
}

// Any element with data-settings or data-url acts as a settings button or a link.
function onDocumentClick(e) {
  const target = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
  if (!target) return;
  const settings = target.closest('[data-settings]');
  if (settings) invoke('open_settings', { pane: settings.getAttribute('data-settings') }).catch(() => {});
  const link = target.closest('[data-url]');
  if (link) invoke('open_url', { url: link.getAttribute('data-url') }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------
// Polling

function doPoll() {
  return invoke('poll', {}).then((reply) => {
    applyPoll(reply);
  }, () => {
    // A failed poll leaves the view as drawn.
  }).catch((e) => console.error(e));
}

function applyPoll(reply) {
  const obj = (v) => (v && typeof v === 'object' ? v : null);
  lastPoll = { send: obj(reply && reply.send), listen: obj(reply && reply.listen) };
  if (!firstPollSeen) {
    firstPollSeen = true;
    firstPoll = lastPoll;
    adoptRunning();
  }
  const listening = !!(lastPoll.listen && lastPoll.listen.running);
  if (listening !== wasListening) {
    wasListening = listening;
    renderSenders();
  }
  renderListen(lastPoll.listen);
  renderSend(lastPoll.send);
  renderStatus();
  renderEvents();
}

function refreshSenders() {
  return invoke('senders', {}).then((reply) => {
    senders = Array.isArray(reply) ? reply.filter((s) => s && typeof s === 'object') : [];
  }, () => {
    senders = [];
  }).then(() => renderSenders()).catch((e) => console.error(e));
}

// ---------------------------------------------------------------------------------------------------
// Live view: cards, meters, senders, chips and activity

const SCALE = [-60, -40, -20, -12, -6, 0];
const VB_CABLE_URL = 'https://vb-audio.com/Cable/';
const meterState = {};
let radioShown = null;
let onlineShown = null;
let lastEvents = null;
let lastHint = null;
let lastSendersMarkup = null;

function renderListen(v) {
  $('listen-live').hidden = !v;
  $('listen-help').hidden = !v;
  if (!v) {
    renderMeters('listen-meters', null, false);
    return;
  }
  const running = !!v.running;
  const playing = !!v.playing;
  const target = num(v.target_ms);
  $('listen-live').classList.toggle('live', running && playing);
  setText('listen-title', typeof v.title === 'string' ? v.title : '');
  setText('listen-stream', typeof v.stream === 'string' ? v.stream : '');

  const state = $('listen-state');
  if (!running) {
    setText(state, 'STOPPED');
    setClass(state, 'eyebrow');
  } else if (playing) {
    setText(state, 'LISTENING TO');
    setClass(state, 'eyebrow signal');
  } else {
    setText(state, target > 0 ? 'BUFFERING' : 'CONNECTING TO');
    setClass(state, 'eyebrow');
  }

  renderMeters('listen-meters', v.levels, running);

  if (running && target > 0) {
    setText('ro-delay', Math.round(target) + ' ms');
    setText('ro-dropped', String(Math.round(num(v.lost))));
  } else {
    setText('ro-delay', '—');
    setText('ro-dropped', '—');
  }
  const link = $('ro-link');
  setText(link, nonEmpty(v.link) ? v.link : '—');
  if (nonEmpty(v.link)) {
    if (link.title !== v.link) link.title = v.link;
  } else if (link.hasAttribute('title')) {
    link.removeAttribute('title');
  }

  showError('listen-error', v.error);
  setText($('listen-stop').lastElementChild, running ? 'Stop' : 'Close');

  const hint = listenHint($('listen-output').value);
  if (hint !== lastHint) {
    lastHint = hint;
    $('listen-hint').innerHTML = hint;
  }
}

function showError(id, error) {
  const el = $(id);
  if (nonEmpty(error)) {
    setText(el, error);
    el.hidden = false;
  } else {
    el.hidden = true;
    setText(el, '');
  }
}

// Markup telling the user how to use what is playing in other programs.
function listenHint(dev) {
  // PulseAudio and PipeWire give every output (one named quorvine too) a monitor that other programs
  // record: OBS's Audio Output Capture lists the output by its own name, Zoom and DAWs list the
  // monitor as an input.
  if (info && info.platform === 'linux') {
    if (!dev) {
      return 'Playing through <b>the default output</b>. In OBS, add <b>Audio Output Capture</b> and pick that '
        + 'output. In Zoom or a DAW, choose its monitor as the microphone/input: the input named '
        + '<b>Monitor of</b> followed by the output\'s name.';
    }
    return 'Playing through <b>' + esc(dev) + '</b>. In OBS, add <b>Audio Output Capture</b> and pick <b>'
      + esc(dev) + '</b>. In Zoom or a DAW, choose <b>Monitor of ' + esc(dev) + '</b> as the microphone/input.';
  }
  if (info && dev === info.device_name) {
    return 'This audio is now an input called <b>quorvine</b>. In OBS, add <b>Audio Input Capture</b> and pick it. '
      + 'Same in Zoom, Teams or your DAW.';
  }
  if (isCable(dev)) {
    return 'This audio is now on <b>CABLE Output</b>. Pick that as the microphone/input in OBS, Zoom or your DAW.';
  }
  if (info && info.platform === 'windows') {
    return 'Playing through <b>' + esc(dev || 'your speakers') + '</b>. In OBS, add <b>Application Audio Capture</b> '
      + '\u2192 <b>[quorvine.exe]</b>. For Zoom, Teams or a DAW, install the free '
      + '<button class="link" data-url="' + esc(VB_CABLE_URL) + '">VB-CABLE</button>'
      + ', reopen quorvine and pick <b>CABLE Input</b> below.';
  }
  return 'Playing through <b>' + esc(dev || 'the default output') + '</b>. Pick <b>quorvine</b> below to use it '
    + 'as an input in OBS, Zoom or a DAW.';
}

function renderSend(v) {
  $('send-live').hidden = !v;
  const running = !!(v && v.running);
  $('send-start').disabled = running;
  $('send-tone').disabled = running;
  setText('send-start', running ? 'Sending…' : 'Start sending');
  if (!v) {
    renderMeters('send-meters', null, false);
    renderRadio(null);
    renderOnline(null);
    return;
  }
  const title = typeof v.title === 'string' ? v.title : '';
  const typed = $('send-name').value.trim();
  setText('send-title', typed || (info && typeof info.computer_name === 'string' ? info.computer_name : ''));
  setText('send-state', !running ? 'STOPPED' : title === 'Test tone' ? 'SENDING A TEST TONE AS' : 'SENDING AS');
  const channels = channelsText(v);
  const source = channels ? title + ' · ' + channels : title;
  setText('send-stream', nonEmpty(v.stream) ? v.stream + ' · from ' + source : source);

  renderMeters('send-meters', v.levels, running);

  if (running) {
    setText('ro-level', dbText(v.level));
    setText('ro-listeners', String(num(v.listeners)));
    const browsers = nonEmpty(v.radio_url) || nonEmpty(v.online_url);
    setText('ro-browsers', browsers ? String(num(v.radio_listeners) + num(v.online_listeners)) : '—');
  } else {
    setText('ro-level', '—');
    setText('ro-listeners', '—');
    setText('ro-browsers', '—');
  }

  renderRadio(running ? v.radio_url : null);
  renderOnline(running && nonEmpty(v.online_url) ? v : null);

  showError('send-error', v.error);
  setText($('send-stop').lastElementChild, running ? 'Stop' : 'Close');
}

// "channels 3–4" (or "channel 1") when the send's input offered a choice of channels; nothing when
// it had a single choice or the record does not say.
function channelsText(v) {
  if (!nonEmpty(v.channels) || !nonEmpty(v.device)) return '';
  const input = infoInputs().find((i) => i.name === v.device);
  if (input && channelOptions(num(input.channels)).length <= 1) return '';
  return (v.channels.includes('-') ? 'channels ' : 'channel ') + v.channels.replace('-', '\u2013');
}

function svgDataUrl(svg) {
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(String(svg));
}

// Fetches the QR code of a text once and shows it, unless the card moved on to another address.
function showQr(imgId, text, stillWanted) {
  invoke('qr_svg', { text: text }).then((svg) => {
    if (stillWanted()) $(imgId).src = svgDataUrl(svg);
  }, (err) => {
    console.error('qr_svg failed:', errorText(err));
  });
}

function renderRadio(url) {
  const show = nonEmpty(url);
  $('radio-card').hidden = !show;
  if (!show || url === radioShown) return;
  radioShown = url;
  const button = $('radio-url');
  button.textContent = url.replace(/^http:\/\//, '');
  button.setAttribute('data-url', url);
  showQr('radio-qr', url + '/', () => radioShown === url);
}

function renderOnline(v) {
  $('online-card').hidden = !v;
  if (!v) return;
  const n = num(v.online_listeners);
  const phrase = n === 1 ? '1 PERSON LISTENING' : n + ' PEOPLE LISTENING';
  let state = 'CONNECTING…';
  if (v.online_state === 'live') state = 'LIVE ON THE INTERNET · ' + phrase;
  else if (v.online_state === 'retrying') state = 'RECONNECTING…';
  setText('online-state', state);
  const note = v.online_state === 'retrying' && nonEmpty(v.online_problem)
    ? "Can't reach the internet relay: " + v.online_problem + '. Listeners stay connected for a few seconds while it retries.'
    : 'Anyone with this link can listen, anywhere. No app needed. A second or two behind.';
  setText('online-note', note);

  const url = v.online_url;
  if (url === onlineShown) return;
  onlineShown = url;
  const button = $('online-url');
  button.textContent = url.replace(/^https?:\/\//, '');
  button.setAttribute('data-url', url);
  showQr('online-qr', url, () => onlineShown === url);
}

function copyOnlineLink() {
  const url = $('online-url').getAttribute('data-url');
  if (!url) return;
  const button = $('online-copy');
  let write;
  try {
    write = navigator.clipboard.writeText(url);
  } catch (e) {
    write = Promise.reject(e);
  }
  write.then(() => {
    button.textContent = 'Copied';
  }, () => {
    button.textContent = "Couldn't copy: select the link instead";
  }).then(() => {
    setTimeout(() => { button.textContent = 'Copy link'; }, 1500);
  });
}

// Level (linear amplitude) to dB; silence is minus infinity.
function toDb(v) {
  return typeof v === 'number' && v > 0.000001 ? 20 * Math.log10(v) : -Infinity;
}

// Position 0..1 along the meter: the scale points sit at equal distances, linear in dB between them.
function dbToPos(db) {
  if (!(db > -60)) return 0;
  if (db >= 0) return 1;
  for (let i = 1; i < SCALE.length; i++) {
    if (db <= SCALE[i]) return (i - 1 + (db - SCALE[i - 1]) / (SCALE[i] - SCALE[i - 1])) / 5;
  }
  return 1;
}

function dbText(level) {
  if (!(typeof level === 'number' && level > 0.000001)) return 'silent';
  return (20 * Math.log10(level)).toFixed(1).replace('-', '\u2212') + ' dB';
}

function ensureMeters(boxId, count) {
  const bars = count >= 2 ? 2 : 1;
  const box = $(boxId);
  if (box.getAttribute('data-n') === String(bars)) return box;
  box.setAttribute('data-n', String(bars));
  const labels = bars === 2 ? ['L', 'R'] : ['M'];
  const scale = SCALE.map((db) => '<span>' + (db === 0 ? '0' : '\u2212' + Math.abs(db)) + '</span>').join('');
  box.innerHTML = labels.map((label, ch) => '<span>' + label + '</span><div class="meter" data-ch="' + ch + '">'
    + '<div class="fill"></div><div class="peak"></div></div>').join('')
    + '<span></span><div class="scale">' + scale + '</div>';
  return box;
}

// Instant rise, slow fall; the peak marker holds 1.5 s and then falls.
function renderMeters(boxId, levels, active) {
  const lv = Array.isArray(levels) && levels.length > 0 ? levels : [0, 0];
  const box = ensureMeters(boxId, lv.length);
  const now = performance.now();
  box.querySelectorAll('.meter').forEach((bar) => {
    const ch = Number(bar.getAttribute('data-ch'));
    const key = boxId + ch;
    const s = meterState[key] || (meterState[key] = { fill: 0, peak: 0, peakAt: 0 });
    const target = active ? dbToPos(toDb(lv[Math.min(ch, lv.length - 1)])) : 0;
    s.fill = target >= s.fill ? target : Math.max(target, s.fill - 0.035);
    if (target >= s.peak) {
      s.peak = target;
      s.peakAt = now;
    } else if (now - s.peakAt > 1500) {
      s.peak = Math.max(target, s.peak - 0.01);
    }
    const w = bar.clientWidth || 1;
    const fill = bar.firstElementChild;
    const peak = bar.lastElementChild;
    fill.style.width = Math.round(s.fill * w / 7) * 7 + 'px';
    peak.style.left = Math.min(w - 2, s.peak * w) + 'px';
    peak.style.visibility = active && s.peak > 0.01 ? 'visible' : 'hidden';
    peak.classList.toggle('over', s.peak >= 0.999);
  });
}

function renderStatus() {
  $('st-onair').hidden = !(lastPoll.send && lastPoll.send.running);
  $('st-listening').hidden = !(lastPoll.listen && lastPoll.listen.running);
}

function eventsOf(v) {
  return v && Array.isArray(v.events) ? v.events : [];
}

function renderEvents() {
  const lines = eventsOf(lastPoll.send).map((e) => 'send    ' + e)
    .concat(eventsOf(lastPoll.listen).map((e) => 'listen  ' + e))
    .slice(-80);
  const markup = lines.map((l) => '<li>' + esc(l) + '</li>').join('');
  if (markup === lastEvents) return;
  lastEvents = markup;
  const list = $('events');
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.innerHTML = markup || '<li>Nothing yet.</li>';
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function renderSenders() {
  const l = lastPoll.listen;
  const hearing = !!(l && l.running);
  const heard = hearing ? l.addr : null;
  const rows = senders.filter((e) => !(hearing && e.addr === heard));
  const primary = hearing ? null : (rows.find((r) => !r.this_computer) || rows[0] || null);
  const markup = rows.map((r) => senderRow(r, '<button class="' + (r === primary ? 'btn primary sm' : 'btn outline sm')
    + '" data-listen="' + esc(r.addr) + '" data-name="' + esc(r.name) + '">' + (hearing ? 'Switch' : 'Listen')
    + '</button>')).join('');
  // Rebuilding rows under the pointer can swallow a click; only replace them when they changed.
  if (markup !== lastSendersMarkup) {
    lastSendersMarkup = markup;
    $('senders').innerHTML = markup;
  }
  setText('senders-label', hearing ? 'ALSO ON THIS NETWORK' : 'ON THIS NETWORK');
  setText('senders-count', hearing ? '' : senders.length === 1 ? '1 sender' : senders.length + ' senders');
  $('senders-empty').hidden = !(rows.length === 0 && !hearing);
  $('senders-hint').hidden = hearing;
}

function senderRow(entry, button) {
  const tag = entry.this_computer ? '<span class="tag">' + esc(thisComputer().toUpperCase()) + '</span>' : '';
  return '<li class="sender"><span class="dot" aria-hidden="true"></span><div class="who">'
    + '<div class="name-line"><span class="name">' + esc(entry.name) + '</span>' + tag + '</div>'
    + '<div class="sub">' + esc(entry.ip) + ' · ' + esc(entry.format) + '</div></div>' + button + '</li>';
}

// ---------------------------------------------------------------------------------------------------
// Update offer and release notes

let update = null;

function checkUpdate() {
  return invoke('check_update', {}).then((reply) => {
    applyManifest(reply);
  }, (err) => {
    console.error('update check failed:', errorText(err));
  }).catch((e) => console.error(e));
}

function applyManifest(reply) {
  if (reply === null || reply === undefined || reply === '' || !info) return;
  let m;
  try {
    m = typeof reply === 'string' ? JSON.parse(reply) : reply;
  } catch (e) {
    return;
  }
  if (m === null) return;
  if (typeof m !== 'object') m = {};
  const running = info.version;
  const version = typeof m.version === 'string' && m.version !== '' ? m.version : null;
  const downloads = m.downloads && typeof m.downloads === 'object' ? m.downloads : null;
  const entry = downloads && Object.prototype.hasOwnProperty.call(downloads, info.platform)
    ? downloads[info.platform] : null;
  const url = entry && typeof entry === 'object' && nonEmpty(entry.url) ? entry.url : null;

  if (version && url && isNewer(version, running) && load('skipUpdate') !== version) {
    update = { version: version, url: url };
    $('update-version').textContent = version;
    $('update-date').textContent = nonEmpty(m.date) ? 'RELEASED ' + m.date : '';
    $('update-notes').innerHTML = renderNotes(m.notes);
    $('update').hidden = false;
  } else {
    $('update').hidden = true;
  }

  const seen = load('seenNotes');
  if (version !== null && version === running && seen !== null && seen !== running) {
    $('whatsnew-version').textContent = version;
    $('whatsnew-notes').innerHTML = renderNotes(m.notes);
    $('whatsnew').hidden = false;
  }
  // A first installation announces nothing.
  if (seen === null) save('seenNotes', running);
}

// Compares major, minor and patch; anything after the third number is ignored.
function isNewer(a, b) {
  const parts = (v) => String(v).split(/[.+-]/).map((p) => {
    const n = parseInt(p, 10);
    return Number.isNaN(n) ? 0 : n;
  });
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < 3; i++) {
    const x = pa[i] || 0;
    const y = pb[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

function inlineNotes(text) {
  return esc(text).replace(/\*\*(.+?)\*\*/g, '<b>$1</b>').replace(/`(.+?)`/g, '<code>$1</code>');
}

// Release notes: "- " or "* " bullets, "## " to "#### " small headings, "# " titles dropped,
// **bold** and `code` inline; everything else a paragraph. Markup in the notes stays text.
function renderNotes(notes) {
  const text = notes === null || notes === undefined ? '' : String(notes);
  let html = '';
  let inList = false;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line.startsWith('- ') || line.startsWith('* ')) {
      if (!inList) {
        html += '<ul>';
        inList = true;
      }
      html += '<li>' + inlineNotes(line.slice(2)) + '</li>';
      continue;
    }
    if (inList) {
      html += '</ul>';
      inList = false;
    }
    if (line === '' || line.startsWith('# ')) continue;
    const heading = /^#{2,4} /.exec(line);
    if (heading) html += '<h4>' + inlineNotes(line.slice(heading[0].length)) + '</h4>';
    else html += '<p>' + inlineNotes(line) + '</p>';
  }
  if (inList) html += '</ul>';
  return html;
}

function downloadUpdate() {
  if (update) invoke('open_url', { url: update.url }).catch(() => {});
}

function laterUpdate() {
  if (update) save('skipUpdate', update.version);
  $('update').hidden = true;
}

function notesSeen() {
  if (info) save('seenNotes', info.version);
  $('whatsnew').hidden = true;
}

// ---------------------------------------------------------------------------------------------------
// Start-up

function start() {
  applyPlatform(null);

  document.querySelectorAll('.mode').forEach((b) => {
    b.addEventListener('click', () => showTab(b.getAttribute('data-tab')));
  });
  $('senders').addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button[data-listen]') : null;
    if (button) startListen(button.getAttribute('data-listen'), button.getAttribute('data-name'));
  });
  $('listen-stop').addEventListener('click', stopListen);
  $('listen-output').addEventListener('change', outputChanged);
  $('send-device').addEventListener('change', renderChannels);
  $('send-start').addEventListener('click', () => startSend(false));
  $('send-tone').addEventListener('click', () => startSend(true));
  $('send-stop').addEventListener('click', stopSend);
  $('update-download').addEventListener('click', downloadUpdate);
  $('update-later').addEventListener('click', laterUpdate);
  $('whatsnew-ok').addEventListener('click', notesSeen);
  $('online-copy').addEventListener('click', copyOnlineLink);
  document.addEventListener('click', onDocumentClick);
  window.addEventListener('focus', refreshInfo);
  // Opening the activity list shows its newest lines.
  $('log').addEventListener('toggle', () => {
    if ($('log').open) $('events').scrollTop = $('events').scrollHeight;
  });

  initSwitches();
  showTab(tab);

  refreshInfo().then(checkUpdate);
  refreshSenders();
  doPoll();

  setInterval(doPoll, 100);
  setInterval(refreshSenders, 1000);
  setInterval(refreshInfo, 5000);
  setInterval(checkUpdate, 21600000);
}

start();
