// The service worker keeps the app's shell from its install: after a single visit the page
// reloads with the network gone. The tree is the one the agent embeds (scripts/build-webapp.mjs),
// served as files from a loopback server that stands in for the agent's "/".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { repo, modules, launchBrowser, newContext, kTest } from './support.mjs';

const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, 'build/webapp-browser'));
const tree = path.join(out, 'served-tree');
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json' };
let browser;
let server;
let base;

before(async () => {
  execFileSync(process.execPath, [path.join(repo, 'scripts/build-webapp.mjs'), '--src', path.join(repo, 'my'), '--modules', modules,
    '--out', tree, '--cpp', path.join(out, 'served-tree.cpp')]);
  server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://localhost').pathname;
    const file = path.join(tree, p === '/' ? 'index.html' : path.normalize(p));
    if (!file.startsWith(tree + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
});

test('after one visit the page reloads offline', { timeout: kTest }, async () => {
  const context = await newContext(browser, { viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('.sidebar');
  // The worker is installed and controls the page; nothing else was loaded a second time.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const cached = await page.evaluate(async () => {
    const names = await caches.keys();
    const cache = await caches.open(names.find((n) => n.startsWith('vantle-shell-')));
    return (await cache.keys()).map((r) => new URL(r.url).pathname);
  });
  for (const p of ['/', '/js/bundle.js', '/css/app.css']) assert.ok(cached.includes(p), `${p} not cached: ${cached.join(' ')}`);
  await context.setOffline(true);
  await page.reload();
  await page.waitForSelector('.sidebar');
  assert.ok(await page.locator('.brand:has-text("Vantle")').isVisible());
  await context.close();
});
