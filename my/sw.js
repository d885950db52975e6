// The app's service worker: keeps the shell usable offline, never caches the API or the
// event stream, takes shared files from the system share sheet and shows push messages.
// The build writes its stamp into CACHE, so a new build starts a new cache, and the shell's
// files into SHELL: they are cached at install, so even the first visit reloads offline.
"use strict";

const CACHE = "vantle-shell-" + "__VANTLE_BUILD_STAMP__";
const SHARE_CACHE = "vantle-share";
const SHELL = /*__VANTLE_SHELL__*/[];

self.addEventListener("install", (event) => {
  self.skipWaiting();
  // A file that does not come is fetched and kept on first use instead.
  event.waitUntil(caches.open(CACHE)
    .then((cache) => Promise.all(SHELL.map((file) => cache.add(file).catch(() => {}))))
    .catch(() => {}));
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    const names = await caches.keys();
    await Promise.all(names
      .filter((name) => name.startsWith("vantle-shell-") && name !== CACHE)
      .map((name) => caches.delete(name)));
    await self.clients.claim();
  })());
});

async function storeShare(request) {
  try {
    const form = await request.formData();
    const files = form.getAll("images").filter((f) => f && typeof f !== "string" && f.size > 0);
    const text = form.get("text") || form.get("title") || form.get("url") || "";
    await caches.delete(SHARE_CACHE);
    const cache = await caches.open(SHARE_CACHE);
    const meta = { text: String(text), files: [] };
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      const key = "/vantle-share/file-" + i;
      const name = file.name || "image-" + (i + 1) + ".png";
      const type = file.type || "image/png";
      await cache.put(key, new Response(file, { headers: { "Content-Type": type } }));
      meta.files.push({ key, name, type });
    }
    await cache.put("/vantle-share/meta",
      new Response(JSON.stringify(meta), { headers: { "Content-Type": "application/json" } }));
  } catch (err) {
    // The page opens either way; it finds no shared record.
  }
  return Response.redirect("/?share-target=1", 303);
}

async function networkFirst(event) {
  const request = event.request;
  try {
    const response = await fetch(request);
    if (response.ok && response.type === "basic") {
      const copy = response.clone();
      event.waitUntil(caches.open(CACHE).then((cache) => cache.put(request, copy)).catch(() => {}));
    }
    return response;
  } catch (err) {
    const cache = await caches.open(CACHE);
    const hit = await cache.match(request);
    if (hit) return hit;
    if (request.mode === "navigate") {
      const shell = (await cache.match("/")) || (await cache.match("/index.html"));
      if (shell) return shell;
    }
    throw err;
  }
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method === "POST" && url.pathname.endsWith("/share-target")) {
    event.respondWith(storeShare(request));
    return;
  }
  // Not handled: the network answers and nothing is cached.
  if (request.method !== "GET" || url.origin !== self.location.origin) return;
  if (url.pathname.startsWith("/api/") || url.pathname.startsWith("/v2/")) return;
  event.respondWith(networkFirst(event));
});

self.addEventListener("push", (event) => {
  event.waitUntil((async () => {
    let msg = {};
    try {
      msg = event.data ? event.data.json() : {};
    } catch (err) {
      msg = {};
    }
    const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
    if (windows.some((w) => w.visibilityState === "visible")) return;
    const permission = msg.type === "permission_request";
    const options = {
      body: msg.body || "",
      tag: msg.notifId || msg.sessionId || "vantle",
      renotify: true,
      data: msg,
      icon: "/icon-192.png",
      badge: "/icon-192.png",
    };
    if (permission) {
      options.requireInteraction = true;
      options.actions = [
        { action: "approve", title: "Approve" },
        { action: "deny", title: "Deny" },
      ];
    }
    await self.registration.showNotification(msg.title || "Vantle", options);
  })());
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const data = event.notification.data || {};
  const action = event.action || "open";
  event.waitUntil((async () => {
    const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
    if (windows.length > 0) {
      const win = windows[0];
      win.postMessage(Object.assign({}, data, { source: "vantle-sw", action }));
      return win.focus();
    }
    let target = "/";
    if (data.sessionId) {
      target = "/?session=" + encodeURIComponent(data.sessionId) +
        "&action=" + encodeURIComponent(action) +
        "&requestId=" + encodeURIComponent(data.requestId || "");
    }
    return self.clients.openWindow(target);
  })());
});
