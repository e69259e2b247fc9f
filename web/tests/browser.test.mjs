// The page in headless Chromium: the keys act on the status line and the
// sound, saves equal velda-render's files, damaged files are refused with
// velda-render's reason.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';
import { CHIP_RATE, DEMO, EXAMPLES, RENDER, firstDifference, fromBase64, launch, openPage, parseWav, render, renderRefusal,
  serve, statusText, tmp, waitForStatus } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await serve(process.env.VELDA_SITE);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('the keys change the status line and the sound', async () => {
  const page = await openPage(browser, server.url);
  await page.click('#examples button');
  await waitForStatus(page, /^Playing demo\.vdm - line: \d+\/63 - ord: 0\/8 - vol: 64$/);
  await page.evaluate(() => document.activeElement.blur());  // keys go to the page, not the button clicked

  // Volume: what the worklet plays after four "-" and one "+" is what
  // velda-render makes with the same keys after the same ticks, from the
  // tick after the last key on.
  for (let i = 0; i < 4; i++) await page.keyboard.press('-');
  await waitForStatus(page, / - vol: 60$/);
  await page.keyboard.press('+');
  await waitForStatus(page, / - vol: 61$/);
  const window = await page.evaluate(async (frames) => {
    const { samples, end } = await velda.capture(frames);
    return { b64: toBase64(samples), end, applied };
  }, Math.round(CHIP_RATE / 2));
  const heard = fromBase64(window.b64);
  const keys = window.applied.map((a) => `${a.position.tick}:${a.action}`);
  assert.deepEqual(window.applied.map((a) => a.action), ['minus', 'minus', 'minus', 'minus', 'plus']);
  const keyed = render(DEMO, ['--rate', 'native', '--channels', '1', '--float', '--keys', keys.join(',')],
    'demo-keys.wav');
  const loud = render(DEMO, ['--rate', 'native', '--channels', '1', '--float'], 'demo-loud.wav');
  // From one tick (994 samples) after the last key, with room to spare.
  const from = Math.max(window.end - heard.length, window.applied.at(-1).frame + 2000);
  const start = window.end - heard.length;
  assert.ok(window.end - from > CHIP_RATE / 4, 'a quarter of a second to compare');
  assert.equal(firstDifference(heard.subarray(from - start), keyed.samples.subarray(from, window.end)), -1);
  assert.notEqual(firstDifference(keyed.samples.subarray(from, window.end), loud.samples.subarray(from, window.end)),
    -1, 'the volume keys change the sound');

  // Right arrow: the next order position, from line 0; left goes back.
  const before = Number((await statusText(page)).match(/ord: (\d+)/)[1]);
  await page.keyboard.press('ArrowRight');
  await waitForStatus(page, new RegExp(` - ord: ${before + 1}/8 - `));
  await page.keyboard.press('ArrowLeft');
  await waitForStatus(page, new RegExp(` - ord: ${before}/8 - `));

  // Space pauses and resumes; Esc stops, the last status line staying.
  const mode = () => page.textContent('#mode');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('mode').textContent === 'Paused');
  await page.waitForFunction(() => velda.state.ctx.state === 'suspended');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('mode').hidden);
  await page.waitForFunction(() => velda.state.ctx.state === 'running');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('mode').textContent === 'Stopped');
  assert.match(await statusText(page), /^Playing demo\.vdm - line: \d+\/63 - ord: \d+\/8 - vol: 61$/);
  assert.equal(await mode(), 'Stopped');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('"Save as WAV" gives velda-render\'s render at the settings in its header; "Save as VGM" its VGM file', async () => {
  const page = await openPage(browser, server.url);
  await page.click('#examples button');
  await waitForStatus(page, /^Playing demo\.vdm/);
  const cases = [{ channels: '2', samples: 'int16' }, { channels: '1', samples: 'float' }];
  for (const c of cases) {
    await page.selectOption('#save-channels', c.channels);
    await page.selectOption('#save-samples', c.samples);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-wav')]);
    assert.equal(download.suggestedFilename(), 'demo.wav');
    const file = path.join(tmp, `saved-${c.channels}-${c.samples}.wav`);
    await download.saveAs(file);
    const saved = parseWav(fs.readFileSync(file));
    const args = ['--rate', saved.rate === 49716 ? 'native' : String(saved.rate), '--channels', String(saved.channels)];
    if (saved.format === 3) args.push('--float');
    assert.equal(String(saved.channels), c.channels);
    assert.equal(saved.format === 3 ? 'float' : 'int16', c.samples);
    const expected = render(DEMO, args, `expected-${c.channels}-${c.samples}.wav`);
    assert.equal(saved.rate, expected.rate);
    assert.equal(saved.samples.length, expected.samples.length);
    assert.equal(firstDifference(saved.samples, expected.samples), -1);
  }
  assert.match(await page.textContent('#save-status'), /^Saved demo\.wav/);

  // "Save as VGM" of two loops: velda-render's file, byte for byte.
  await page.fill('#save-loops', '2');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-vgm')]);
  assert.equal(download.suggestedFilename(), 'demo.vgm');
  const saved = path.join(tmp, 'saved.vgm');
  await download.saveAs(saved);
  const expected = path.join(tmp, 'expected.vgm');
  execFileSync(RENDER, [DEMO, '--loops', '2', '-o', expected, '-q']);
  assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(expected)), 'the VGM files are equal');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a damaged file gets velda-render\'s reason and the page goes on working', async () => {
  const page = await openPage(browser, server.url);
  const demo = fs.readFileSync(DEMO);
  const vgz = fs.readFileSync(path.join(EXAMPLES, '..', 'fuzz', 'corpus', 'chiplog', 'demo.vgz'));
  const damagedVgz = Buffer.from(vgz);
  for (let i = 900; i < 903; i++) damagedVgz[i] ^= 0x5a;
  const wrongVersion = Buffer.from(demo);
  wrongVersion[16] = 0x11;
  const damaged = [
    { name: 'version.vdm', bytes: wrongVersion },
    { name: 'cut.vdm', bytes: demo.subarray(0, 20), drop: true },
    { name: 'noise.vgm', bytes: Buffer.from('Vgm not really a VGM file') },
    { name: 'cut.vgz', bytes: vgz.subarray(0, 300) },
    { name: 'damaged.vgz', bytes: damagedVgz },
    { name: 'module.vgz', bytes: zlib.gzipSync(demo) },  // velda-render reads only VGM inside gzip
  ];
  // A damaged file leaves what is playing playing.
  await page.click('#examples button');
  await waitForStatus(page, /^Playing demo\.vdm - line: \d+\/63/);
  for (const d of damaged) {
    const file = path.join(tmp, d.name);
    fs.writeFileSync(file, d.bytes);
    const reason = renderRefusal(file);
    if (d.drop) await dropFile(page, d.name, d.bytes);
    else await page.setInputFiles('#file', { name: d.name, mimeType: 'application/octet-stream', buffer: d.bytes });
    await page.waitForFunction((name) => document.getElementById('error').textContent.startsWith(name), d.name);
    assert.equal(await page.textContent('#error'), `${d.name}: ${reason}`);
  }
  const frame = await page.evaluate(() => velda.state.snapshots.at(-1).frame);
  await page.waitForFunction((f) => velda.state.snapshots.at(-1).frame > f + 4096, frame);
  assert.match(await statusText(page), /^Playing demo\.vdm - line: \d+\/63/);
  await page.click('#examples button:nth-child(3)');
  await waitForStatus(page, /^Playing tiny\.vdm - line: \d+\/63/);
  assert.equal(await page.isHidden('#error'), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Drops a file on the page as a drag from the desktop would.
async function dropFile(page, name, bytes) {
  const transfer = await page.evaluateHandle(({ name, bytes }) => {
    const t = new DataTransfer();
    t.items.add(new File([new Uint8Array(bytes)], name));
    return t;
  }, { name, bytes: [...bytes] });
  await page.dispatchEvent('#drop', 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
}

test('once loaded the page works offline, the examples with it', async () => {
  const page = await openPage(browser, server.url, { serviceWorkers: 'allow' });
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller)
      await new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve));
  });
  await page.context().setOffline(true);
  await page.reload();
  await page.waitForSelector('#examples button');
  await page.click('#examples button');
  await waitForStatus(page, /^Playing demo\.vdm - line: \d+\/63/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
