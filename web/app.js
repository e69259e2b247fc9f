// The page: opens songs, plays them in the AudioWorklet at the chip's rate,
// shows the status line, pattern view and meters at the position being
// heard, answers velda's keys, and saves through the Worker.
import { CHIP_RATE } from './velda-wasm.js';

const RATE = CHIP_RATE;           // 3579545 / 72 Hz; the browser resamples to the device
const MAX_INFLATED = 256 << 20;   // the largest VGZ contents accepted, as velda-render
const NOTES = ['C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-', 'C-'];
const DRUMS = ['BD', 'SD', 'TT', 'CY', 'HH'];

const $ = (id) => document.getElementById(id);
const state = {
  wasm: null,       // velda.wasm's bytes
  ctx: null,
  node: null,
  song: null,       // { name, bytes, info, patterns }
  opening: 0,
  snapshots: [],    // the worklet's position reports, oldest first
  heard: null,      // the report being heard
  stopped: true,
  paused: false,
  pendingOpen: new Map(),
  // The browser tests' recordings of the worklet's output.
  captureOnOpen: 0,
  captures: [],
};

// ------------------------------------------------------------ loading

async function wasmBytes() {
  if (!state.wasm) {
    const response = await fetch('velda.wasm');
    if (!response.ok) throw new Error(`velda.wasm: ${response.status} ${response.statusText}`);
    state.wasm = await response.arrayBuffer();
  }
  return state.wasm;
}

async function audio() {
  if (state.ctx) return state.ctx;
  const ctx = new AudioContext({ sampleRate: RATE, latencyHint: 'playback' });
  await ctx.audioWorklet.addModule('player-worklet.js');
  const node = new AudioWorkletNode(ctx, 'velda-player', { numberOfInputs: 0, outputChannelCount: [1] });
  node.connect(ctx.destination);
  node.port.onmessage = (e) => fromWorklet(e.data);
  state.ctx = ctx;
  state.node = node;
  return ctx;
}

// gzip (VGZ) is inflated here: the WebAssembly build carries no zlib. As in
// velda-render, only a stream whose contents begin as a VGM file is a VGZ;
// anything else is handed to the library as it is, which refuses it.
const isVgm = (b) => b.length >= 4 && b[0] === 0x56 && b[1] === 0x67 && b[2] === 0x6d && b[3] === 0x20;

async function inflateIfGzip(bytes) {
  if (bytes.length < 2 || bytes[0] !== 0x1f || bytes[1] !== 0x8b) return bytes;
  const stream = new DecompressionStream('gzip');
  // The first bytes go in small pieces, so that what they inflate to is seen
  // even when the stream breaks further on.
  const writer = stream.writable.getWriter();
  (async () => {
    for (let at = 0; at < bytes.length;) {
      const piece = at < 256 ? 16 : 1 << 16;
      await writer.write(bytes.subarray(at, at + piece));
      at += piece;
    }
    await writer.close();
  })().catch(() => {});
  const reader = stream.readable.getReader();
  const parts = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > MAX_INFLATED) {
        reader.cancel().catch(() => {});
        throw new Error(`gzip: data inflates to more than ${MAX_INFLATED} bytes`);
      }
      parts.push(value);
    }
  } catch (err) {
    if (err.message.startsWith('gzip:')) throw err;
    if (!isVgm(concat(parts, size))) return bytes;
    // The browser's words for zlib's, as velda-render gives them.
    const why = /truncated/i.test(err.message) ? 'compressed data is truncated'
      : err.message.replace(/^.*The compressed data was not valid: /, '').replace(/\.$/, '');
    throw new Error(`gzip: ${why}`);
  }
  const out = concat(parts, size);
  return isVgm(out) ? out : bytes;
}

