// http_helpers.h: the JSON replies and bounded request bodies every handler uses.
//
// writeJSON answers with a value (<, > and & unescaped), writeJSONError with
// {"error": message} (<, > and & escaped). decodeRequestJSON reads the first JSON value
// of a body through the 1 MiB bound and has replied when it fails. boundedControlBody is
// the token wrapper's body bound: it buffers every control body up to 1 MiB.
//
//   void handleRename(Request& r, ResponseWriter& w) {
//     auto body = decodeRequestObject(w, r);
//     if (!body) return;                       // 413 or 400 already written
//     std::string name = jsonString(*body, "name");
//     if (name.empty()) return writeJSONError(w, "name required", 400);
//     writeJSON(w, boost::json::object{{"ok", true}});
//   }
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "agent/platform/net/http_types.h"

namespace vantle::server {

// kMaxRequestBody: the bound of every bounded request body (1 MiB).
inline constexpr size_t kMaxRequestBody = 1 << 20;

// writeJSON: Content-Type "application/json", the value as compact JSON with <, > and &
// unescaped, and a line feed. The status is 200 unless the handler wrote another first.
// Write errors are ignored (the client is gone).
void writeJSON(ResponseWriter& w, const boost::json::value& value);

// writeJSONError: Content-Type "application/json", `status`, then {"error": message} with
// <, > and & escaped, and a line feed.
void writeJSONError(ResponseWriter& w, std::string_view message, int status);

// decodeRequestJSON: the first JSON value of the request body, read through a
// kMaxRequestBody bound; what follows it is not read. On failure it has replied: 413
// "Request too large" when the bound was hit before the value ended, otherwise (empty
// body, malformed JSON, a broken read) 400 "Invalid request"; it returns nullopt.
std::optional<boost::json::value> decodeRequestJSON(ResponseWriter& w, Request& r);

// decodeRequestObject: decodeRequestJSON for handlers that take an object: null gives an
// empty object, any other non-object replies 400 "Invalid request". Keys a handler does
// not read are ignored.
std::optional<boost::json::object> decodeRequestObject(ResponseWriter& w, Request& r);

// boundedControlBody: the body bound of the token wrapper. True means go on, with the
// body (if any) buffered in memory and its length declared; false means an error reply
// was written. No body (or a declared length of 0) and the upload routes "/v2/upload" and
// "/api/upload" pass unread. A declared length over kMaxRequestBody gets 413 "Request too
// large" without reading. A body that turns out longer gets 413 "Invalid request body";
// a broken read 400 "Invalid request body".
bool boundedControlBody(ResponseWriter& w, Request& r);

}  // namespace vantle::server
