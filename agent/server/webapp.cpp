/*
 * Serves the embedded web app and fills its HTML pages with values that are known only at run
 * time. handleWebApp maps the request path to a file; pages go through WebApp::page, which calls
 * fillPage once per page and variant and keeps the result under a mutex, while other files go to
 * the file server. fillPage puts in the values first and then corrects the script hashes in the
 * page's policy, since a changed script no longer matches its old hash. The manifest is built for
 * each request from the origin the client used.
 */
#include "agent/server/webapp.h"

#include <cctype>

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "agent/gateway/tunnel_path.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/json.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// The placeholders are matched byte for byte, so the page templates must spell them exactly like
// this.
constexpr std::string_view kToken = "<!--TOKEN-->";
constexpr std::string_view kBuild = "<!--BUILD-->";
constexpr std::string_view kSWVersion = "<!--SW_VERSION-->";
constexpr std::string_view kScriptOpen = "<script>";
constexpr std::string_view kScriptClose = "</script>";

// A text that does not occur leaves the string as it was, so a page may lack any of the
// placeholders.
void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// inlineScripts: the texts of the page's attribute-less <script> elements, in order.
std::vector<std::string_view> inlineScripts(std::string_view html) {
  // The views point into the given page, so they are valid just as long as that text is neither
  // changed nor freed.
  std::vector<std::string_view> bodies;
  for (size_t at = html.find(kScriptOpen); at != std::string_view::npos;
       at = html.find(kScriptOpen, at)) {
    size_t start = at + kScriptOpen.size();
    size_t end = html.find(kScriptClose, start);
    // An element without a closing tag ends the search and is not reported.
    if (end == std::string_view::npos) break;
    bodies.push_back(html.substr(start, end - start));
    at = end;
  }
  return bodies;
}

// The root path stands for index.html, so it counts as a page although it has no extension.
bool isHTMLPath(std::string_view p) { return p == "/" || p.ends_with(".html"); }

}  // namespace

std::string jsStringInHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '<': case '>': case '&': out += fmt::format("\\u{:04x}", c); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // The bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029, which older JavaScript engines
      // treat as line ends. Two extra bytes are skipped here and the loop skips the third.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The result is a source expression for a Content-Security-Policy, quotes included. The browser
// hashes the exact text between the tags, so even one changed space gives another hash.
std::string inlineScriptHash(std::string_view body) {
  return "'sha256-" + base64Encode(sha256(body)) + "'";
}

// isPlainOrigin: "http(s)://host[:port]" of letters, digits, ".", "-" and one ":" port;
// nothing that could end a policy source or add one.
static bool isPlainOrigin(std::string_view o) {
  std::string_view rest;
  if (o.starts_with("https://")) {
    rest = o.substr(8);
  } else if (o.starts_with("http://")) {
    rest = o.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  size_t colons = 0;
  for (char c : rest) {
    if (c == ':') ++colons;
    // The cast matters because std::isalnum is undefined for negative values, which bytes from
    // 0x80 up have where char is signed. A slash is refused too, so an origin with a path or a
    // trailing slash does not pass.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return false;
  }
  return colons <= 1 && !rest.starts_with(":") && !rest.ends_with(":");
}

// The order is fixed: the values go in first, and the hashes are corrected afterwards from the
// finished scripts. Doing it the other way round would leave hashes of the unfilled text, and a
// browser enforcing the policy would block those scripts.
std::string fillPage(std::string_view html, const PageValues& values) {
  std::string page(html);
  replaceAll(page, kBuild, htmlEscape(values.buildLabel));
  replaceFirst(page, kSWVersion, values.serviceWorkerVersion);
  replaceFirst(page, kToken, jsStringInHTML(values.token));
  // An origin that fails the check, an empty one included, leaves the policy at 'self'.
  if (isPlainOrigin(values.shareOrigin)) {
    replaceFirst(page, "connect-src 'self'", "connect-src 'self' " + values.shareOrigin);
  }
  // The replacements hold no "<", so the inline scripts of both texts pair up in order.
  std::vector<std::string_view> before = inlineScripts(html);
  // The new scripts are copied because the loop below edits the page, which would invalidate views
  // into it.
  std::vector<std::string> after;
  for (std::string_view body : inlineScripts(page)) after.emplace_back(body);
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] == after[i]) continue;
    // The old hash is searched as text, so the template must already list the hash of its unfilled
    // script; without it nothing is replaced.
    replaceFirst(page, inlineScriptHash(before[i]), inlineScriptHash(after[i]));
  }
  return page;
}

WebApp::WebApp(std::span<const EmbeddedFile> tree, PageValues values) : values_(std::move(values)) {
  for (const EmbeddedFile& f : tree) {
    // Lookups arrive without a leading slash, as in "index.html", so the tree's paths must have
    // that form as well.
    files_.addStatic(std::string(f.path), f.data);
    etags_.emplace(std::string(f.path), std::string(f.etag));
  }
}

// The lock is held while a page is filled, so requests arriving together do not fill it twice. The
// result is shared and constant, so a caller can go on reading it after the lock is released. An
// unknown path gives null and is not remembered.
std::shared_ptr<const std::string> WebApp::page(std::string_view path, bool withToken) const {
  // The two variants live in separate maps, so a page holding the token is never found by a lookup
  // for one without it.
  auto& pages = withToken ? pages_ : tunnelPages_;
  std::lock_guard lock(mu_);
  if (auto it = pages.find(path); it != pages.end()) return it->second;
  auto data = files_.find(path);
  if (!data) return nullptr;
  // The values are copied because the token may be blanked for this page while the member must
  // keep it.
  PageValues values = values_;
  if (!withToken) values.token.clear();
  auto filled = std::make_shared<const std::string>(fillPage(*data, values));
  pages.emplace(std::string(path), filled);
  return filled;
}

