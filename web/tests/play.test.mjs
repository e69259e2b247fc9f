// What the page's AudioWorklet plays is velda-render's render at the chip's
// rate, sample for sample. (A file of its own: its ten seconds of playing
// run beside the other browser tests.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { CHIP_RATE, DEMO, firstDifference, fromBase64, launch, openPage, render, serve, statusText,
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
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

