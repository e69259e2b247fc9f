// WAV files, written whole: 16-bit PCM or 32-bit float (with the fact chunk a
// float file carries), one or two channels, little-endian.

// `chunks` are Int16Array or Float32Array pieces of interleaved frames.
export function encodeWav(chunks, { rate, channels, isFloat }) {
  const bytesPerSample = isFloat ? 4 : 2;
  const dataBytes = chunks.reduce((n, c) => n + c.length * bytesPerSample, 0);
  const frames = dataBytes / (bytesPerSample * channels);
  const fact = isFloat ? 12 : 0;
  const header = 12 + 24 + fact + 8;
  const out = new Uint8Array(header + dataBytes + (dataBytes & 1));
  const view = new DataView(out.buffer);
  const tag = (at, s) => { for (let i = 0; i < 4; i++) out[at + i] = s.charCodeAt(i); };
  tag(0, 'RIFF');
  view.setUint32(4, out.length - 8, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, isFloat ? 3 : 1, true);  // IEEE float, or PCM
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * bytesPerSample, true);
  view.setUint16(32, channels * bytesPerSample, true);
  view.setUint16(34, bytesPerSample * 8, true);
  let at = 36;
  if (isFloat) {
    tag(at, 'fact');
    view.setUint32(at + 4, 4, true);
    view.setUint32(at + 8, frames, true);
    at += 12;
  }
  tag(at, 'data');
  view.setUint32(at + 4, dataBytes, true);
  at += 8;
  for (const c of chunks) {
    // Both typed arrays are little-endian on every browser platform there is,
    // but say so rather than rely on it.
    if (isFloat) for (let i = 0; i < c.length; i++, at += 4) view.setFloat32(at, c[i], true);
    else for (let i = 0; i < c.length; i++, at += 2) view.setInt16(at, c[i], true);
  }
  return out;
}
