// The AudioWorklet that plays: libvelda instantiated here from the bytes the
// page posts, rendering at the context's rate, which is the chip's own. What
// this processor writes to its output is the chip's output, unresampled.
import { loadVelda, CHIP_RATE } from './velda-wasm.js';

const SNAPSHOT_QUANTA = 4;  // a position report every 4 x 128 frames, about 10 ms

class VeldaPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.velda = null;
    this.song = null;
    this.frames = 0;         // frames written to the output since the song opened
    this.quanta = 0;
    this.peaks = new Float32Array(14);
    this.rhythm = false;
    this.capture = null;     // { samples, filled } while the page records the output
    this.ended = false;
    this.inQuantum = false;
    this.port.onmessage = (e) => this.receive(e.data);
  }

  async receive(msg) {
    try {
      switch (msg.type) {
        case 'open': return await this.open(msg);
        case 'action': return this.action(msg.action);
        case 'stop': return this.stop();
        case 'capture': this.capture = { samples: new Float32Array(msg.frames), filled: 0 }; return;
      }
    } catch (err) {
      this.port.postMessage({ type: 'error', id: msg.id, reason: String(err && err.message || err) });
    }
  }

  async open(msg) {
    if (!this.velda) this.velda = await loadVelda(msg.wasm);
    let song;
    try {
      song = this.velda.open(msg.song);
    } catch (err) {
      // A file that cannot be played leaves the song playing as it was.
      this.port.postMessage({ type: 'error', id: msg.id, reason: err.message });
      return;
    }
    this.stop();
    song.setOutput(1, true);
    song.setLoops(0);  // the page plays until it is stopped, as velda does
    song.enableLevels(true);
    const info = song.info();
    this.song = song;
    this.frames = 0;
    this.quanta = 0;
    this.ended = false;
    if (msg.capture) this.capture = { samples: new Float32Array(msg.capture), filled: 0 };
    this.port.postMessage({ type: 'opened', id: msg.id, info, patterns: this.patterns(song, info),
                            position: { ...song.position(), frame: 0 } });
  }

  // The order list's patterns and their lines, for the page's pattern view.
  patterns(song, info) {
    const orders = [];
    const patterns = {};
    for (let o = 0; o < info.orderCount; o++) {
      const p = song.orderPattern(o);
      orders.push(p);
      if (p < 0 || patterns[p]) continue;
      const lines = new Uint8Array(64 * 45);
      let any = false;
      for (let l = 0; l < 64; l++) {
        const cells = song.line(o, l);
        if (cells) { lines.set(cells, l * 45); any = true; }
      }
      if (any) patterns[p] = lines;
    }
    return { orders, patterns };
  }

  action(what) {
    if (!this.song) return;
    const before = this.song.position();
    let applied = false;
    if (what === 'plus') applied = this.song.setVolume(Math.min(64, before.volume + 1));
    else if (what === 'minus') applied = this.song.setVolume(Math.max(0, before.volume - 1));
    else if (what === 'right') applied = this.song.nextOrder();
    else if (what === 'left') applied = this.song.previousOrder();
    this.port.postMessage({ type: 'applied', action: what, applied, frame: this.frames, position: before });
    this.report();
  }

  stop() {
    if (this.song) this.song.close();
    this.song = null;
  }

  report() {
    const p = this.song.position();
    const { levels, rhythm } = this.song.levels();
    for (let i = 0; i < levels.length; i++) this.peaks[i] = Math.max(this.peaks[i], levels[i]);
    this.rhythm = rhythm;
    this.port.postMessage({ type: 'position', ctxFrame: currentFrame + (this.inQuantum ? 128 : 0), frame: this.frames, order: p.order, line: p.line,
                            volume: p.volume, seconds: this.frames / CHIP_RATE, levels: this.peaks.slice(),
                            rhythm });
    this.peaks.fill(0);
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const channel = out[0];
    if (!this.song) {
      for (const c of out) c.fill(0);
      return true;
    }
    const samples = this.song.render(channel.length);
    channel.set(samples);
    if (samples.length < channel.length) {
      channel.fill(0, samples.length);
      if (!this.ended) {
        this.ended = true;
        this.port.postMessage({ type: 'ended' });
      }
    }
    for (let c = 1; c < out.length; c++) out[c].set(channel);
    if (this.capture) this.record(channel);
    this.frames += channel.length;
    this.inQuantum = true;
    if (++this.quanta % SNAPSHOT_QUANTA === 0) this.report();
    this.inQuantum = false;
    return true;
  }

  record(channel) {
    const c = this.capture;
    const n = Math.min(channel.length, c.samples.length - c.filled);
    c.samples.set(channel.subarray(0, n), c.filled);
    c.filled += n;
    if (c.filled === c.samples.length) {
      this.port.postMessage({ type: 'captured', samples: c.samples, end: this.frames + n }, [c.samples.buffer]);
      this.capture = null;
    }
  }
}

registerProcessor('velda-player', VeldaPlayer);