std::string WebApp::etag(std::string_view path) const {
  auto it = etags_.find(path);
  // A tag shorter than two characters cannot hold its pair of quotes, and the code below strips
  // one character from each end. The empty result means that no tag is known.
  if (it == etags_.end() || it->second.size() < 2) return "";
  if (!path.ends_with(".html")) return it->second;
  // A filled-in page changes with every start: the version names the start.
  std::string_view tag = it->second;
  // The version goes inside the quotes: the tag "abc" with version 7 becomes "abc-7", still one
  // quoted text.
  return fmt::format("\"{}-{}\"", tag.substr(1, tag.size() - 2), values_.serviceWorkerVersion);
}

void handleWebApp(const WebApp& app, Request& r, ResponseWriter& w) {
  std::string p = r.path();
  // substr(1) on an empty string would throw, so an empty path starts at 0.
  std::string_view rest = std::string_view(p).substr(p.empty() ? 0 : 1);
  // A path without a dot may name a page: "/settings" becomes "/settings.html" if that file exists
  // and otherwise stays as it is.
  if (!rest.empty() && rest.find('.') == std::string_view::npos &&
      app.has(std::string(rest) + ".html")) {
    // The append can move the string's storage, so the view taken above must not be read after it.
    p.append(".html");  // p is "/" + rest
  }
  Headers& h = w.Header();
  // A policy in a meta tag cannot forbid framing: only these headers can. The app frames
  // its own pages only; the native apps open the pages at the top.
  h.set("Content-Security-Policy", "frame-ancestors 'self'");
  h.set("X-Frame-Options", "SAMEORIGIN");
  if (isHTMLPath(p)) {
    std::string name = p == "/" ? "index.html" : p.substr(1);
    // A request that carries the tunnel header gets the page without the token; one without the
    // header gets the token filled in.
    if (auto page = app.page(name, r.header(gateway::kTunnelledHeader).empty())) {
      h.set("Content-Type", "text/html; charset=utf-8");
      // The browser may store the page but must ask again before using it, and the tag lets it
      // recognise an unchanged copy.
      h.set("Cache-Control", "no-cache");
      h.set("ETag", app.etag(name));
      return serveContent(r, w, name, {}, *page);
    }
    // A missing start page is reported as a server error, while another missing page falls through
    // to the file server below.
    if (p == "/") return writePlainError(w, 500, "index.html not found");
  }
  h.set("Cache-Control", "no-cache");
  if (std::string tag = app.etag(std::string_view(p).substr(1)); !tag.empty()) h.set("ETag", tag);
  serveFileSystem(r, w, app.files(), p);
}

// Behind a proxy that ends TLS the connection itself is plain, so the forwarded header has to
// supply the scheme. It must equal "https" exactly; anything else counts as http on a plain
// connection.
std::string requestOrigin(const Request& r) {
  bool https = r.tls() || r.header("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + r.host();
}

// The origin must come without a trailing slash, since each path appended to it starts with one.
// "id" stays a bare "/" while the scope, start and icon addresses are absolute.
json::object webAppManifest(std::string_view origin) {
  std::string o(origin);
  json::array icons;
  struct Icon {
    const char* purpose;
    const char* sizes;
    const char* path;
  };
  static constexpr Icon kIcons[] = {
      {"any", "192x192", "/icon-192.png"},
      {"any", "512x512", "/icon-512.png"},
      {"any", "1024x1024", "/icon-1024.png"},
      {"maskable", "192x192", "/icon-maskable-192.png"},
      {"maskable", "512x512", "/icon-maskable-512.png"},
  };
  for (const Icon& i : kIcons) {
    icons.push_back(json::object{
        {"purpose", i.purpose}, {"sizes", i.sizes}, {"src", o + i.path}, {"type", "image/png"}});
  }
  json::object shortcut{
      {"icons", json::array{json::object{{"sizes", "192x192"}, {"src", o + "/icon-192.png"}}}},
      {"name", "New Session"},
      {"short_name", "New"},
      {"url", o + "/"},
  };
  json::object m{
      {"background_color", "#0d1117"},
      {"description", "Remote Claude Code agent interface"},
      {"display", "standalone"},
      {"display_override", json::array{"standalone", "minimal-ui"}},
      {"icons", std::move(icons)},
      {"id", "/"},
      {"name", "Vantle"},
      {"scope", o + "/"},
      {"short_name", "Vantle"},
      {"shortcuts", json::array{std::move(shortcut)}},
      {"start_url", o + "/"},
      {"theme_color", "#0d1117"},
  };
  // The deep sort also covers the nested icon and shortcut objects, so their output does not hang
  // on the order in which keys are written above.
  return json::object(sortedKeysDeep(m).as_object());
}

// The manifest depends on the host and scheme of the request, so it is built anew each time and
// browsers are told to check before reusing a stored copy.
void handleManifest(Request& r, ResponseWriter& w) {
  w.Header().set("Content-Type", "application/manifest+json");
  w.Header().set("Cache-Control", "no-cache");
  (void)w.Write(jsonEncode(webAppManifest(requestOrigin(r)), JsonEscape::kHtmlSafe) + "\n");
}

}  // namespace vantle::server
