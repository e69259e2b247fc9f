// libvelda in WebAssembly, from its bytes: what the AudioWorklet and the save
// Worker stand on. Plain module, no DOM, so it loads in either scope.

export const CHIP_RATE = 3579545 / 72;
export const LEVELS = 14;

const INFO_FIELDS = ['kind', 'orderCount', 'tickRate', 'lengthFrames', 'loopStartFrames', 'totalFrames',
  'hasLoop', 'lengthSeconds'];
const POSITION_FIELDS = ['order', 'line', 'tick', 'chipSamples', 'frame', 'loop', 'volume'];
export const KIND_NAMES = { 1: 'module', 2: 'VGM', 3: 'VGZ', 4: 'DRO', 5: 'chip log' };

export class VeldaError extends Error {}

// UTF-8 to a string; an AudioWorklet's scope has no TextDecoder.
function utf8(bytes) {
  if (typeof TextDecoder !== 'undefined') return new TextDecoder().decode(bytes);
  let s = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i++];
    let cp = b;
    let more = 0;
    if (b >= 0xf0) { cp = b & 0x07; more = 3; } else if (b >= 0xe0) { cp = b & 0x0f; more = 2; } else if (b >= 0xc0) { cp = b & 0x1f; more = 1; }
    for (; more > 0 && i < bytes.length; more--) cp = (cp << 6) | (bytes[i++] & 0x3f);
    s += String.fromCodePoint(cp);
  }
  return s;
}

// Instantiates the module; `bytes` is an ArrayBuffer or typed array of velda.wasm.
export async function loadVelda(bytes) {
  let memory = null;
  const imports = {
    env: { emscripten_notify_memory_growth() { views = null; } },
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new VeldaError(`the library stopped (exit ${code})`); },
    },
  };
  let views = null;
  const { instance } = await WebAssembly.instantiate(bytes, imports);
  const x = instance.exports;
  memory = x.memory;
  x._initialize();
  const heap = () => {
    if (!views || views.buffer !== memory.buffer) {
      views = { u8: new Uint8Array(memory.buffer), f32: new Float32Array(memory.buffer),
                f64: new Float64Array(memory.buffer), i16: new Int16Array(memory.buffer),
                buffer: memory.buffer };
    }
    return views;
  };
  const text = (ptr) => {
    const u8 = heap().u8;
    let end = ptr;
    while (u8[end]) end++;
    return utf8(u8.subarray(ptr, end));
  };
  return new Velda(x, heap, text);
}

class Velda {
  constructor(x, heap, text) {
    this.x = x;
    this.heap = heap;
    this.text = text;
    this.scratch = x.vw_alloc(256);
  }

  // Opens a song from its bytes; throws VeldaError with the library's reason.
  open(bytes) {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    const ptr = this.x.vw_alloc(data.length);
    this.heap().u8.set(data, ptr);
    const handle = this.x.vw_open(ptr, data.length);
    this.x.vw_free(ptr);
    if (!handle) throw new VeldaError(this.text(this.x.vw_error_text()));
    return new Song(this, handle);
  }
}

class Song {
  constructor(velda, handle) {
    this.v = velda;
    this.x = velda.x;
    this.handle = handle;
    this.buffer = 0;
    this.bufferBytes = 0;
    this.channels = 2;
    this.isFloat = false;
  }

  close() {
    if (this.buffer) this.x.vw_free(this.buffer);
    this.x.vw_close(this.handle);
    this.handle = 0;
  }

  check(status, what) {
    if (status !== 0) throw new VeldaError(`${what}: status ${status}`);
  }

  // Output at the chip's own rate, one frame per chip sample.
  setOutput(channels, isFloat) {
    this.check(this.x.vw_set_output(this.handle, channels, isFloat ? 1 : 0), 'set output');
    this.channels = channels;
    this.isFloat = isFloat;
  }

  setLoops(loops) { this.check(this.x.vw_set_loops(this.handle, loops), 'set loops'); }

  // Renders up to `frames` frames; returns a view of them in the module's
  // memory (Float32Array or Int16Array, interleaved), valid until the next call.
  render(frames) {
    const bytes = frames * this.channels * (this.isFloat ? 4 : 2);
    if (bytes > this.bufferBytes) {
      if (this.buffer) this.x.vw_free(this.buffer);
      this.buffer = this.x.vw_alloc(bytes);
      this.bufferBytes = bytes;
    }
    const got = this.x.vw_render(this.handle, this.buffer, frames);
    const h = this.v.heap();
    return this.isFloat
      ? h.f32.subarray(this.buffer >> 2, (this.buffer >> 2) + got * this.channels)
      : h.i16.subarray(this.buffer >> 1, (this.buffer >> 1) + got * this.channels);
  }

  info() {
    this.check(this.x.vw_info(this.handle, this.v.scratch), 'info');
    const f64 = this.v.heap().f64;
    const info = {};
    INFO_FIELDS.forEach((name, i) => { info[name] = f64[(this.v.scratch >> 3) + i]; });
    info.title = this.v.text(this.x.vw_title(this.handle));
    info.kindName = KIND_NAMES[info.kind] || 'song';
    return info;
  }

  position() {
    this.check(this.x.vw_position(this.handle, this.v.scratch), 'position');
    const f64 = this.v.heap().f64;
    const p = {};
    POSITION_FIELDS.forEach((name, i) => { p[name] = f64[(this.v.scratch >> 3) + i]; });
    return p;
  }

  // The player's actions; each returns false when it does not apply (chip logs).
  setVolume(volume) { return this.x.vw_set_volume(this.handle, volume) === 0; }
  nextOrder() { return this.x.vw_next_order(this.handle) === 0; }
  previousOrder() { return this.x.vw_previous_order(this.handle) === 0; }

  orderPattern(order) { return this.x.vw_order_pattern(this.handle, order); }
  // The nine cells of a line as 45 bytes (note, octave, instrument, effect,
  // parameter per channel), or null.
  line(order, line) {
    if (this.x.vw_get_line(this.handle, order, line, this.v.scratch) !== 0) return null;
    return this.v.heap().u8.slice(this.v.scratch, this.v.scratch + 45);
  }

  enableLevels(on) { this.x.vw_enable_levels(this.handle, on ? 1 : 0); }
  // The meters' peaks since the last call: { levels: Float32Array(14), rhythm }.
  levels() {
    const rhythm = this.x.vw_get_levels(this.handle, this.v.scratch);
    const f32 = this.v.heap().f32;
    return { levels: f32.slice(this.v.scratch >> 2, (this.v.scratch >> 2) + LEVELS), rhythm: rhythm === 1 };
  }

  captureWrites() { this.check(this.x.vw_capture_writes(this.handle), 'capture writes'); }
  // The VGM file of what was rendered since captureWrites.
  encodeVgm() {
    const out = this.v.scratch;
    const size = this.x.vw_encode_vgm(this.handle, out);
    if (!size) throw new VeldaError(this.v.text(this.x.vw_error_text()));
    const u8 = this.v.heap().u8;
    const ptr = new Uint32Array(u8.buffer)[out >> 2];
    return u8.slice(ptr, ptr + size);
  }
}
