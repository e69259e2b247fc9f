// What the page's AudioWorklet plays is velda-render's render at the chip's
// rate, sample for sample. (A file of its own: its ten seconds of playing
// run beside the other browser tests.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { CHIP_RATE, DEMO, EXAMPLES, firstDifference, fromBase64, launch, openPage, render, serve, statusText,
  tmp } from './harness.mjs';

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

test('the worklet plays the demo exactly as velda-render renders it at the chip rate', async () => {
  const page = await openPage(browser, server.url);
  const frames = Math.round(10 * CHIP_RATE);
  const played = fromBase64(await page.evaluate(async (frames) => {
    velda.captureNextOpen(frames);
    const captured = velda.capture(0);
    document.querySelector('#examples button').click();
    const { samples } = await captured;
    return toBase64(samples);
  }, frames));
  // The context keeps its rate as a float: 49715.902 Hz.
  assert.ok(Math.abs(await page.evaluate(() => velda.state.ctx.sampleRate) - CHIP_RATE) < 0.01);
  const expected = render(DEMO, ['--rate', 'native', '--channels', '1', '--float', '--seconds', '11'], 'demo.wav');
  assert.equal(expected.rate, 49716);
  assert.equal(played.length, frames);
  assert.equal(firstDifference(played, expected.samples.subarray(0, frames)), -1);
  assert.match(await statusText(page), /^Playing demo\.vdm - line: \d+\/63 - ord: \d+\/8 - vol: 64$/);
  // The meters and the pattern view follow the song.
  await page.waitForFunction(() => [...document.querySelectorAll('.meter .bar')].some((b) => parseFloat(b.style.height) > 0));
  assert.match(await page.textContent('#pattern .now'), /^\d\d(│(---|OFF|[A-G][-#]\d) (\.\.|\d\d) (\.\.\.|[0-9A-F]{3})){9}$/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});


test('a chip log plays as velda-render renders it; a VGZ is inflated by the page', async () => {
  const page = await openPage(browser, server.url);
  const frames = Math.round(2 * CHIP_RATE);
  for (const name of ['demo.vgz', 'demo.dro']) {
    const file = path.join(EXAMPLES, '..', 'fuzz', 'corpus', 'chiplog', name);
    const played = fromBase64(await page.evaluate(async ({ frames, name, bytes }) => {
      velda.captureNextOpen(frames);
      const captured = velda.capture(0);
      velda.play(name, new Uint8Array(bytes).buffer);
      const { samples } = await captured;
      return toBase64(samples);
    }, { frames, name, bytes: [...fs.readFileSync(file)] }));
    const expected = render(file, ['--rate', 'native', '--channels', '1', '--float', '--seconds', '3'], `${name}.wav`);
    assert.equal(firstDifference(played, expected.samples.subarray(0, frames)), -1, name);
    assert.match(await statusText(page), new RegExp(`^Playing ${name.replace('.', '\\.')} - `));
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
