// Keeps the page, the WebAssembly and the examples for offline use. Online,
// every request goes to the network first and refreshes what is kept;
// offline, what is kept answers.
const CACHE = 'velda-v1';
const PAGE = ['./', 'index.html', 'style.css', 'app.js', 'velda-wasm.js', 'player-worklet.js', 'save-worker.js',
  'wav.js', 'icon.svg', 'velda.wasm', 'examples/index.json'];

self.addEventListener('install', (e) => {
  e.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll(PAGE);
    const names = await (await cache.match('examples/index.json')).json();
    await cache.addAll(names.map((n) => `examples/${n}`));
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (e) => {
  e.waitUntil((async () => {
    for (const key of await caches.keys()) if (key !== CACHE) await caches.delete(key);
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (e) => {
  const request = e.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  e.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const response = await fetch(request);
      if (response.ok) await cache.put(request, response.clone());
      return response;
    } catch (err) {
      const kept = await cache.match(request, { ignoreSearch: true });
      if (kept) return kept;
      throw err;
    }
  })());
});
