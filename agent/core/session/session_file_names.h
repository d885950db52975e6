// session_file_names.h: the names of every file a session keeps in the sessions folder.
//
// A session's files are "<sessions folder>/<id><suffix>"; the sessions folder is
// "<dataDir>/.sessions". Deleting a session removes one of each (kSessionFileSuffixes and
// the receipts folder), so a new kind of file joins the list here.
//
//   std::string meta = sessionFilePath(sessionsDir, id, kMetaSuffix);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/platform/fs.h"

namespace vantle::core {

inline constexpr std::string_view kSessionsFolder = ".sessions";
inline constexpr std::string_view kMetaSuffix = ".meta.json";        // the durable record
inline constexpr std::string_view kLogSuffix = ".jsonl";             // the legacy event log
inline constexpr std::string_view kTurnPidSuffix = ".turn.pid";      // the running CLI's PID
inline constexpr std::string_view kPendingSuffix = ".pending.jsonl"; // sends not yet queued
inline constexpr std::string_view kInterruptedSuffix = ".interrupted.json";  // a partial reply
inline constexpr std::string_view kFailedSuffix = ".failed.jsonl";   // sends no CLI got
inline constexpr std::string_view kKeptHistorySuffix = ".history.jsonl";  // a CLI's last history
inline constexpr std::string_view kPlacedSuffix = ".placed.jsonl";   // sends shown, by receipt
inline constexpr std::string_view kFailedRepliesSuffix = ".failed-replies.jsonl";  // failed turns' partials
inline constexpr std::string_view kReceiptsSuffix = ".receipts";     // folder of send receipts

// kSessionFileSuffixes: the plain files of a session (the receipts folder aside).
inline constexpr std::array<std::string_view, 9> kSessionFileSuffixes{
    kMetaSuffix,        kLogSuffix,    kTurnPidSuffix,     kPendingSuffix,
    kInterruptedSuffix, kFailedSuffix, kKeptHistorySuffix, kPlacedSuffix,
    kFailedRepliesSuffix};

// kSessionTempPrefix: the name prefix of a session's temporary project folder.
inline constexpr std::string_view kSessionTempPrefix = "vantle-session-";

// sessionFilePath: <sessionsDir>/<id><suffix>.
inline std::string sessionFilePath(std::string_view sessionsDir, std::string_view id,
                                   std::string_view suffix) {
  std::string name(id);
  name += suffix;
  return joinPath(sessionsDir, name);
}

}  // namespace vantle::core