function concat(parts, size) {
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// Opens and plays a song from its bytes; `name` is shown as velda shows the
// file name.
async function play(name, raw) {
  showError('');
  const id = ++state.opening;
  let bytes;
  try {
    bytes = await inflateIfGzip(new Uint8Array(raw));
    const [wasm, ctx] = await Promise.all([wasmBytes(), audio()]);
    if (ctx.state !== 'running' && !state.paused) ctx.resume().catch(() => {});
    const opened = new Promise((resolve) => state.pendingOpen.set(id, resolve));
    const capture = state.captureOnOpen || 0;
    state.captureOnOpen = 0;
    state.node.port.postMessage({ type: 'open', id, wasm: wasm.slice(0), song: bytes, capture });
    const reply = await opened;
    if (id !== state.opening) return;
    if (reply.type === 'error') {
      showError(`${name}: ${reply.reason}`);
      return;
    }
    state.song = { name, bytes, info: reply.info, patterns: reply.patterns };
    state.snapshots = [{ ctxFrame: 0, frame: 0, ...reply.position, levels: new Float32Array(14), rhythm: false }];
    state.heard = null;
    state.stopped = false;
    $('title').textContent = reply.info.title || '';
    $('save-wav').disabled = $('save-vgm').disabled = false;
    buildMeters();
  } catch (err) {
    showError(`${name}: ${err.message}`);
  }
}

async function playUrl(url) {
  const name = url.split('/').pop();
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    await play(name, await response.arrayBuffer());
  } catch (err) {
    showError(`${name}: ${err.message}`);
  }
}

function playFile(file) {
  if (!file) return;
  file.arrayBuffer().then((b) => play(file.name, b), (err) => showError(`${file.name}: ${err.message}`));
}

function showError(text) {
  $('error').textContent = text;
  $('error').hidden = !text;
}

// ------------------------------------------------------------ the worklet

function fromWorklet(msg) {
  switch (msg.type) {
    case 'opened':
    case 'error': {
      const resolve = state.pendingOpen.get(msg.id);
      if (resolve) {
        state.pendingOpen.delete(msg.id);
        resolve(msg);
      } else if (msg.type === 'error') {
        showError(msg.reason);
      }
      break;
    }
    case 'position':
      state.snapshots.push(msg);
      if (state.snapshots.length > 2000) state.snapshots.splice(0, 1000);
      break;
    case 'applied':
      window.dispatchEvent(new CustomEvent('velda-applied', { detail: msg }));
      break;
    case 'captured': {
      const resolve = state.captures.shift();
      if (resolve) resolve(msg);
      break;
    }
    case 'ended':
      break;
  }
}

// The context time being heard now: the output timestamp, carried forward
// to this moment, or the render time less the output's latency.
function heardFrame() {
  const ctx = state.ctx;
  let time = ctx.currentTime - (ctx.outputLatency || 0) - (ctx.baseLatency || 0);
  if (ctx.getOutputTimestamp) {
    const ts = ctx.getOutputTimestamp();
    if (ts.contextTime > 0 && ts.performanceTime > 0)
      time = ts.contextTime + Math.max(0, performance.now() - ts.performanceTime) / 1000;
  }
  return time * ctx.sampleRate;
}

function heardSnapshot() {
  const s = state.snapshots;
  if (!s.length) return null;
  const frame = heardFrame();
  let i = s.length - 1;
  while (i > 0 && s[i].ctxFrame > frame) i--;
  if (i > 0) s.splice(0, i - 1);  // what has been heard is not needed again
  return s[Math.min(i, 1)] || s[0];
}

// ------------------------------------------------------------ display

function statusLine(snap) {
  const song = state.song;
  if (!song) return 'Nothing playing';
  const info = song.info;
  if (info.kind === 1) {
    return `Playing ${song.name} - line: ${snap.line}/63 - ord: ${snap.order}/${info.orderCount - 1} - vol: ${snap.volume}`;
  }
  const t = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;
  const length = info.lengthSeconds > 0 ? ` / ${t(info.lengthSeconds)}` : '';
  return `Playing ${song.name} - ${info.kindName} - ${t(snap.seconds || 0)}${length}`;
}

