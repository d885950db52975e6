// webapp.h: serving the embedded web app at "/" and its generated manifest.
//
// WebApp holds the tree as a file system over the embedded bytes (nothing copied) and the
// values that the start-up puts into the pages. An HTML page is filled in on its first
// request and kept: the build label, the service-worker version and the local token (as a
// JavaScript string that no token can break out of), with the page's content-security
// policy updated for the inline script the token went into. Every reply says "no-cache"
// and carries an ETag, so a browser revalidates and gets 304 while nothing changed.
//
//   WebApp app(webAppTree(), {.token = token, .buildLabel = label, .serviceWorkerVersion = v});
//   router.handle("/", [&app](Request& r, ResponseWriter& w) { handleWebApp(app, r, w); });
//   router.handle("/manifest.json", handleManifest);
#pragma once

#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "agent/platform/net/file_server.h"
#include "agent/platform/net/http_types.h"
#include "agent/server/webapp_tree.h"

namespace vantle::server {

// PageValues: what replaces the placeholders of the pages.
struct PageValues {
  std::string token;                 // "<!--TOKEN-->", the first one
  std::string buildLabel;            // "<!--BUILD-->", every one
  std::string serviceWorkerVersion;  // "<!--SW_VERSION-->", the first one
  // shareOrigin: the origin of shared-build install links (the gateway's), added to the
  // page policy's connect-src so that a build card can fetch its metadata; "" for none,
  // and anything but a plain http(s) origin is left out.
  std::string shareOrigin = {};
};

// WebApp: the tree and the filled-in pages; safe for any number of requests at once.
class WebApp {
 public:
  // WebApp: `tree` must outlive the WebApp (the embedded tree lives for the program).
  WebApp(std::span<const EmbeddedFile> tree, PageValues values);

  // page: the HTML file at `path` ("index.html") filled in, or null when the tree has no
  // such file. Filled in once, on the first call. A page for the tunnel (`withToken`
  // false) gets an empty token, so the app runs in its hosted mode there.
  std::shared_ptr<const std::string> page(std::string_view path, bool withToken = true) const;
  // etag: the ETag of a file of the tree ("" when there is none); a filled-in page's ETag
  // also names the start, whose values it carries.
  std::string etag(std::string_view path) const;
  bool has(std::string_view path) const { return etags_.contains(path); }
  const MemoryFileSystem& files() const { return files_; }

 private:
  MemoryFileSystem files_;
  std::map<std::string, std::string, std::less<>> etags_;
  PageValues values_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> pages_;
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> tunnelPages_;
};

// handleWebApp: the catch-all route "/", any method, no token: extension-less page names
// ("/embed" serves embed.html), HTML pages filled in, everything else from the tree's file
// server; "Cache-Control" "no-cache", "Content-Security-Policy" "frame-ancestors 'self'"
// and "X-Frame-Options" "SAMEORIGIN" on every reply. A tree without index.html answers "/"
// with 500 "index.html not found". A request the tunnel replayed (gateway::kTunnelledHeader)
// gets its pages without the local token, which must not cross the gateway.
void handleWebApp(const WebApp& app, Request& r, ResponseWriter& w);

// handleManifest: "/manifest.json", any method, no token: webAppManifest for the request's
// origin, as "application/manifest+json" with "no-cache", keys sorted and <, >, & escaped.
void handleManifest(Request& r, ResponseWriter& w);

// requestOrigin: "https://" when the request came over TLS or X-Forwarded-Proto is
// "https", else "http://", followed by the request's Host.
std::string requestOrigin(const Request& r);

// webAppManifest: the app's manifest with every address under `origin`.
boost::json::object webAppManifest(std::string_view origin);

// fillPage: `html` with its placeholders replaced by `values` (the token escaped for a
// JavaScript string inside HTML, the build label escaped as HTML text) and every hash in
// the page's policy of an inline script that the replacement changed brought up to date.
std::string fillPage(std::string_view html, const PageValues& values);

// jsStringInHTML: `s` escaped to stand between the double quotes of a JavaScript string in
// an HTML script element: backslash and quotes escaped, and <, >, &, control characters,
// U+2028 and U+2029 written as \uXXXX, so it can end neither the string nor the script.
std::string jsStringInHTML(std::string_view s);

// inlineScriptHash: the policy source ('sha256-...') that allows an inline script whose
// text is `body`.
std::string inlineScriptHash(std::string_view body);

}  // namespace vantle::server
