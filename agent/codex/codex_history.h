// codex_history.h: a Codex thread's items, as the app server lists them, grouped into the
// agent's history messages: one user message per user item, assistant messages of
// thinking, tool calls and one text reply, and one error message for every failed turn.
//
//   auto msgs = codexEntriesToMessages(entries, times, uploadsDir);
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/codex/codex_items.h"
#include "agent/core/store/history.h"

namespace vantle::codex {

// CodexHistoryEntry: one element of "thread/items/list": the item (nested under "item",
// else the element itself) with its turn and times.
struct CodexHistoryEntry {
  CodexItem item;
  boost::json::object raw;  // the item's own object ("content", "summary")
  std::string turnId;
  int64_t startedAtMs = 0;
  int64_t completedAtMs = 0;
};

// CodexTurnTimes: one turn of "thread/turns/list", in milliseconds (0 = not given).
struct CodexTurnTimes {
  int64_t started = 0;
  int64_t completed = 0;
  std::string error;  // "" = the turn did not fail
};

// codexHistoryEntries: the entries of one page's "data"; elements without an item type are
// skipped.
std::vector<CodexHistoryEntry> codexHistoryEntries(const boost::json::array& data);

// codexTurnTimesFrom: the turns of one "thread/turns/list" page's "data", added to `out`.
void codexTurnTimesFrom(const boost::json::array& data, std::map<std::string, CodexTurnTimes>& out);

// codexEntriesWithErrors: the entries with one error item for every failed turn, after the
// turn's last item, else before the first item of a later turn (IDs sort by time).
std::vector<CodexHistoryEntry> codexEntriesWithErrors(std::vector<CodexHistoryEntry> entries,
                                                      const std::map<std::string, CodexTurnTimes>& times);

// codexEntriesToMessages: the history messages, numbered from 1; a message run again under
// the same client ID is shown once, without the error of the run it replaced.
// `uploadsDir` holds the uploads a user image may name.
std::vector<core::Message> codexEntriesToMessages(std::vector<CodexHistoryEntry> entries,
                                                  const std::map<std::string, CodexTurnTimes>& times,
                                                  const std::string& uploadsDir);

}  // namespace vantle::codex