function cellText(cells, c) {
  const note = cells[c * 5], octave = cells[c * 5 + 1], inst = cells[c * 5 + 2];
  const effect = cells[c * 5 + 3], param = cells[c * 5 + 4];
  let n = '---';
  if (note >= 1 && note <= 12) n = NOTES[note - 1] + octave;
  else if (note === 15) n = 'OFF';
  const i = inst ? String(inst).padStart(2, '0') : '..';
  const e = effect || param ? effect.toString(16).toUpperCase() + param.toString(16).toUpperCase().padStart(2, '0') : '...';
  return `${n} ${i} ${e}`;
}

let shownPattern = '';
function drawPattern(snap) {
  const song = state.song;
  const view = $('pattern');
  if (!song || song.info.kind !== 1) {
    if (shownPattern !== 'none') { view.textContent = song ? 'No pattern view for chip logs' : ''; shownPattern = 'none'; }
    return;
  }
  const pattern = song.patterns.orders[snap.order];
  const lines = song.patterns.patterns[pattern];
  // line_no is the line the next line tick reads: the one sounding is before it.
  const now = (snap.line + 63) % 64;
  const key = `${snap.order}:${now}`;
  if (key === shownPattern) return;
  shownPattern = key;
  if (!lines) { view.textContent = pattern >= 0 ? `Order ${snap.order}: pattern ${pattern}` : `Order ${snap.order}`; return; }
  const rows = [];
  for (let l = now - 6; l <= now + 6; l++) {
    if (l < 0 || l > 63) { rows.push(''); continue; }
    const cells = lines.subarray(l * 45, l * 45 + 45);
    let row = String(l).padStart(2, '0');
    for (let c = 0; c < 9; c++) row += '│' + cellText(cells, c);
    rows.push(l === now ? `<span class="now">${row}</span>` : row);
  }
  view.innerHTML = rows.join('\n');
}

function buildMeters() {
  const box = $('meters');
  if (box.childElementCount) return;
  for (let i = 0; i < 14; i++) {
    const m = document.createElement('div');
    m.className = 'meter' + (i >= 9 ? ' off' : '');
    m.innerHTML = `<div class="bar"></div><div class="label">${i < 9 ? i + 1 : DRUMS[i - 9]}</div>`;
    box.appendChild(m);
  }
}

// A voice's peak (0..1 of full scale) on a 48 dB scale.
function meterHeight(level) {
  if (level <= 0) return 0;
  return Math.max(0, Math.min(100, (20 * Math.log10(level) + 48) / 48 * 100));
}

function drawMeters(snap) {
  const meters = $('meters').children;
  if (!meters.length || !snap.levels) return;
  for (let i = 0; i < 14; i++) {
    const m = meters[i];
    const on = i < 6 || (i < 9 ? !snap.rhythm : snap.rhythm);
    m.classList.toggle('off', !on);
    m.firstChild.style.height = `${meterHeight(snap.levels[i] || 0).toFixed(1)}%`;
  }
}

function frame() {
  requestAnimationFrame(frame);
  if (!state.song || !state.ctx) return;
  const snap = heardSnapshot();
  if (!snap) return;
  state.heard = snap;
  const text = statusLine(snap);
  if ($('status').textContent !== text) $('status').textContent = text;
  const mode = state.stopped ? 'Stopped' : state.paused ? 'Paused' : '';
  if ($('mode').textContent !== mode) {
    $('mode').textContent = mode;
    $('mode').hidden = !mode;
  }
  drawPattern(snap);
  drawMeters(snap);
}

// ------------------------------------------------------------ actions

function act(action) {
  if (!state.node || !state.song) return;
  if (action === 'pause') {
    if (state.stopped) return;
    state.paused = !state.paused;
    $('pause').textContent = state.paused ? 'Play' : 'Pause';
    if (state.paused) state.ctx.suspend(); else state.ctx.resume();
    return;
  }
  if (action === 'esc') {
    state.node.port.postMessage({ type: 'stop' });
    state.stopped = true;
    return;
  }
  if (state.stopped) return;
  state.node.port.postMessage({ type: 'action', action });
}

