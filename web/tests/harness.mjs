// What the browser tests share: a static server on 127.0.0.1 for the built
// site, Debian's chromium driven by playwright-core, velda-render for the
// samples the page must equal, and WAV parsing.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const SITE = process.env.VELDA_SITE;
export const RENDER = process.env.VELDA_RENDER;
export const EXAMPLES = process.env.VELDA_EXAMPLES;
export const CHROMIUM = process.env.VELDA_CHROMIUM || '/usr/bin/chromium';
export const CHIP_RATE = 3579545 / 72;
export const DEMO = path.join(EXAMPLES || '.', 'demo.vdm');
export const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velda-web-'));

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
  '.json': 'application/json' };

// Serves `root`; resolves to { url, close }.
export function serve(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(root, rel);
    if (!file.startsWith(path.resolve(root)) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
                         'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() });
  }));
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--autoplay-policy=no-user-gesture-required'],
  });
}

// A page of the site with the page's errors collected.
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, serviceWorkers: 'block', ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // Samples cross from the page as base64.
  await page.addInitScript(() => {
    // The player's actions as the worklet applied them.
    window.applied = [];
    addEventListener('velda-applied', (e) => window.applied.push(e.detail));
    window.toBase64 = (samples) => {
      const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(s);
    };
  });
  await page.goto(url);
  await page.waitForSelector('#examples button');
  return page;
}

// velda-render's output for `args` as a parsed WAV; `name` is the file made.
export function render(input, args, name) {
  const out = path.join(tmp, name);
  execFileSync(RENDER, [input, ...args, '-o', out, '-q'], { stdio: ['ignore', 'ignore', 'inherit'] });
  return parseWav(fs.readFileSync(out));
}

// velda-render's reason for refusing `file` (what follows the file's name).
export function renderRefusal(file) {
  try {
    execFileSync(RENDER, [file, '-o', path.join(tmp, 'refused.wav')], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    const text = e.stderr.toString().trim();
    const at = text.indexOf(file + ': ');
    return at >= 0 ? text.slice(at + file.length + 2) : text;
  }
  throw new Error(`velda-render accepted ${file}`);
}

// { rate, channels, format: 1 (PCM) or 3 (float), bits, samples }.
export function parseWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error('not a WAV file');
  const wav = {};
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ') {
      wav.format = view.getUint16(body, true);
      wav.channels = view.getUint16(body + 2, true);
      wav.rate = view.getUint32(body + 4, true);
      wav.bits = view.getUint16(body + 14, true);
    } else if (id === 'data') {
      const data = Uint8Array.prototype.slice.call(bytes, body, body + size);  // a copy, aligned
      wav.samples = wav.format === 3 ? new Float32Array(data.buffer) : new Int16Array(data.buffer);
    }
    at = body + size + (size & 1);
  }
  return wav;
}

// The index of the first sample where a and b differ, or -1.
export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (!Object.is(a[i], b[i])) return i;
  return a.length === b.length ? -1 : n;
}

// Samples the page recorded, as a Float32Array (they cross as base64).
export function fromBase64(b64) {
  const bytes = Buffer.from(b64, 'base64');
  return new Float32Array(Uint8Array.prototype.slice.call(bytes).buffer);
}

export function statusText(page) {
  return page.textContent('#status');
}

export async function waitForStatus(page, pattern, timeout = 5000) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('status').textContent),
    pattern.source, { timeout });
  return statusText(page);
}
