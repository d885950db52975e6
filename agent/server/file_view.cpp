/*
 * Makes expiring links to a session's files and serves the files behind them. The token that
 * handleFileViewToken puts in a link comes back to handleFileView as a path segment, and the
 * signature is computed again from the session ID in the path and the expiry in the token. Both
 * handlers take the clock and the key from the context, so a link is judged by what it was made
 * with. Serving goes in a fixed order: method, access, session, folder, file, headers, body.
 */
#include "agent/server/file_view.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/net/file_server.h"
#include "agent/server/http_helpers.h"
#include "agent/server/visualization.h"

namespace vantle::server {
namespace {

constexpr size_t kSigBytes = 20;

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point nowOf(const FileViewContext& ctx) {
  return ctx.now ? ctx.now() : std::chrono::system_clock::now();
}

// parseInt64: a base-10 signed 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is removed first: "+5" gives 5,
  // "++5" nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops without an error at the first character that is no digit: "18x" gives 18, and
  // only the end check refuses it.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool bearerMatches(const Request& r, std::string_view token) {
  std::string auth = r.header("Authorization");
  std::string_view given = auth;
  if (given.starts_with("Bearer ")) given.remove_prefix(7);
  // An empty configured token must match nothing, since a header of just "Bearer " leaves an empty
  // string too.
  return !token.empty() && constantTimeEqual(given, token);
}

// The dot is part of the result: "VIZ.HTM" gives ".htm". The lambda takes an unsigned char because
// tolower is undefined for the negative values a plain char can hold.
std::string lowerExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void notFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }

}  // namespace

std::string viewSig(std::string_view key, std::string_view sessionID, int64_t expiry) {
  std::string msg(sessionID);
  // The zero byte keeps the two fields apart; without it "s1" with expiry 23 and "s12" with expiry
  // 3 would sign the same text.
  msg += '\0';
  msg += std::to_string(expiry);
  std::string mac = hmacSha256(key, msg);
  return base64URLEncode(std::string_view(mac).substr(0, kSigBytes));
}

ViewToken mintViewToken(std::string_view key, std::string_view sessionID,
                        std::chrono::system_clock::time_point now) {
  int64_t expiry = unixSeconds(now + kViewTokenLifetime);
  return {std::to_string(expiry) + "." + viewSig(key, sessionID, expiry), expiry};
}

bool verifyViewToken(std::string_view key, std::string_view sessionID, std::string_view token,
                     std::chrono::system_clock::time_point now) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto expiry = parseInt64(token.substr(0, dot));
  if (!expiry || unixSeconds(now) >= *expiry) return false;
  // The parsed number is signed, not its spelling, and all that follows the first dot must equal
  // the signature, so one extra character fails.
  return constantTimeEqual(viewSig(key, sessionID, *expiry), token.substr(dot + 1));
}

void handleFileViewToken(const FileViewContext& ctx, std::string_view id, Request&,
                         ResponseWriter& w) {
  if (!ctx.manager->Get(id)) return writeJSONError(w, "Session not found", 404);
  ViewToken t = mintViewToken(ctx.key(), id, nowOf(ctx));
  writeJSON(w, boost::json::object{
                   {"expiresAt", t.expiry},
                   {"url", "/v2/sessions/" + escapePath(id) + "/view/" + t.token + "/"},
               });
}

void handleFileView(const FileViewContext& ctx, Request& r, ResponseWriter& w) {
  if (r.method() != "GET" && r.method() != "HEAD") {
    return writePlainError(w, 405, "Method not allowed");
  }
  std::string id = r.pathValue("id");
  // The bearer is tried first; when it matches, the token segment may hold anything and the key is
  // not derived.
  if (!bearerMatches(r, ctx.token) &&
      !verifyViewToken(ctx.key(), id, r.pathValue("token"), nowOf(ctx))) {
    return writePlainError(w, 401, "Unauthorized");
  }
  if (ctx.activity) ctx.activity->touch();
  auto session = ctx.manager->Get(id);
  if (!session) return notFound(w);
  auto root = DirFileSystem::open(session->WorkPath());
  if (!root) return notFound(w);

  const std::string path = r.pathValue("path");  // "" is the folder itself
  const FileSystem& fs = **root;  // the member open, not the static one
  auto file = fs.open(path.empty() ? std::string_view(".") : std::string_view(path));
  if (!file) return notFound(w);
  auto info = (*file)->stat();
  if (!info) return notFound(w);
  if (info->isDir) {
    // From here file and info must both describe the index, whose name and size decide the
    // wrapping below. An index.html that is itself a folder falls to the regular-file check.
    file->reset();
    file = fs.open(path.empty() ? std::string("index.html") : path + "/index.html");
    if (!file) return notFound(w);
    info = (*file)->stat();
    if (!info) return notFound(w);
  }
  if (!info->isRegular) return notFound(w);

  Headers& h = w.Header();
  h.set("Content-Security-Policy", kViewSandboxPolicy);
  // For browsers that do not know frame-ancestors, as the app's own pages do.
  h.set("X-Frame-Options", "SAMEORIGIN");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Cache-Control", "no-cache");

  std::string ext = lowerExt(info->name);
  if ((ext == ".html" || ext == ".htm") && info->size <= kMaxWrappedFragment) {
    auto text = readAll(**file, kMaxWrappedFragment);
    if (text) {
      // The app asks for its own theme: the page is in a frame of another origin, which
      // neither the app's styles nor its chosen scheme reach.
      auto [page, wrapped] = wrapVisualizationFragment(*text, r.query("theme"));
      if (wrapped) {
        h.set("Content-Type", "text/html; charset=utf-8");
        return serveContent(r, w, info->name, info->modTime, page);
      }
    }
    // readAll has moved the read position; without the rewind, a file that was read but not
    // wrapped would not be sent from its start.
    if (!(*file)->seek(0)) return writePlainError(w, 500, "Failed to read file");
  }
  serveContent(r, w, info->name, info->modTime, info->size, **file);
}

}  // namespace vantle::server
