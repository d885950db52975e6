// The service worker keeps the app's shell from its install: after a single visit the page
// reloads with the network gone, and the open session's cached history is drawn as Markdown.
// The tree is the one the agent embeds (scripts/build-webapp.mjs), served as files from a
// loopback server that stands in for the agent's "/" and hands the API to the fake agent
// (hosted: the built page carries no token).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { repo, modules, launchBrowser, newContext, startAgent, until, kTest } from './support.mjs';

const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, 'build/webapp-browser'));
const tree = path.join(out, 'served-tree');
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json' };
let browser;
let server;
let agent;
let base;

// toAgent hands an API call (and the event stream) to the fake agent as it came.
function toAgent(req, res) {
  const upstream = http.request(agent.base + req.url, { method: req.method, headers: req.headers }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  upstream.on('error', () => res.destroy());
  req.pipe(upstream);
}

before(async () => {
  execFileSync(process.execPath, [path.join(repo, 'scripts/build-webapp.mjs'), '--src', path.join(repo, 'my'), '--modules', modules,
    '--out', tree, '--cpp', path.join(out, 'served-tree.cpp')]);
  agent = await startAgent(out, '--hosted');
  server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://localhost').pathname;
    if (/^\/(v2|api|auth)\//.test(p)) return toAgent(req, res);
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
  agent?.child.kill('SIGTERM');
});

test('after one visit the page reloads offline, with its stylesheet, and draws the cached history as Markdown', { timeout: kTest }, async () => {
  const context = await newContext(browser, { viewport: { width: 390, height: 844 } });
  await context.addCookies([{ name: 'session', value: 'ok', url: base }]);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource|ERR_INTERNET_DISCONNECTED|EventSource/.test(m.text())) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.goto(base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.md strong:has-text("2000")');
  // The worker is installed and controls the page; the history is in the browser's database.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  await until(() => page.evaluate(() => new Promise((resolve) => {
    const open = indexedDB.open('vantle');
    open.onsuccess = () => {
      const count = open.result.transaction('history-v2').objectStore('history-v2').count();
      count.onsuccess = () => { open.result.close(); resolve(count.result > 0); };
    };
    open.onerror = () => resolve(false);
  })), 'the history kept in the browser');
  const cached = await page.evaluate(async () => {
    const names = await caches.keys();
    const cache = await caches.open(names.find((n) => n.startsWith('vantle-shell-')));
    return (await cache.keys()).map((r) => new URL(r.url).pathname);
  });
  for (const p of ['/', '/js/bundle.js', '/css/style.css']) assert.ok(cached.includes(p), `${p} not cached: ${cached.join(' ')}`);
  assert.equal(await page.evaluate(() => [...document.styleSheets].filter((s) => s.href && new URL(s.href).pathname === '/css/style.css').length), 1);
  await context.setOffline(true);
  await page.reload();
  // The styles and the Markdown parser came from the cache: bold is bold, code is a block.
  await page.waitForSelector('.msg.assistant .md strong:has-text("2000")');
  assert.equal(await page.locator('.msg.assistant:has-text("**")').count(), 0);
  assert.ok(await page.locator('.md pre code').count() > 0);
  assert.ok(await page.evaluate(() => [...document.styleSheets].some((s) => s.href && new URL(s.href).pathname === '/css/style.css' && s.cssRules.length > 0)));
  assert.deepEqual(errors, []);
  await context.close();
});
