// The web page's figures: the size of its WebAssembly and JavaScript (raw
// and gzip -9), and how fast the WebAssembly chip renders in headless
// Chromium, in times real time (the median of several whole renders).
//   node bench/web_bench.mjs SITE MODULE [RUNS]
// Needs web/node_modules (npm ci in web/) and Debian's chromium.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { launch, serve } from '../web/tests/harness.mjs';

const [site, module, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 5);

let rawTotal = 0;
let gzTotal = 0;
for (const name of fs.readdirSync(site).filter((n) => /\.(wasm|js)$/.test(n)).sort()) {
  const bytes = fs.readFileSync(path.join(site, name));
  const gz = zlib.gzipSync(bytes, { level: 9 }).length;
  rawTotal += bytes.length;
  gzTotal += gz;
  console.log(`${name.padEnd(20)} ${String(bytes.length).padStart(8)} bytes  ${String(gz).padStart(7)} gzip`);
}
console.log(`${'total'.padEnd(20)} ${String(rawTotal).padStart(8)} bytes  ${String(gzTotal).padStart(7)} gzip`);

const server = await serve(site);
const browser = await launch();
const page = await (await browser.newContext()).newPage();
await page.goto(server.url + 'index.html');
const song = [...fs.readFileSync(module)];
const result = await page.evaluate(async ({ song, runs }) => {
  const { loadVelda, CHIP_RATE } = await import('./velda-wasm.js');
  const velda = await loadVelda(await (await fetch('velda.wasm')).arrayBuffer());
  const times = [];
  let frames = 0;
  for (let r = -1; r < runs; r++) {  // run -1 warms the engine up and is not counted
    const s = velda.open(new Uint8Array(song));
    s.setOutput(1, true);
    s.setLoops(1);
    const t0 = performance.now();
    frames = 0;
    for (;;) {
      const n = s.render(128).length;  // the worklet's quantum
      if (!n) break;
      frames += n;
    }
    if (r >= 0) times.push((performance.now() - t0) / 1000);
    s.close();
  }
  times.sort((a, b) => a - b);
  return { seconds: frames / CHIP_RATE, times };
}, { song, runs });
const median = result.times[Math.floor(result.times.length / 2)];
console.log(`render ${path.basename(module)}: ${result.seconds.toFixed(1)} s of audio in 128-frame calls, ` +
  `median ${(median * 1000).toFixed(0)} ms of ${runs} runs: ${(result.seconds / median).toFixed(0)}x real time ` +
  `(runs ${result.times.map((t) => (t * 1000).toFixed(0)).join(' ')} ms)`);
await browser.close();
server.close();
