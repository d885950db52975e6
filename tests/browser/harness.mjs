// harness.mjs: what the browser tests share: a sandboxed home, the built `vantle run` on a
// free loopback port, raw HTTP requests with any Host header, and Debian's chromium driven by
// playwright-core.
//
//   const server = await startServer({ sessions: [{ id, project }] });
//   const browser = await launchBrowser();
//   ... server.url, server.token ...
//   await browser.close(); await server.stop();
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
export const vantleBin = process.env.VANTLE_BIN || path.join(repo, "build/test/agent/vantle");
export const nodeModules = process.env.VANTLE_NODE_MODULES || path.join(repo, ".tools/npm/node_modules");
const require = createRequire(path.join(nodeModules, "noop.js"));
const { chromium } = require("playwright-core");
export const chromiumPath = process.env.VANTLE_CHROMIUM || "/usr/bin/chromium";

// kWait: the bound of every wait (a start, a request, the page's state); generous, since CI
// runs these on two cores that other builds load and a real CLI turn is slow there.
export const kWait = 90_000;
// kTest: the bound of a whole test, many such waits long.
export const kTest = 900_000;

// freePort: a loopback port that was free a moment ago, below the kernel's ephemeral range,
// where the outgoing connections of the tests running beside this one do not take it
// before the agent under test binds it.
async function freePort() {
  const tryPort = (port) =>
    new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once("error", reject);
      s.listen(port, "127.0.0.1", () => {
        const bound = s.address().port;
        s.close(() => resolve(bound));
      });
    });
  let low = 32768;
  try {
    low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]) || low;
  } catch {}
  for (let attempt = 0; low - 10000 > 1000 && attempt < 100; ++attempt) {
    try {
      return await tryPort(10000 + Math.floor(Math.random() * (low - 10000)));
    } catch {}
  }
  return tryPort(0);
}

// request: one HTTP request to the server; resolves {status, headers, body}.
export function request(port, target, { method = "GET", headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: target, method,
      headers: { Host: `localhost:${port}`, ...headers }, timeout: kWait }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("timeout", () => req.destroy(new Error("request timed out: " + target)));
    req.on("error", reject);
    req.end();
  });
}

function sessionMeta(id, project, name = "browser test") {
  const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
  return JSON.stringify({ id, name, project, permissionMode: "default",
    createdAt: now, updatedAt: now, messageCount: 0 });
}

// startServer: `vantle run` in a fresh home; `sessions` ({id, project, name}) are written as
// session files before it starts, `config` (file name to text) into its configuration
// folder, `env` is added to its environment. Resolves once /health answers. To start it
// again on the same port and folder after halt(): startServer({ again }).
export async function startServer({ sessions = [], config = {}, env: extraEnv = {}, again } = {}) {
  const root = again ? again.root : fs.mkdtempSync(path.join(os.tmpdir(), "vantle-browser-"));
  const dataDir = path.join(root, "data", "vantle");
  fs.mkdirSync(path.join(dataDir, ".sessions"), { recursive: true, mode: 0o700 });
  const configDir = path.join(root, "config", "vantle");
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  for (const [name, text] of Object.entries(config)) fs.writeFileSync(path.join(configDir, name), text, { mode: 0o600 });
  for (const s of sessions) {
    fs.writeFileSync(path.join(dataDir, ".sessions", s.id + ".meta.json"), sessionMeta(s.id, s.project, s.name));
  }
  const port = again ? again.port : await freePort();
  extraEnv = again ? again.env : extraEnv;
  const env = {
    HOME: path.join(root, "home"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
    PATH: "/usr/bin:/bin",
    VANTLE_PORT: String(port),
    VANTLE_AUTO_UPDATE: "0",
    VANTLE_TELEMETRY: "0",
    ...extraEnv,
  };
  for (const keep of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[keep]) env[keep] = process.env[keep];
  }
  fs.mkdirSync(env.HOME, { recursive: true });
  const child = spawn(vantleBin, ["run"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => { log += d; });
  child.stderr.on("data", (d) => { log += d; });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const started = Date.now();
  for (;;) {
    if (child.exitCode !== null) throw new Error("vantle run ended early:\n" + log);
    try {
      const r = await request(port, "/health");
      if (r.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() - started > kWait) {
      child.kill("SIGKILL");
      throw new Error("vantle run did not answer /health:\n" + log);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const token = fs.readFileSync(path.join(dataDir, ".vantle-token"), "utf8").trim();
  return {
    port,
    url: `http://localhost:${port}`,
    token,
    root,
    env: extraEnv,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGCONT");  // a paused server takes no other signal
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
    home: env.HOME,
    // pause / resume: freeze the server with its connections left open (a hung agent),
    // and let it run on.
    pause() { child.kill("SIGSTOP"); },
    resume() { child.kill("SIGCONT"); },
    // halt: ends the server but keeps its folder (the page then finds no network).
    async halt() {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

// startModel: the fake Messages API (tests/fakes/fake_model_server.js) on a free port, its
// requests logged in `logDir`; resolves {child, base, log}.
export async function startModel(logDir) {
  fs.mkdirSync(logDir, { recursive: true });
  const log = path.join(logDir, `model-requests-${process.pid}.jsonl`);
  fs.rmSync(log, { force: true });
  const child = spawn(process.execPath, [path.join(repo, "tests/fakes/fake_model_server.js"), log],
    { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (l) => resolve(Number(l)));
    child.once("exit", (c) => reject(new Error(`fake model server exited ${c}`)));
  });
  return { child, base: `http://127.0.0.1:${port}`, log };
}

// claudeEnv: what `vantle run` needs to drive the real Claude CLI against the fake model.
export function claudeEnv(model, projectsDir) {
  return {
    ANTHROPIC_BASE_URL: model.base,
    ANTHROPIC_API_KEY: "dummy",
    DISABLE_AUTOUPDATER: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    VANTLE_CLAUDE_BIN: path.join(repo, ".tools/npm/node_modules/.bin/claude"),
    VANTLE_PROJECTS_DIR: projectsDir,
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    timeout: kWait,
  });
}

// newContext: a browser context whose waits (selectors, clicks, functions, navigation) all
// have the generous bound.
export async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(kWait);
  return context;
}

// until: polls `fn` until it is true, within kWait.
export async function until(fn, what) {
  const end = Date.now() + kWait;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// watchConsole: collects console errors and uncaught page errors of `page`.
export function watchConsole(page) {
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}