const KEYS = { '+': 'plus', '=': 'plus', '-': 'minus', ArrowLeft: 'left', ArrowRight: 'right',
  Escape: 'esc', ' ': 'pause' };

function onKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  // Keys typed into a field are the field's; space and Enter on a button press it.
  if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
  if (t && t.tagName === 'BUTTON' && (e.key === ' ' || e.key === 'Enter')) return;
  const action = KEYS[e.key];
  if (!action) return;
  e.preventDefault();
  if (state.ctx && state.ctx.state === 'suspended' && !state.paused) state.ctx.resume();
  act(action);
}

// ------------------------------------------------------------ saving

let saver = null;
function save(format) {
  const song = state.song;
  if (!song || saver) return;
  const channels = Number($('save-channels').value);
  const isFloat = $('save-samples').value === 'float';
  const loops = Math.max(1, Math.min(99, Math.floor(Number($('save-loops').value) || 1)));
  const progress = $('save-progress');
  const status = $('save-status');
  progress.hidden = false;
  progress.value = 0;
  status.textContent = `Rendering ${format.toUpperCase()}…`;
  $('save-wav').disabled = $('save-vgm').disabled = true;
  saver = new Worker('save-worker.js', { type: 'module' });
  const done = (text) => {
    saver.terminate();
    saver = null;
    progress.hidden = true;
    status.textContent = text;
    $('save-wav').disabled = $('save-vgm').disabled = false;
  };
  saver.onmessage = (e) => {
    const msg = e.data;
    if (msg.type === 'progress') {
      progress.value = msg.total ? msg.done / msg.total : 0;
    } else if (msg.type === 'saved') {
      const base = song.name.replace(/\.[^.]*$/, '') || 'song';
      const name = `${base}.${format}`;
      const url = URL.createObjectURL(new Blob([msg.bytes], { type: format === 'wav' ? 'audio/wav' : 'application/octet-stream' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      done(`Saved ${name} (${msg.bytes.length.toLocaleString('en')} bytes)`);
    } else if (msg.type === 'error') {
      done(`Could not save: ${msg.reason}`);
    }
  };
  saver.onerror = (e) => done(`Could not save: ${e.message || 'the save worker failed'}`);
  wasmBytes().then((wasm) => saver.postMessage({ wasm, song: song.bytes, format, channels, isFloat, loops }));
}

// ------------------------------------------------------------ set-up

async function listExamples() {
  const box = $('examples');
  try {
    const names = await (await fetch('examples/index.json')).json();
    for (const name of names) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = name;
      b.addEventListener('click', () => playUrl(`examples/${name}`));
      box.appendChild(b);
    }
  } catch (err) {
    box.textContent = 'none found';
  }
}

function setUp() {
  document.addEventListener('keydown', onKey);
  document.querySelectorAll('[data-action]').forEach((b) =>
    b.addEventListener('click', () => act(b.dataset.action)));
  $('file').addEventListener('change', (e) => { playFile(e.target.files[0]); e.target.value = ''; });
  const drop = $('drop');
  document.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  document.addEventListener('dragleave', (e) => { if (!e.relatedTarget) drop.classList.remove('over'); });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    playFile(e.dataTransfer.files[0]);
  });
  $('save-wav').addEventListener('click', () => save('wav'));
  $('save-vgm').addEventListener('click', () => save('vgm'));
  listExamples();
  requestAnimationFrame(frame);
  if ('serviceWorker' in navigator && location.protocol !== 'file:')
    navigator.serviceWorker.register('sw.js').catch(() => {});
}

// For the browser tests: record what the worklet writes.
window.velda = {
  state,
  play,
  // Records the first `frames` frames of the next song opened.
  captureNextOpen(frames) { state.captureOnOpen = frames; },
  // Records the next `frames` frames from now; resolves to { samples, end }.
  capture(frames) {
    const p = new Promise((resolve) => state.captures.push(resolve));
    if (frames) state.node.port.postMessage({ type: 'capture', frames });
    return p;
  },
};

setUp();
