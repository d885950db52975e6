// What the web app's browser tests and its speed benchmark share: the page files built the
// way the served tree has them, the fake agent as a child process, and Debian's Chromium.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export const repo = path.resolve(import.meta.dirname, '../..');
export const modules = process.env.VANTLE_NPM_MODULES || path.join(repo, '.tools/npm/node_modules');
export const TOKEN = 'fake-agent-token';
// kWait bounds every wait on the page or the agent, and kTest a whole test: generous, since
// CI runs these on two cores that other builds load. Nothing waits on time itself.
export const kWait = 90_000;
export const kTest = 600_000;
const require = createRequire(path.join(modules, 'noop.js'));

// buildTree bundles the app into <out>/tree as the served tree has it (the module with its
// chunks, the one stylesheet, the fonts, mermaid) and makes <out>/screenshots; it gives the
// esbuild metafile.
export async function buildTree(out) {
  const tree = path.join(out, 'tree');
  fs.rmSync(tree, { recursive: true, force: true });
  fs.mkdirSync(path.join(tree, 'css'), { recursive: true });
  fs.mkdirSync(path.join(out, 'screenshots'), { recursive: true });
  const esbuild = require('esbuild');
  const result = await esbuild.build({
    entryPoints: { 'js/bundle': path.join(repo, 'my/src/app/main.jsx') },
    outdir: tree, bundle: true, minify: true, format: 'esm', splitting: true, chunkNames: 'js/chunks/[name]-[hash]',
    target: ['es2020'], jsx: 'automatic', jsxImportSource: 'preact',
    nodePaths: [modules], loader: { '.js': 'jsx' }, logLevel: 'warning', metafile: true,
    define: { 'process.env.NODE_ENV': '"production"' },
  });
  await esbuild.build({
    entryPoints: [path.join(repo, 'my/css/style.css')], outdir: path.join(tree, 'css'), bundle: true, minify: true,
    external: ['*.woff2'], logLevel: 'warning',
  });
  fs.mkdirSync(path.join(tree, 'fonts'));
  for (const [from, to] of [['400', 'Regular'], ['700', 'Bold']]) {
    fs.copyFileSync(path.join(modules, `@fontsource/jetbrains-mono/files/jetbrains-mono-latin-${from}-normal.woff2`), path.join(tree, `fonts/JetBrainsMono-${to}.woff2`));
  }
  fs.copyFileSync(path.join(modules, 'mermaid/dist/mermaid.min.js'), path.join(tree, 'mermaid.min.js'));
  return result.metafile;
}

// startAgent runs the fake agent over <out>/tree; the caller ends agent.child.
export async function startAgent(out, ...flags) {
  const child = spawn(process.execPath, [path.join(repo, 'tests/fakes/fake_agent.js'), path.join(out, 'tree'), ...flags], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (c) => reject(new Error(`fake agent exited ${c}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    child,
    control: (sw) => fetch(`${base}/__control`, { method: 'POST', body: JSON.stringify(sw) }).then((r) => r.json()),
    requests: () => fetch(`${base}/__control/requests`).then((r) => r.json()),
    api: (method, p, body) => fetch(`${base}${p}`, { method, headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) }).then((r) => r.json()),
  };
}

// newContext: a browser context whose waits (selectors, clicks, functions, navigation) all
// have the generous bound.
// VANTLE_TEST_CPU_SLOWDOWN=N runs every page N times slower, to try the tests as a loaded
// machine would run them.
export async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(kWait);
  const rate = Number(process.env.VANTLE_TEST_CPU_SLOWDOWN || 0);
  if (rate > 1) {
    context.on('page', async (page) => {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate });
    });
  }
  return context;
}

// until polls fn (page or agent state the page cannot wait on itself) until it is true.
export async function until(fn, what) {
  const end = Date.now() + kWait;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function launchBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'], timeout: kWait });
}
