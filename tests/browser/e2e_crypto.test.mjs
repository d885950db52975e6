// The web app's end-to-end module in Chromium's WebCrypto: paired with the agent's test
// vectors (the agent's C++ tests check the same file), it must give the agent's fingerprint
// and open what the agent sealed, and what it seals must open again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchBrowser, newContext } from "./harness.mjs";

const dataDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../my/src/data");
const vectors = JSON.parse(fs.readFileSync(path.join(dataDir, "testing/e2e_vectors.json"), "utf8"));

let browser;
let server;
let origin;
before(async () => {
  browser = await launchBrowser();
  // Serves the module and a blank page; loopback http is a secure context, so WebCrypto is there.
  server = http.createServer((req, res) => {
    if (req.url === "/e2e.js") {
      res.writeHead(200, { "Content-Type": "text/javascript" });
      return res.end(fs.readFileSync(path.join(dataDir, "e2e.js")));
    }
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>e2e</title>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

test("Chromium pairs with the agent's vectors: same fingerprint, envelopes open both ways", async () => {
  const page = await (await newContext(browser)).newPage();
  await page.goto(origin + "/", { waitUntil: "load" });
  const got = await page.evaluate(async (v) => {
    const { E2E } = await import("/e2e.js");
    const s = crypto.subtle;
    const der = Uint8Array.from(("302e020100300506032b656e04220420" + v.phonePrivate).match(/../g), (h) => parseInt(h, 16));
    const privateKey = await s.importKey("pkcs8", der, { name: "X25519" }, true, ["deriveBits"]);
    const jwk = await s.exportKey("jwk", privateKey);
    const publicKey = await s.importKey("jwk", { kty: jwk.kty, crv: jwk.crv, x: jwk.x }, { name: "X25519" }, true, []);
    const e2e = new E2E();
    const mine = await e2e.derive(v.agentPublic, { privateKey, publicKey });
    const sealed = await e2e.seal(v.plaintext);
    return {
      ...mine,
      agentOpened: await e2e.open(v.agentSealed),
      phoneOpened: await e2e.open(v.phoneSealed),
      again: await e2e.open(sealed),
      // A fresh pair, as the page makes at start-up, pairs too.
      fresh: (await new E2E().derive(v.agentPublic)).fingerprint,
    };
  }, vectors);
  assert.equal(got.publicKey, vectors.phonePublic);
  assert.equal(got.fingerprint, vectors.fingerprint);
  assert.equal(got.agentOpened, vectors.plaintext);
  assert.equal(got.phoneOpened, vectors.plaintext);
  assert.equal(got.again, vectors.plaintext);
  assert.match(got.fresh, /^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$/);
});
