// Screenshots of the page playing the demo, at a desktop's and a phone's
// width: node web/tests/screenshots.mjs SITE OUTDIR
import path from 'node:path';
import { launch, openPage, serve } from './harness.mjs';

const [site, out] = process.argv.slice(2);
const server = await serve(site);
const browser = await launch();
const sizes = [
  { name: 'web-desktop.png', viewport: { width: 1280, height: 1000 } },
  { name: 'web-phone.png', viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
];
for (const { name, ...options } of sizes) {
  const page = await openPage(browser, server.url, options);
  await page.click('#examples button');
  await page.waitForFunction(() => /line: (1[6-9]|[2-5]\d)\/63/.test(document.getElementById('status').textContent),
    null, { timeout: 20000 });
  await page.evaluate(() => document.activeElement.blur());
  await page.screenshot({ path: path.join(out, name), fullPage: true });
  console.log(path.join(out, name));
  await page.context().close();
}
await browser.close();
server.close();
