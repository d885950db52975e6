// hosted_relay.mjs: a stand-in for the hosted web host, for browser tests. It starts the
// fake gateway (tests/fakes/fake_gateway.js), which the agent's tunnel connects to, and
// serves the browser by turning every request into a tunnel request frame and the agent's
// reply frames back into the HTTP reply, so the web app itself and every call cross the
// tunnel. The host's own answers: "/login" redirects a (logged-in) user to "/", which the
// browser does keeping the pairing link's fragment; "/auth/me" names the account.
// A paired page asks for "/v2/events?e2e=1": the host marks that tunnel request end-to-end
// and hands each sealed piece of the stream on as an unnamed event whose data is the
// envelope. Every body that crosses the gateway is kept in `seen`, for the test to check.
//
//   const relay = await startRelay({ token: "login" });
//   ... VANTLE_GATEWAY_URL = relay.gatewayURL; page.goto(relay.origin + "/login#" + key)
//   relay.seen: [{ kind: "request" | "reply" | "chunk", id, path, marked, text }]
//   await relay.stop();
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { nodeModules } from "./harness.mjs";

const fakeGateway = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fakes/fake_gateway.js");
const kMarker = "x-vantle-e2e";

export async function startRelay({ token }) {
  const gw = spawn(process.execPath, [fakeGateway, nodeModules, JSON.stringify({ token })],
    { stdio: ["pipe", "pipe", "inherit"] });
  const pending = new Map();  // request ID -> its reply frames' handler
  const seen = [];
  let onListening;
  const listening = new Promise((resolve, reject) => {
    onListening = resolve;
    gw.once("exit", (code) => reject(new Error(`fake gateway exited ${code}`)));
  });
  readline.createInterface({ input: gw.stdout }).on("line", (line) => {
    const e = JSON.parse(line);
    if (e.event === "listening") onListening(e.addrs[0]);
    if (e.event !== "text") return;
    const f = JSON.parse(e.data);
    pending.get(f.id)?.(f);
  });
  const command = (cmd) => gw.stdin.write(JSON.stringify(cmd) + "\n");
  // Only JSON frames: a sealed stream always takes them, and so do the pages here.
  command({ cmd: "set", welcome: { slug: "acct", agentId: "relay-agent", caps: "cancel" } });
  const gatewayAddr = await listening;

  let nextId = 0;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://relay");
    if (url.pathname === "/login") {
      res.writeHead(302, { Location: "/" });
      return res.end();
    }
    if (url.pathname === "/auth/me") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end('{"slug":"acct"}');
    }
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => forward(req, res, url, Buffer.concat(parts)));
  });

  function forward(req, res, url, body) {
    const id = `r${++nextId}`;
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) headers[k] = Array.isArray(v) ? v.join(", ") : v;
    const sealedStream = url.pathname === "/v2/events" && url.searchParams.get("e2e") === "1";
    if (sealedStream) {
      url.searchParams.delete("e2e");
      headers[kMarker] = "1";
    }
    const marked = headers[kMarker] === "1";
    let reqPath = url.pathname;
    try { reqPath = decodeURIComponent(url.pathname); } catch { /* sent as it came */ }
    const frame = { id, method: req.method, path: reqPath, query: url.searchParams.toString(), headers };
    const text = body.toString("utf8");
    if (body.length && Buffer.from(text, "utf8").equals(body)) frame.body = text;
    else if (body.length) frame.bodyBase64 = body.toString("base64");
    seen.push({ kind: "request", id, path: reqPath, marked, text });

    const replyHeaders = (f) => {
      const h = { ...(f.headers || {}) };
      delete h["Content-Length"];
      return h;
    };
    pending.set(id, (f) => {
      if (f.status !== undefined && !f.streaming) {
        pending.delete(id);
        const bytes = f.bodyBase64 ? Buffer.from(f.bodyBase64, "base64") : Buffer.from(f.body || "", "utf8");
        seen.push({ kind: "reply", id, path: reqPath, marked, text: f.body || "" });
        res.writeHead(f.status, replyHeaders(f));
        return res.end(bytes);
      }
      if (f.streaming) {
        res.writeHead(f.status, { ...replyHeaders(f), "Cache-Control": "no-cache" });
        return res.flushHeaders();
      }
      if (f.chunk !== undefined) {
        seen.push({ kind: "chunk", id, path: reqPath, marked, text: f.chunk });
        return res.write(sealedStream ? `data: ${f.chunk}\n\n` : f.chunk);
      }
      if (f.done) {
        pending.delete(id);
        res.end();
      }
    });
    // A browser that goes away cancels its request at the agent.
    res.on("close", () => {
      if (!pending.delete(id)) return;
      command({ cmd: "request", frame: { id, cancel: true } });
    });
    command({ cmd: "request", frame });
  }

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    gatewayURL: `ws://${gatewayAddr}/tunnel`,
    seen,
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      gw.stdin.end();
      await new Promise((resolve) => (gw.exitCode !== null ? resolve() : gw.once("exit", resolve)));
    },
  };
}
