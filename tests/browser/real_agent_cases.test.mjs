// The web app's harder cases against the real agent (`vantle run` with the real Claude CLI
// and the fake model server): a rename of a session the agent no longer knows (404 at
// /v2, asked once more under /api), a hung agent whose stream stays open (reconnect after
// 75 s of silence, on the page's own clock), a session with a 2,000-message transcript,
// and native mode with this test playing the host app (its "api" and "sseConnect").
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { kTest, newContext, watchConsole } from "./harness.mjs";
import { api, failureReport, realAgentSuite, shots, until } from "./real_agent_support.mjs";

const suite = realAgentSuite();
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

// withPage: a fresh context and page for `run`, with its console watched, a failure report
// on error, and the context closed after.
async function withPage(server, name, options, run) {
  const context = await newContext(suite.browser, { deviceScaleFactor: 1, ...options });
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    await run(page, errors);
  } catch (e) {
    throw await failureReport(e, { page, server, errors, name });
  } finally {
    await context.close();
  }
}

const mine = (errors, expected) => errors.filter((e) => !expected.test(e));

test("a rename of a session deleted while the page was away is refused at /v2 and asked once more under /api",
  { timeout: kTest }, async () => {
    const id = randomUUID();
    let server = await suite.startAgent({ sessions: [{ id, name: "Rename me" }] });
    // Routes only see the page's own requests when no service worker stands between.
    await withPage(server, "real-patch", { viewport: DESKTOP, serviceWorkers: "block" }, async (page, errors) => {
      const patches = [];
      page.on("response", (r) => {
        if (r.request().method() === "PATCH") patches.push(`${r.status()} ${new URL(r.url()).pathname}`);
      });
      await page.goto(server.url + "/");
      await page.click('.session-item:has-text("Rename me")');
      await page.click('[aria-label="Session settings"]');
      await page.fill(".sheet input[type=text]", "Renamed");
      await page.click('.sheet button:has-text("Rename")');
      await page.waitForSelector('.session-item:has-text("Renamed")');
      assert.deepEqual(patches, [`200 /v2/sessions/${id}`]);

      // The page loses its stream and cannot open another, so it does not hear that the
      // session is deleted meanwhile; it still shows it.
      await page.route("**/v2/events*", (route) => route.abort());
      await server.halt();
      server = await suite.restart(server);
      assert.deepEqual(await api(server, "DELETE", `/v2/sessions/${id}`), { ok: true });
      await page.fill(".sheet input[type=text]", "Too late");
      await page.click('.sheet button:has-text("Rename")');
      await page.waitForSelector('.toast:has-text("Could not rename the session — agent rejected it")');
      assert.deepEqual(patches.slice(1), [`404 /v2/sessions/${id}`, `404 /api/sessions/${id}`]);
      await page.screenshot({ path: path.join(shots, "real-desktop-rename-refused.png") });

      // Back on the stream, the page learns the session is gone.
      await page.unroute("**/v2/events*");
      await page.waitForSelector(".session-item", { state: "detached" });
      assert.equal(patches.length, 3);
      assert.deepEqual(mine(errors, /Failed to load resource|ERR_CONNECTION_REFUSED|ERR_FAILED|EventSource/), [], server.log());
    });
  });

test("a hung agent whose stream stays open is left after 75 s without traffic for a new stream",
  { timeout: kTest }, async () => {
    const server = await suite.startAgent();
    await withPage(server, "real-silence", { viewport: DESKTOP }, async (page, errors) => {
      let streams = 0;
      page.on("request", (r) => { if (new URL(r.url()).pathname === "/v2/events") streams++; });
      await page.clock.install();
      await page.goto(server.url + "/");
      await page.waitForSelector(".conn-dot.connected");
      const first = await page.evaluate(() => window.__vantleApp.connection.state.clientId);
      assert.ok(first);
      assert.equal(streams, 1);

      // Frozen, the agent keeps its connections but sends nothing, pings included.
      server.pause();
      try {
        await page.clock.runFor(60_000);
        assert.equal(streams, 1);
        await page.clock.runFor(31_000);
        await until(() => streams === 2, "a second stream");
      } finally {
        server.resume();
      }
      // The agent, running again, greets the new stream with a new client ID.
      await until(() => page.evaluate((c) => {
        const s = window.__vantleApp.connection.state;
        return s.connection === "connected" && s.clientId && s.clientId !== c;
      }, first), "the greeting of the new stream");
      assert.equal(streams, 2);
      assert.deepEqual(mine(errors, /Failed to load resource|EventSource/), [], server.log());
    });
  });

