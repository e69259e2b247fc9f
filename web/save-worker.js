// Saves off the audio thread: the whole song rendered by its own instance of
// libvelda, as WAV (at the chip's own rate) or VGM, with progress reports.
import { loadVelda, CHIP_RATE } from './velda-wasm.js';
import { encodeWav } from './wav.js';

const BLOCK = 16384;
let velda = null;

self.onmessage = async (e) => {
  const job = e.data;
  try {
    if (!velda) velda = await loadVelda(job.wasm);
    const song = velda.open(job.song);
    try {
      const bytes = job.format === 'vgm' ? saveVgm(song, job) : saveWav(song, job);
      self.postMessage({ type: 'saved', bytes }, [bytes.buffer]);
    } finally {
      song.close();
    }
  } catch (err) {
    self.postMessage({ type: 'error', reason: String(err && err.message || err) });
  }
};

function renderAll(song, job, keep) {
  song.setLoops(job.loops);
  const total = song.info().totalFrames;
  if (!total) throw new Error('this song has no end to save up to');
  let done = 0;
  let next = 0;
  for (;;) {
    const block = song.render(Math.min(BLOCK, total - done));
    if (!block.length) break;
    if (keep) keep(block.slice());
    done += block.length / song.channels;
    if (done >= next) {
      self.postMessage({ type: 'progress', done, total });
      next = done + total / 50;
    }
    if (done >= total) break;
  }
  self.postMessage({ type: 'progress', done: total, total });
}

function saveWav(song, job) {
  song.setOutput(job.channels, job.isFloat);
  const chunks = [];
  renderAll(song, job, (block) => chunks.push(block));
  return encodeWav(chunks, { rate: Math.round(CHIP_RATE), channels: job.channels, isFloat: job.isFloat });
}

function saveVgm(song, job) {
  song.setOutput(1, false);
  song.captureWrites();
  renderAll(song, job, null);
  return song.encodeVgm();
}
