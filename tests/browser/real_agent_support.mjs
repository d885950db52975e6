// real_agent_support.mjs: what the browser tests against the real agent share: the fake
// Messages API the real Claude CLI talks to, `vantle run` with a "demo" project using that
// CLI, polling waits, and direct calls to the agent's API.
//
//   const suite = realAgentSuite();          // registers before/after: model, browser, clean-up
//   const server = await suite.startAgent({ sessions: [{ id, name }] });
//   ... suite.browser.newContext(...), await until(() => ..., "what"), await api(server, "GET", p)
// Screenshots go to VANTLE_TEST_OUT/screenshots (default build/test/webapp-browser).
import { after, before } from "node:test";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { claudeEnv, kWait, launchBrowser, startModel, startServer, until } from "./harness.mjs";

export { kWait, until };

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, "build/test/webapp-browser"));
export const shots = path.join(out, "screenshots");

// realAgentSuite: starts the fake model and Chromium before the file's tests and ends
// them, every agent and every folder after.
export function realAgentSuite() {
  const suite = { browser: null, model: null };
  const servers = [];
  const folders = [];
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    suite.model = await startModel(out);
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    for (const s of servers.reverse()) await s.stop().catch(() => {});
    suite.model?.child.kill("SIGTERM");
    for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
  });
  // startAgent: `vantle run` with one project folder, "demo", using the real CLI; each of
  // `sessions` ({id, name}) is a stored session of that project.
  suite.startAgent = async ({ sessions = [] } = {}) => {
    const projects = fs.mkdtempSync(path.join(os.tmpdir(), "vantle-projects-"));
    folders.push(projects);
    const demo = path.join(projects, "demo");
    fs.mkdirSync(demo);
    const server = await startServer({
      sessions: sessions.map((s) => ({ ...s, project: demo })),
      env: claudeEnv(suite.model, projects),
    });
    servers.push(server);
    return server;
  };
  // restart: the same agent again (port, folders, token) after halt().
  suite.restart = async (server) => {
    const next = await startServer({ again: server });
    servers.push(next);
    return next;
  };
  return suite;
}

// drawnOnce: waits until exactly one element matches; a row may show twice for a moment
// while the history takes over from the live stream.
export const drawnOnce = (page, selector) =>
  until(async () => (await page.locator(selector).count()) === 1, selector + " drawn once");

// api: one call to the agent with its token; resolves the reply's JSON.
export async function api(server, method, target, body) {
  const r = await fetch(server.url + target, {
    method,
    headers: { Authorization: "Bearer " + server.token, "Content-Type": "application/json" },
    body: body && JSON.stringify(body),
  });
  return r.json();
}

// failureReport: what the page showed and what the agent logged, for a failed test.
export async function failureReport(e, { page, server, errors, name }) {
  await page.screenshot({ path: path.join(shots, `${name}-failure.png`) }).catch(() => {});
  return new Error(`${e.message}\n--- agent log ---\n${server?.log()}\n--- console ---\n${errors.join("\n")}`);
}