// longTranscript: a Claude transcript of `n` messages, questions and answers in turn,
// numbered from 1, as the CLI writes them.
function longTranscript(id, cwd, n) {
  const lines = [];
  const t0 = Date.parse("2026-03-01T10:00:00Z");
  let parent = null;
  for (let i = 1; i <= n; i++) {
    const uuid = randomUUID();
    const common = { parentUuid: parent, isSidechain: false, userType: "external", cwd, sessionId: id,
      version: "2.1.0", uuid, timestamp: new Date(t0 + i * 1000).toISOString() };
    if (i % 2) {
      lines.push({ ...common, type: "user", message: { role: "user", content: `Question ${i}` } });
    } else {
      lines.push({ ...common, type: "assistant", requestId: `req_${i}`, message: { id: `msg_${i}`, type: "message",
        role: "assistant", model: "claude-test", content: [{ type: "text", text: `Answer ${i}` }],
        stop_reason: "end_turn", stop_sequence: null, usage: { input_tokens: 10, output_tokens: 5 } } });
    }
    parent = uuid;
  }
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

test("a session with a 2,000-message transcript opens on a small page of rows, loads older ones and reopens from its cache",
  { timeout: kTest }, async () => {
    const id = randomUUID();
    const server = await suite.startAgent({ sessions: [{ id, name: "Long history" }] });
    const demo = path.join(server.env.VANTLE_PROJECTS_DIR, "demo");
    const folder = path.join(server.home, ".claude", "projects", "-demo");
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, `${id}.jsonl`), longTranscript(id, demo, 2000));
    const whole = await api(server, "GET", `/v2/sessions/${id}/messages?limit=1`);
    assert.equal(whole.msgSeq, 2000, JSON.stringify(whole).slice(0, 400));

    await withPage(server, "real-long", { viewport: PHONE, hasTouch: true }, async (page, errors) => {
      const fetched = [];
      page.on("request", (r) => {
        const u = new URL(r.url());
        if (u.pathname.endsWith("/messages")) fetched.push(Object.fromEntries(u.searchParams));
      });
      await page.goto(server.url + "/");
      await page.click('.session-item:has-text("Long history")');
      await page.waitForSelector('.msg:has-text("Answer 2000")');
      assert.ok(await page.locator(".msg").count() <= 100);
      await page.screenshot({ path: path.join(shots, "real-phone-long-history.png") });

      // Reading upwards shows the cached rows page by page, then asks the agent for what
      // lies before them.
      const reachTop = () => page.evaluate(() => { document.querySelector(".messages").scrollTop = 0; });
      await until(async () => {
        await reachTop();
        return fetched.some((q) => q.before);
      }, "a request for older messages");
      const older = fetched.find((q) => q.before);
      assert.equal(older.limit, "500");
      await until(async () => {
        await reachTop();
        return (await page.locator('.msg:has-text("Answer 1700")').count()) === 1;
      }, "an older message on screen");
      assert.deepEqual(mine(errors, /^$/), [], server.log());

      // Opened again, the conversation comes from the browser's cache and is only brought
      // up to date from its mark.
      fetched.length = 0;
      await page.reload();
      await page.waitForSelector('.msg:has-text("Answer 2000")');
      await until(() => fetched.length > 0, "the refresh after the reload");
      assert.ok(fetched.every((q) => q.rev && Number(q.from) > 0), JSON.stringify(fetched));
    });
  });

