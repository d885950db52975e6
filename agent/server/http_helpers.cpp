#include "agent/server/http_helpers.h"

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <string>

#include "agent/platform/error.h"
#include "agent/platform/json.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// readFirstValue: reads the body in pieces until its first JSON value is complete and gives
// that value's text. Errors: kTooLarge when the bound came first; anything else when the
// body is empty, malformed or could not be read.
Result<std::string> readFirstValue(Request& r, size_t limit) {
  json::parse_options opt;
  opt.max_depth = 10000;  // as jsonParse: depth is bounded by the body size instead
  opt.allow_invalid_utf8 = true;
  json::stream_parser parser(json::storage_ptr(), opt);
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf, std::min(sizeof buf, limit + 1 - text.size()));
    if (!n) return fail(n.error().wrap("read body"));
    if (*n == 0) {
      json::error_code ec;
      parser.finish(ec);
      if (ec) return fail("invalid JSON: " + ec.message());
      return text;
    }
    size_t usable = std::min(*n, limit - text.size());
    json::error_code ec;
    size_t used = parser.write_some(buf, usable, ec);
    if (ec) return fail("invalid JSON: " + ec.message());
    text.append(buf, used);
    if (parser.done()) return text;
    if (usable < *n) return fail("request body too large", std::string(kTooLarge));
  }
}

}  // namespace

void writeJSON(ResponseWriter& w, const json::value& value) {
  w.Header().set("Content-Type", "application/json");
  std::string body = jsonEncode(value, JsonEscape::kRaw);
  body += '\n';
  (void)w.Write(body);
}

void writeJSONError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = jsonEncode(json::object{{"error", message}}, JsonEscape::kHtmlSafe);
  body += '\n';
  (void)w.Write(body);
}

std::optional<json::value> decodeRequestJSON(ResponseWriter& w, Request& r) {
  auto text = readFirstValue(r, kMaxRequestBody);
  if (text) {
    // Parsed again by the common reader, which keeps every number exact.
    if (auto v = jsonParse(*text)) return std::move(*v);
  }
  if (!text && text.error().is(kTooLarge)) {
    writeJSONError(w, "Request too large", 413);
  } else {
    writeJSONError(w, "Invalid request", 400);
  }
  return std::nullopt;
}

std::optional<json::object> decodeRequestObject(ResponseWriter& w, Request& r) {
  auto v = decodeRequestJSON(w, r);
  if (!v) return std::nullopt;
  if (v->is_null()) return json::object{};
  if (!v->is_object()) {
    writeJSONError(w, "Invalid request", 400);
    return std::nullopt;
  }
  return std::move(v->as_object());
}

bool boundedControlBody(ResponseWriter& w, Request& r) {
  if (!r.hasBody()) return true;
  if (r.path() == "/v2/upload" || r.path() == "/api/upload") return true;
  if (auto declared = r.contentLength(); declared && *declared > kMaxRequestBody) {
    writeJSONError(w, "Request too large", 413);
    return false;
  }
  auto body = r.readBody(kMaxRequestBody);
  if (!body) {
    writeJSONError(w, "Invalid request body", body.error().is(kTooLarge) ? 413 : 400);
    return false;
  }
  r.setBody(std::move(*body));
  return true;
}

}  // namespace vantle::server
