// Pairing a phone through the hosted web host, in Chromium. The agent (the built `vantle
// run`, end-to-end encryption on, driving the real Claude CLI against the fake model server)
// is reached only through the fake gateway: a relay playing the web host serves the web app
// and every call from the tunnel. The page opens the printed pairing link, shows the
// fingerprint the agent logged, and a message and its streamed reply cross sealed: every
// marked body and every piece of the event stream that the gateway carried is an envelope,
// and no plain text of the conversation ever crossed it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startRelay } from "./hosted_relay.mjs";
import { claudeEnv, kTest, launchBrowser, newContext, startModel, startServer, until, watchConsole } from "./harness.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, "build/test/webapp-browser"));
const shots = path.join(out, "screenshots");
const kLinkLine = "[tunnel] E2E enabled - scan QR to connect: ";
const kFingerprintLine = "[e2e] handshake complete - fingerprint: ";

let browser;
let model;
let relay;
let server;
let projects;

// lineAfter: the rest of the first log line that holds `prefix`, once there is one.
async function lineAfter(prefix) {
  await until(() => server.log().includes(prefix), prefix);
  const log = server.log();
  const at = log.indexOf(prefix) + prefix.length;
  return log.slice(at, log.indexOf("\n", at)).trim();
}

const isEnvelope = (text) => {
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === "object" && Object.keys(v).sort().join() === "envelope,nonce" &&
      typeof v.envelope === "string" && typeof v.nonce === "string";
  } catch {
    return false;
  }
};

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  model = await startModel(out);
  relay = await startRelay({ token: "login" });
  projects = fs.mkdtempSync(path.join(os.tmpdir(), "vantle-projects-"));
  fs.mkdirSync(path.join(projects, "demo"));
  server = await startServer({
    config: { "credentials.json": '{"token":"login","slug":"acct"}' },
    env: { ...claudeEnv(model, projects), VANTLE_GATEWAY_URL: relay.gatewayURL, VANTLE_E2E: "1" },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  await relay?.stop().catch(() => {});
  model?.child.kill("SIGTERM");
  if (projects) fs.rmSync(projects, { recursive: true, force: true });
});

test("a phone pairs by the link's fragment through the web host, and the conversation crosses the gateway sealed",
  { timeout: kTest }, async () => {
    const link = await lineAfter(kLinkLine);  // printed once the tunnel is up
    const key = new URL(link).hash;
    assert.match(key, /^#[A-Za-z0-9_-]{43}$/);

    const context = await newContext(browser, { viewport: { width: 390, height: 844 }, hasTouch: true });
    const page = await context.newPage();
    const errors = watchConsole(page);
    const warnings = [];
    page.on("console", (m) => { if (m.type() === "warning" && m.text().startsWith("[vantle]")) warnings.push(m.text()); });
    try {
      // The link's address on the web host; its login page sends a logged-in user on to the app.
      await page.goto(relay.origin + "/login" + key);
      await page.click("[aria-label=Settings]");
      const shown = (await page.locator(".e2e-fingerprint").textContent()).trim();
      assert.match(shown, /^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$/);
      assert.equal(shown, await lineAfter(kFingerprintLine));
      assert.equal(new URL(page.url()).hash, "", "the key is taken out of the address");
      await page.screenshot({ path: path.join(shots, "pairing-fingerprint.png") });
      await page.click(".sheet [aria-label=Close]");
      await page.waitForSelector(".sheet", { state: "detached" });

      await page.click("text=New");
      await page.selectOption(".sheet select >> nth=0", "demo");
      await page.fill(".sheet input[type=text]", "Sealed run");
      await page.click("text=Create session");
      await page.waitForSelector('.conv-title:has-text("Sealed run")');
      await page.fill("textarea[aria-label=Message]", "say hello");
      await page.click("[aria-label=Send]");
      await page.waitForSelector('.msg.assistant:has-text("Hello from the fake model.")');
      await page.screenshot({ path: path.join(shots, "pairing-reply.png") });

      // What the gateway carried. The page itself is plain; everything of the conversation
      // went in envelopes, the event stream included.
      const seen = relay.seen;
      const stream = seen.filter((s) => s.kind === "chunk" && s.path === "/v2/events");
      assert.ok(stream.length > 0, "the event stream came through the gateway");
      assert.ok(stream.every((s) => s.marked && isEnvelope(s.text)), "every piece of the stream was sealed");
      const send = seen.find((s) => s.kind === "request" && /\/send$/.test(s.path));
      assert.ok(send?.marked, "the send was marked end-to-end");
      const plainMarked = seen.filter((s) => s.marked && s.text !== "" && !isEnvelope(s.text));
      assert.deepEqual(plainMarked.map((s) => `${s.kind} ${s.path}: ${s.text.slice(0, 80)}`), []);
      for (const secret of ["say hello", "Hello from the fake model", "Sealed run"]) {
        const leaked = seen.filter((s) => s.text.includes(secret));
        assert.deepEqual(leaked.map((s) => `${s.kind} ${s.path}`), [], `"${secret}" crossed the gateway in plain`);
      }
      // The page came through the tunnel without the local token: it never crossed the gateway.
      assert.ok(seen.some((s) => s.kind === "reply" && s.path === "/" && s.text.includes("__VANTLE_TOKEN__")));
      assert.deepEqual(seen.filter((s) => s.text.includes(server.token)).map((s) => `${s.kind} ${s.path}`), []);
      assert.deepEqual(warnings.filter((w) => /open|envelope/.test(w)), []);
    } catch (e) {
      await page.screenshot({ path: path.join(shots, "pairing-failure.png") }).catch(() => {});
      throw new Error(`${e.message}\n--- agent log ---\n${server.log()}\n--- console ---\n${errors.concat(warnings).join("\n")}`);
    } finally {
      await context.close();
    }
  });
