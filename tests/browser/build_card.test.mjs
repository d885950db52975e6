// The shared-build card in Chromium: a build shared with the real `vantle share` through the
// fake gateway, its install link in a reply of the (fake) agent, and the card the web app
// draws from the metadata it decrypts in the browser with the key of the link's fragment;
// after a revoke the same card says the link expired.
//
// Environment: VANTLE_BIN (the built executable), VANTLE_TEST_OUT (a build folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { kTest, newContext, vantleBin, nodeModules } from "./harness.mjs";
import { repo, buildTree, startAgent, launchBrowser } from "../webapp/support.mjs";

const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, "build/test/webapp-browser"), "build-card");
let browser, agent, gateway, home;

// startGateway: tests/fakes/fake_gateway.js with its build API; resolves its address.
async function startGateway() {
  const child = spawn(process.execPath, [path.join(repo, "tests/fakes/fake_gateway.js"), nodeModules, JSON.stringify({ token: "tok-card" })],
    { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const addr = await new Promise((resolve, reject) => {
    lines.on("line", (l) => { const e = JSON.parse(l); if (e.event === "listening") resolve(e.addrs[0]); });
    child.once("exit", (c) => reject(new Error(`fake gateway exited ${c}`)));
  });
  return { child, addr };
}

// share: `vantle share ARGS` as a logged-in user of the fake gateway.
function share(...args) {
  const r = spawnSync(vantleBin, ["share", ...args], {
    encoding: "utf8",
    timeout: 120_000,
    env: {
      HOME: home, XDG_CONFIG_HOME: path.join(home, "config"), XDG_DATA_HOME: path.join(home, "data"),
      PATH: "/usr/bin:/bin", VANTLE_GATEWAY_URL: `ws://${gateway.addr}/tunnel`,
      ...Object.fromEntries(["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"].filter((k) => process.env[k]).map((k) => [k, process.env[k]])),
    },
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

before(async () => {
  await buildTree(out);
  home = fs.mkdtempSync(path.join(os.tmpdir(), "vantle-card-"));
  fs.mkdirSync(path.join(home, "config/vantle"), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, "config/vantle/credentials.json"), '{"token":"tok-card","slug":"me"}', { mode: 0o600 });
  fs.mkdirSync(path.join(home, "src/res/values"), { recursive: true });
  fs.writeFileSync(path.join(home, "src/AndroidManifest.xml"),
    '<manifest xmlns:android="http://schemas.android.com/apk/res/android" package="com.example.card" android:versionCode="12" ' +
    'android:versionName="3.4.5"><uses-sdk android:minSdkVersion="28"/><application android:label="@string/app_name"/></manifest>\n');
  fs.writeFileSync(path.join(home, "src/res/values/strings.xml"), '<resources><string name="app_name">Card Demo</string></resources>');
  const built = spawnSync("/usr/bin/aapt", ["package", "-f", "-M", path.join(home, "src/AndroidManifest.xml"), "-S", path.join(home, "src/res"),
    "-I", "/usr/share/android-framework-res/framework-res.apk", "-F", path.join(home, "card.apk")], { encoding: "utf8" });
  assert.equal(built.status, 0, built.stderr);
  gateway = await startGateway();
  agent = await startAgent(out);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  agent?.child.kill("SIGTERM");
  gateway?.child.kill("SIGTERM");
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("an install link in a reply is a card with the decrypted name, version, minimum system and size", { timeout: kTest }, async () => {
  const result = JSON.parse(share(path.join(home, "card.apk"), "--json", "--ttl", "2h"));
  const link = result.url;
  assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/b\/[A-Za-z0-9_-]{22}#[A-Za-z0-9_-]{43}$/);

  const context = await newContext(browser, { viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  const fetched = [];
  page.on("request", (r) => { if (r.url().includes("/b/")) fetched.push(r.url()); });
  await page.goto(agent.base + "/");
  await page.click("text=New");
  await page.selectOption(".sheet select >> nth=0", "demo");
  await page.fill(".sheet input[type=text]", "Card");
  await page.click("text=Create session");
  await page.waitForSelector('.conv-title:has-text("Card")');
  await page.fill("textarea[aria-label=Message]", `Share it [[link ${link}]]`);
  await page.click("[aria-label=Send]");
  // The streamed row gives way to the history's; then one card stands.
  const shown = await page.waitForFunction(() => {
    const cards = document.querySelectorAll(".msg.assistant .build-card");
    return cards.length === 1 && /Card Demo/.test(cards[0].textContent) && { text: cards[0].textContent, href: cards[0].getAttribute("href") };
  });
  const { text, href } = await shown.jsonValue();
  assert.match(text, /Card Demo/);
  assert.match(text, /3\.4\.5/);
  assert.match(text, /min 28/);
  assert.match(text, /\d+ (B|KB)/);
  assert.match(text, /expires/);
  assert.equal(href, link);
  // The key never left the page: only the metadata blob was asked for, by its ID.
  assert.deepEqual([...new Set(fetched.map((u) => new URL(u).pathname))], [`/b/${result.id}/meta`]);
  assert.ok(fetched.every((u) => !u.includes(link.split("#")[1])));
  await page.screenshot({ path: path.join(out, "build-card.png") });

  // Revoked: the same link's card now says it expired.
  share("--revoke", result.id);
  await page.reload();  // the open session comes back by itself
  await page.waitForFunction(() => /This build link has expired/.test(document.querySelector(".msg.assistant .build-card")?.textContent || ""));
  await context.close();
});
