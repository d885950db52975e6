/*
 * Writes resumable conversations as JSON rows, and reads a listing reply into its cursor and
 * items, refusing the whole reply when a part has the wrong type.
 */
#include "agent/core/turn/backend_threads.h"

#include "agent/platform/json.h"

namespace vantle::core {

namespace json = boost::json;

json::array toJSON(const std::vector<ResumableThread>& rows) {
  json::array a;
  for (const ResumableThread& r : rows) {
    json::object o{{"id", r.id},           {"project", r.project}, {"firstMsg", r.firstMsg},
                   {"model", r.model},     {"modTime", r.modTime}, {"exists", r.exists}};
    putIfSet(o, "backend", r.backend);
    putIfSet(o, "sessionId", r.sessionId);
    a.push_back(std::move(o));
  }
  return a;
}

std::optional<ThreadListing> decodeThreadListing(const json::value& result, std::string_view listKey) {
  ThreadListing out;
  // A null result is a valid empty listing; nullopt is kept for malformed replies.
  if (result.is_null()) return out;
  if (!result.is_object()) return std::nullopt;
  JsonFieldReader r(result.as_object());
  r.str("nextCursor", out.nextCursor);
  if (const json::array* items = r.array(listKey)) {
    for (const json::value& item : *items) {
      if (item.is_null()) {
        // A null item becomes an empty object and keeps its place, so [null, {...}] gives two
        // items.
        out.items.emplace_back();
      } else if (item.is_object()) {
        out.items.push_back(item.as_object());
      } else {
        return std::nullopt;
      }
    }
  }
  // Catches fields whose type the reader did not accept.
  if (!r.mismatches().empty()) return std::nullopt;
  return out;
}

}  // namespace vantle::core
