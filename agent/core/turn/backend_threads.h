// backend_threads.h: the conversations a backend's CLI holds for a project, as the
// "/threads" endpoint lists them for the phone to resume, and the decoding the Codex and
// Cursor listings share; the conversations a CLI keeps on disk, as the session list shows
// them.
//
//   std::vector<ResumableThread> rows = ...;   // a backend's ListThreads
//   return toJSON(rows);
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::core {

// ResumableThread: one Codex or Cursor row. JSON keys in field order; backend and
// sessionId left out when empty.
struct ResumableThread {
  std::string id{};
  std::string project{};
  std::string firstMsg{};
  std::string model{};  // always empty for these backends
  std::string modTime{};
  bool exists = false;
  std::string backend{};
  // sessionId: the session that runs the conversation, where its ID is not `id`; left out
  // when empty.
  std::string sessionId{};

  bool operator==(const ResumableThread&) const = default;
};

boost::json::array toJSON(const std::vector<ResumableThread>& rows);

// StoredConversation: a conversation the CLI keeps on disk, which the session list shows
// beside the agent's sessions (one row with the session of the same ID).
struct StoredConversation {
  std::string id{};
  std::string project{};  // the project folder the CLI recorded
  std::string title{};
  std::chrono::system_clock::time_point modTime{};  // when the CLI last wrote it
};

// kThreadListTimeout: how long one listing request to a CLI may take.
inline constexpr std::chrono::seconds kThreadListTimeout{30};

// ThreadListing: one page of a CLI's listing: its items and the cursor of the next page.
struct ThreadListing {
  std::vector<boost::json::object> items;
  std::string nextCursor;
};

// decodeThreadListing: a listing reply whose array of items is under `listKey`; a null
// reply is an empty listing. nullopt when a member has the wrong type (then the whole
// reply is undecodable).
std::optional<ThreadListing> decodeThreadListing(const boost::json::value& result,
                                                 std::string_view listKey);

}  // namespace vantle::core