// nativeSide: the host app's half of the bridge, in this process: "api" messages become
// calls to the agent with its token, "sseConnect" opens the agent's stream and hands each
// event to the page's onSSE. Gives {calls, close}.
async function nativeSide(page, server) {
  const calls = [];
  const streams = [];
  await page.exposeFunction("__testNativeApi", async (text) => {
    const m = JSON.parse(text);
    calls.push(`${m.method} ${m.path.split("?")[0]}`);
    let reply;
    try {
      const r = await fetch(server.url + m.path, { method: m.method, body: m.body || undefined,
        headers: { ...m.headers, Authorization: "Bearer " + server.token } });
      reply = { status: r.status, headers: Object.fromEntries(r.headers), body: await r.text() };
    } catch (e) {
      reply = { status: 0, headers: {}, body: String(e) };
    }
    await page.evaluate(([id, rep]) => window.__vantleBridge.onAPI(id, rep), [m.id, reply]).catch(() => {});
  });
  await page.exposeFunction("__testNativeSse", async () => {
    calls.push("sseConnect");
    const stop = new AbortController();
    streams.push(stop);
    try {
      const r = await fetch(`${server.url}/v2/events?token=${server.token}`, { signal: stop.signal });
      const decoder = new TextDecoder();
      let buf = "";
      for await (const chunk of r.body) {
        buf += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buf.indexOf("\n\n")) >= 0) {
          const frame = buf.slice(0, end);
          buf = buf.slice(end + 2);
          let name = "message";
          const data = [];
          for (const line of frame.split("\n")) {
            if (line.startsWith("event:")) name = line.slice(6).trim();
            else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
          }
          if (data.length) await page.evaluate(([n, d]) => window.__vantleBridge.onSSE(n, d), [name, data.join("\n")]);
        }
      }
    } catch {
      // the stream ended with the test
    }
    await page.evaluate(() => window.__vantleBridge.onSSEStatus("disconnected")).catch(() => {});
  });
  await page.addInitScript(() => {
    window.VantleNativeBridge = {
      api: (t) => window.__testNativeApi(t),
      sseConnect: (t) => window.__testNativeSse(t),
      haptic() {}, logout() {}, showNotification() {},
    };
  });
  return { calls, close: () => streams.forEach((s) => s.abort()) };
}

test("native: the page's calls and its event stream go through the host app to the real agent",
  { timeout: kTest }, async () => {
    const server = await suite.startAgent();
    await withPage(server, "real-native", { viewport: PHONE, hasTouch: true }, async (page, errors) => {
      const direct = [];
      page.on("request", (r) => {
        const p = new URL(r.url()).pathname;
        if (p.startsWith("/v2/") || p.startsWith("/api/")) direct.push(p);
      });
      const native = await nativeSide(page, server);
      try {
        await page.goto(server.url + "/");
        await page.click("text=New");
        await page.selectOption(".sheet select >> nth=0", "demo");
        await page.fill(".sheet input[type=text]", "Native run");
        await page.click("text=Create session");
        await page.waitForSelector('.conv-title:has-text("Native run")');
        await page.fill("textarea[aria-label=Message]", "say hello");
        await page.click("[aria-label=Send]");
        await page.waitForSelector('.msg.assistant:has-text("Hello from the fake model.")');
        await page.waitForSelector(".msg-footer");
        await page.screenshot({ path: path.join(shots, "real-phone-native.png") });
      } finally {
        native.close();
      }
      assert.deepEqual(direct, []);
      const { calls } = native;
      assert.equal(calls.filter((c) => c === "sseConnect").length, 1, calls.join("\n"));
      for (const want of ["GET /v2/info", "POST /v2/sessions"]) assert.ok(calls.includes(want), calls.join("\n"));
      assert.equal(calls.filter((c) => /^POST \/v2\/sessions\/[^/]+\/send$/.test(c)).length, 1, calls.join("\n"));
      assert.ok(calls.some((c) => /^GET \/v2\/sessions\/[^/]+\/messages$/.test(c)), calls.join("\n"));
      assert.deepEqual(errors, [], server.log());
    });
  });
