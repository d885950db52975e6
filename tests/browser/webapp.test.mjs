// Browser tests of the embedded web app: Debian's chromium, driven by playwright-core,
// against the built `vantle run` in a fresh home.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, createHmac } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { launchBrowser, newContext, request, startServer, watchConsole } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe("pages", () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test("the app's page carries the token and the build stamps, with no console error", async () => {
    const context = await newContext(browser, );
    const page = await context.newPage();
    const errors = watchConsole(page);
    const reply = await page.goto(server.url + "/", { waitUntil: "load" });
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()["cache-control"], "no-cache");
    assert.equal(await page.evaluate(() => window.__VANTLE_TOKEN__), server.token);
    const build = await page.evaluate(() => document.getElementById("vantle-build").innerHTML);
    assert.match(build, /^Build \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    const worker = await page.evaluate(async () => (await navigator.serviceWorker.ready).active.scriptURL);
    assert.match(worker, /\/sw\.js\?v=\d+$/);
    const html = await (await page.request.get(server.url + "/")).text();
    assert.ok(!html.includes("<!--TOKEN-->") && !html.includes("<!--BUILD-->") && !html.includes("<!--SW_VERSION-->"));
    const css = await request(server.port, "/css/style.css");
    assert.equal(css.status, 200);
    assert.match(css.headers["content-type"], /^text\/css/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the message view and its diagram library load under their policy", async () => {
    const context = await newContext(browser, );
    const page = await context.newPage();
    const errors = watchConsole(page);
    const reply = await page.goto(server.url + "/embed", { waitUntil: "load" });
    assert.equal(reply.status(), 200);
    assert.equal(await page.evaluate(() => typeof window.mermaid?.render), "function");
    const svg = await page.evaluate(async () => {
      window.mermaid.initialize({ startOnLoad: false, securityLevel: "strict" });
      return (await window.mermaid.render("d1", "graph TD; A-->B")).svg;
    });
    assert.match(svg, /<svg/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("an inline script that the policy does not name is refused", async () => {
    const context = await newContext(browser, );
    const page = await context.newPage();
    await page.goto(server.url + "/", { waitUntil: "load" });
    const ran = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__injected = true";
      document.head.appendChild(s);
      return window.__injected === true;
    });
    assert.equal(ran, false);
    await context.close();
  });

  test("/manifest.json follows the Host and the forwarding header", async () => {
    const cases = [
      { host: `localhost:${server.port}`, proto: undefined, start: `http://localhost:${server.port}/` },
      { host: `127.0.0.1:${server.port}`, proto: undefined, start: `http://127.0.0.1:${server.port}/` },
      { host: `localhost:${server.port}`, proto: "https", start: `https://localhost:${server.port}/` },
    ];
    for (const c of cases) {
      const headers = { Host: c.host };
      if (c.proto) headers["X-Forwarded-Proto"] = c.proto;
      const r = await request(server.port, "/manifest.json", { headers });
      assert.equal(r.status, 200);
      assert.equal(r.headers["content-type"], "application/manifest+json");
      const m = JSON.parse(r.body);
      assert.equal(m.start_url, c.start);
      assert.equal(m.icons[0].src, c.start + "icon-192.png");
    }
    // Every icon the manifest names is in the tree.
    const m = JSON.parse((await request(server.port, "/manifest.json")).body);
    for (const icon of m.icons) {
      const r = await request(server.port, new URL(icon.src).pathname);
      assert.equal(r.status, 200, icon.src);
      assert.equal(r.headers["content-type"], "image/png");
    }
  });
});

