// session_meta.h: the "<id>.meta.json" file, the durable record of a session.
//
// One compact JSON object without a final newline, written without HTML escaping ("<",
// ">" and "&" as themselves), keys in this order, those marked "?" left out when empty,
// zero or absent:
//   queue?, activeSends? (DurableTurn arrays), acceptedMsgSeq?,
//   id, name, project, backend?, cliSessionId?, permissionMode, createdAt, updatedAt,
//   messageCount, model?, effort?, cachedStats?, disabledMCPs?, icon?, emoji?, tempDir?,
//   lastTurn?, worktree?, seq?
// A DurableTurn is {prompt, images?, msgSeq, txnId?, clientId?, acceptedAt}.
//
//   std::string bytes;
//   { std::lock_guard lock(s.mu); bytes = serializeMeta(s); }
//   auto meta = decodeMeta(bytes);
//   if (!meta) logf("bad metadata: {}", meta.error().message());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "agent/core/session/session.h"
#include "agent/core/turn/usage_types.h"
#include "agent/platform/error.h"

namespace vantle::core {

// DurableTurn: a QueuedTurn as the metadata file holds it (the held flag is not stored).
struct DurableTurn {
  std::string prompt;
  boost::json::array images;
  int64_t msgSeq = 0;
  std::string txnId;
  std::string clientId;
  int64_t acceptedAt = 0;

  bool operator==(const DurableTurn&) const = default;
};

// toDurable, fromDurable: convert between the two forms; fromDurable gives a turn that is
// not held.
DurableTurn toDurable(const QueuedTurn& t);
QueuedTurn fromDurable(const DurableTurn& d);

// DiskMeta: the decoded metadata file.
struct DiskMeta {
  std::vector<DurableTurn> queue;
  std::vector<DurableTurn> activeSends;
  int64_t acceptedMsgSeq = 0;
  std::string id;
  std::string name;
  std::string project;
  std::string backend;
  std::string cliSessionId;
  std::string permissionMode;
  std::string createdAt;
  std::string updatedAt;
  int64_t messageCount = 0;
  std::string model;
  std::string effort;
  std::optional<SessionStats> cachedStats;
  std::vector<std::string> disabledMCPs;
  std::string icon;
  std::string emoji;
  std::string tempDir;
  std::optional<LastTurnInfo> lastTurn;
  std::optional<WorktreeInfo> worktree;
  int64_t seq = 0;

  bool operator==(const DiskMeta&) const = default;
};

// encodeStats: `cachedStats` as JSON: models by sorted name (contextWindow left out when
// zero), then totalCost, totalOutput and turns, always present. The session list uses the
// same form.
boost::json::value encodeStats(const SessionStats& st);

// encodeMeta: the file's bytes for `m`.
std::string encodeMeta(const DiskMeta& m);

// decodeMeta: parses the file's bytes. Keys it does not know are ignored and null counts
// as absent. A value of the wrong JSON type is read as absent and described in `ignored`
// ("\"updatedAt\" is not a string"), so a file edited by hand keeps its session; only a
// wrong type inside the queued or running sends is an error ("decode metadata: ..."), as
// is anything but an object at the top. Any JSON number is accepted where an integer is
// expected (fractions are truncated).
Result<DiskMeta> decodeMeta(std::string_view bytes, std::vector<std::string>* ignored = nullptr);

// metaOf: the persisted part of `s`, queue and counters included. The caller holds s.mu.
DiskMeta metaOf(const Session& s);

// serializeMeta: encodeMeta(metaOf(s)). The caller holds s.mu.
std::string serializeMeta(const Session& s);

}  // namespace vantle::core