describe("service worker", () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test("offline, the shell comes from the cache and the API never does", async () => {
    const context = await newContext(browser, );
    const page = await context.newPage();
    await page.goto(server.url + "/", { waitUntil: "load" });
    await page.evaluate(async () => { await navigator.serviceWorker.ready; });
    // Once the worker controls the page, its fetches fill the shell cache.
    await page.reload({ waitUntil: "load" });
    assert.equal(await page.evaluate(() => !!navigator.serviceWorker.controller), true);
    const info = await page.evaluate(async () => {
      const r = await fetch("/v2/info", { headers: { Authorization: "Bearer " + window.__VANTLE_TOKEN__ } });
      return r.status;
    });
    assert.equal(info, 200);
    await page.evaluate(async () => {
      const c = new AbortController();
      const r = await fetch("/v2/events?token=" + encodeURIComponent(window.__VANTLE_TOKEN__), { signal: c.signal });
      c.abort();
      return r.status;
    }).catch(() => {});
    // Wait until the worker has stored the shell.
    await page.waitForFunction(async () => {
      const names = await caches.keys();
      const shell = names.find((n) => n.startsWith("vantle-shell-"));
      if (!shell) return false;
      const keys = (await (await caches.open(shell)).keys()).map((r) => new URL(r.url).pathname);
      return keys.includes("/") && keys.includes("/js/bundle.js");
    });
    const cached = await page.evaluate(async () => {
      const out = [];
      for (const name of await caches.keys()) {
        for (const r of await (await caches.open(name)).keys()) out.push(new URL(r.url).pathname);
      }
      return out;
    });
    assert.ok(cached.every((p) => !p.startsWith("/v2/") && !p.startsWith("/api/")), cached.join(" "));

    await server.halt();
    await page.reload({ waitUntil: "load" });
    assert.equal(await page.title(), "Vantle");
    assert.equal(await page.evaluate(() => !!document.getElementById("app")), true);
    for (const target of ["/v2/info", "/v2/events", "/api/info"]) {
      const outcome = await page.evaluate(async (t) => {
        try {
          const r = await fetch(t);
          return "answered " + r.status;
        } catch {
          return "failed";
        }
      }, target);
      assert.equal(outcome, "failed", target);
    }
    await context.close();
  });
});

describe("signed file views", () => {
  const sessionId = "0b6f3a52-8d4c-4e59-9a37-6c1d2e3f4a5b";
  const otherId = "7c2e9d41-1a5b-4f6c-8e3d-2b4a6c8e0f1d";
  let server;
  let work;
  let outside;
  let link;
  before(async () => {
    work = fs.mkdtempSync("/tmp/vantle-work-");
    outside = fs.mkdtempSync("/tmp/vantle-outside-");
    fs.writeFileSync(path.join(outside, "secret.txt"), "SECRET");
    fs.writeFileSync(path.join(work, "page.html"),
      "<!doctype html><html><head><title>page</title></head><body><p id=p>hello</p>" +
      "<script>document.title = 'origin:' + window.origin;</script></body></html>");
    fs.writeFileSync(path.join(work, "viz.html"), '<div class="viz-grid"><div class="viz-stat">42</div></div>');
    fs.writeFileSync(path.join(work, "pic.png"), fs.readFileSync(new URL("../../my/art/icon.svg", import.meta.url)));
    fs.symlinkSync(path.join(outside, "secret.txt"), path.join(work, "link.txt"));
    fs.symlinkSync(outside, path.join(work, "out"));
    server = await startServer({ sessions: [{ id: sessionId, project: work }, { id: otherId, project: outside }] });
    const r = await request(server.port, `/v2/sessions/${sessionId}/files/view`,
      { headers: { Authorization: "Bearer " + server.token } });
    assert.equal(r.status, 200, r.body);
    link = JSON.parse(r.body).url;
  });
  after(async () => {
    await server?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  });

  test("an HTML file opens sandboxed, with no way to the token", async () => {
    const context = await newContext(browser, );
    const page = await context.newPage();
    const reply = await page.goto(server.url + link + "page.html", { waitUntil: "load" });
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()["content-security-policy"], "sandbox allow-scripts allow-forms allow-popups allow-modals; frame-ancestors 'self'");
    assert.equal(await page.title(), "origin:null");
    const probe = await page.evaluate(async () => {
      const out = { token: typeof window.__VANTLE_TOKEN__ };
      try { localStorage.getItem("x"); out.storage = "readable"; } catch { out.storage = "denied"; }
      try {
        const text = await (await fetch("/")).text();
        out.app = text.includes("__VANTLE_TOKEN__") ? "read" : "opaque";
      } catch {
        out.app = "denied";
      }
      return out;
    });
    assert.deepEqual(probe, { token: "undefined", storage: "denied", app: "denied" });
    await context.close();
  });

  test("a visualization fragment is wrapped into a styled page", async () => {
    const context = await newContext(browser, );
    const page = await context.newPage();
    await page.goto(server.url + link + "viz.html", { waitUntil: "load" });
    const look = await page.evaluate(async () => ({
      padding: getComputedStyle(document.body).paddingTop,
      grid: getComputedStyle(document.querySelector(".viz-grid")).display,
      state: await window.openai.setWidgetState({ a: 1 }).then(() => window.openai.widgetState.a),
    }));
    assert.deepEqual(look, { padding: "16px", grid: "grid", state: 1 });
    await context.close();
  });

  // The app is of another origin than the page in its frame: it asks for its theme in the
  // link, and the page takes it whatever the system's scheme.
  test("a visualization fragment takes the theme the link asks for", async () => {
    const cases = [
      { system: "light", query: "?theme=dark", background: "rgb(13, 17, 23)" },
      { system: "dark", query: "?theme=light", background: "rgb(255, 255, 255)" },
      { system: "dark", query: "", background: "rgb(13, 17, 23)" },
      { system: "light", query: "?theme=dark%22%3E%3Cb%3E", background: "rgb(255, 255, 255)" },
    ];
    for (const c of cases) {
      const context = await newContext(browser, { colorScheme: c.system });
      const page = await context.newPage();
      await page.goto(server.url + link + "viz.html" + c.query, { waitUntil: "load" });
      const look = await page.evaluate(() => ({
        background: getComputedStyle(document.documentElement).backgroundColor,
        injected: document.querySelectorAll("b").length,
      }));
      assert.deepEqual(look, { background: c.background, injected: 0 }, JSON.stringify(c));
      await context.close();
    }
  });

  test("every file carries the sandbox policy", async () => {
    const r = await request(server.port, link + "pic.png");
    assert.equal(r.status, 200);
    assert.equal(r.headers["content-security-policy"], "sandbox allow-scripts allow-forms allow-popups allow-modals; frame-ancestors 'self'");
    assert.equal(r.headers["referrer-policy"], "no-referrer");
  });

  // viewToken: a token signed as the agent signs them, for any expiry.
  function viewToken(id, expiry) {
    const key = createHash("sha256").update("vantle-viewkey" + server.token).digest();
    const mac = createHmac("sha256", key).update(id + "\0" + expiry).digest();
    return expiry + "." + mac.subarray(0, 20).toString("base64url");
  }

  test("a token signed for a later second works; one expiring now does not", async () => {
    const now = Math.floor(Date.now() / 1000);
    assert.equal((await request(server.port, `/v2/sessions/${sessionId}/view/${viewToken(sessionId, now + 300)}/page.html`)).status, 200);
    assert.equal((await request(server.port, `/v2/sessions/${sessionId}/view/${viewToken(sessionId, now)}/page.html`)).status, 401);
    assert.equal((await request(server.port, `/v2/sessions/${sessionId}/view/${viewToken(sessionId, now - 5)}/page.html`)).status, 401);
  });

  test("bad tokens and paths out of the folder get 401 or 404 and nothing from outside", async () => {
    const [, , , id, , token] = link.split("/");
    const [expiry, sig] = token.split(".");
    const changed = String(Number(expiry) + 1) + "." + sig;
    // A path that climbs is cleaned by the server first: the climb then eats the token and
    // the link no longer checks (401), or stays inside and finds nothing (404).
    const refused = [401, 404];
    const cases = [
      { target: `/v2/sessions/${otherId}/view/${token}/secret.txt`, status: [401] },
      { target: `/v2/sessions/${id}/view/${changed}/page.html`, status: [401] },
      { target: `/v2/sessions/${id}/view/nodot/page.html`, status: [401] },
      { target: `${link}link.txt`, status: [404] },
      { target: `${link}out/secret.txt`, status: [404] },
      { target: `${link}missing.html`, status: [404] },
      { target: `${link}../${path.basename(outside)}/secret.txt`, status: refused },
      { target: `${link}%2e%2e/${path.basename(outside)}/secret.txt`, status: refused },
      { target: `${link}..%2f${path.basename(outside)}%2fsecret.txt`, status: refused },
      { target: `${link}%2F${outside.slice(1)}%2Fsecret.txt`, status: refused },
    ];
    for (const c of cases) {
      let r = await request(server.port, c.target);
      for (let hops = 0; r.status === 301 && hops < 3; hops++) {
        r = await request(server.port, new URL(r.headers.location, server.url + c.target).pathname);
      }
      assert.ok(c.status.includes(r.status), `${c.target}: ${r.status}`);
      assert.ok(!r.body.includes("SECRET"), c.target);
    }
  });
});
