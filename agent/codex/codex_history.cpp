/*
 * Turns the app server's item and turn pages into the list of messages a client shows. The two
 * page readers run first: one flattens item elements into entries, the other fills a map of turn
 * times and errors, and both may be called page after page before the grouping. Grouping then
 * drops the repeated user items of rerun turns, weaves in an error entry for each turn that still
 * has an error, and walks the result once, opening and closing assistant messages as it goes.
 * Entries must arrive in conversation order, since nothing here sorts them.
 */
#include "agent/codex/codex_history.h"

#include <boost/json.hpp>

#include <algorithm>

#include "agent/core/store/upload_image.h"
#include "agent/platform/json.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

// Shaped as an agentMessage, so the grouping treats a failure like a reply and needs no case of
// its own. The id comes from the turn, so it is the same each time the history is read.
CodexHistoryEntry errorEntry(const std::string& turnId, const CodexTurnTimes& t) {
  CodexHistoryEntry e;
  e.item.type = "agentMessage";
  e.item.id = "codex-error-" + turnId;
  e.item.text = "> **OpenAI API error**\n> \n> `" + t.error + "`";
  e.turnId = turnId;
  // A turn with no completion time falls back to its start: started 3000 and completed 0 give 3000
  // for both times.
  e.startedAtMs = e.completedAtMs = t.completed ? t.completed : t.started;
  return e;
}

std::vector<core::ContentBlock> userContent(const CodexHistoryEntry& e, const std::string& uploadsDir) {
  std::vector<core::ContentBlock> out;
  if (const json::array* parts = jsonArray(e.raw, "content")) {
    for (const json::value& p : *parts) {
      if (!p.is_object()) continue;
      const json::object& po = p.as_object();
      const std::string type = jsonString(po, "type");
      if (type == "text") {
        if (std::string text = jsonString(po, "text"); !text.empty()) out.push_back({.type = "text", .text = text});
      } else if (type == "image" || type == "localImage") {
        // A path wins over a url. An image that gives no upload block stays visible as text, such
        // as "[image] /elsewhere/a.png".
        std::string source = jsonString(po, "path");
        if (source.empty()) source = jsonString(po, "url");
        if (auto image = core::uploadImageBlock(uploadsDir, source)) {
          out.push_back(std::move(*image));
        } else if (!source.empty()) {
          out.push_back({.type = "text", .text = "[image] " + source});
        }
      }
    }
  }
  // Covers an item whose "content" is absent or gave no block, so its plain text is not lost.
  if (out.empty() && !e.item.text.empty()) out.push_back({.type = "text", .text = e.item.text});
  return out;
}

// historyBlock: the block of an assistant-side item; nullopt when it gives none.
std::optional<core::ContentBlock> historyBlock(const CodexHistoryEntry& e) {
  const CodexItem& item = e.item;
  if (item.type == "reasoning") {
    std::string text = codexReasoningText(jsonField(e.raw, "summary"));
    if (text.empty()) return std::nullopt;
    return core::ContentBlock{.type = "thinking", .text = text};
  }
  if (item.type == "agentMessage") {
    if (item.text.empty()) return std::nullopt;
    return core::ContentBlock{.type = "text", .text = item.text};
  }
  // Any type that gets this far is taken for a tool call, so callers must filter with
  // assistantSide first. The result is attached even when it has no text; its content is then
  // empty.
  core::ToolResult result;
  result.isError = codexToolFailed(item);
  if (std::string text = codexToolResult(item); !text.empty()) result.content.push_back({.type = "text", .text = text});
  return core::ContentBlock{.type = "tool_use",
                            .id = item.id,
                            .name = codexToolName(item),
                            .input = jsonEncode(codexToolInput(item)),
                            .result = std::move(result)};
}

// withoutReruns: a message that ran again (a second run after a stale sign-in sends it
// under the same client ID) keeps only its first user item; the error of the run it
// replaced was never shown and is not either.
std::vector<CodexHistoryEntry> withoutReruns(std::vector<CodexHistoryEntry> entries,
                                             std::map<std::string, CodexTurnTimes>& times) {
  std::map<std::string, std::string> firstTurn;  // client ID -> turn of its first user item
  std::vector<CodexHistoryEntry> out;
  out.reserve(entries.size());
  for (CodexHistoryEntry& e : entries) {
    if (e.item.type == "userMessage" && !e.item.clientId.empty()) {
      // try_emplace keeps the first turn seen for a client ID. With "vantle-1" in t1 and again in
      // t2, the second item is dropped and t1's error cleared, so t2's reply follows the first
      // user item. A repeat within the same turn is kept.
      auto [it, first] = firstTurn.try_emplace(e.item.clientId, e.turnId);
      if (!first && it->second != e.turnId) {
        // An empty error makes codexEntriesWithErrors pass over the turn; its times stay.
        if (auto t = times.find(it->second); t != times.end()) t->second.error.clear();
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Types outside this list are skipped without closing the open message, so an unknown item between
// two commands leaves both in one message.
bool assistantSide(const std::string& type) {
  return type == "agentMessage" || type == "reasoning" || type == "commandExecution" || type == "fileChange" ||
         type == "mcpToolCall" || type == "webSearch" || type == "imageView" || type == "dynamicToolCall" ||
         type == "plan";
}

}  // namespace

std::vector<CodexHistoryEntry> codexHistoryEntries(const json::array& data) {
  std::vector<CodexHistoryEntry> out;
  for (const json::value& v : data) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    const json::object* nested = jsonObject(o, "item");
    // The turn and times are read from the outer element, the item's fields from the nested object
    // when there is one.
    const json::object& itemObject = nested ? *nested : o;
    auto item = codexItemFrom(itemObject);
    if (!item) continue;
    out.push_back({.item = std::move(*item),
                   .raw = itemObject,
                   .turnId = jsonString(o, "turnId"),
                   .startedAtMs = toInt64(jsonField(o, "startedAtMs")),
                   .completedAtMs = toInt64(jsonField(o, "completedAtMs"))});
  }
  return out;
}

void codexTurnTimesFrom(const json::array& data, std::map<std::string, CodexTurnTimes>& out) {
  for (const json::value& v : data) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    // The turn list gives seconds while items give milliseconds: startedAt 2 becomes 2000.
    CodexTurnTimes t{.started = toInt64(jsonField(o, "startedAt")) * 1000,
                     .completed = toInt64(jsonField(o, "completedAt")) * 1000,
                     .error = ""};
    if (const json::object* err = jsonObject(o, "error")) t.error = jsonString(*err, "message");
    // A turn listed again replaces what an earlier page gave.
    out[jsonString(o, "id")] = std::move(t);
  }
}

std::vector<CodexHistoryEntry> codexEntriesWithErrors(std::vector<CodexHistoryEntry> entries,
                                                      const std::map<std::string, CodexTurnTimes>& times) {
  // Positions index the original entries, so all of them are worked out before anything is
  // inserted.
  struct Placed {
    size_t pos;
    std::string turnId;
    CodexHistoryEntry entry;
  };
  std::vector<Placed> errors;
  for (const auto& [turnId, t] : times) {
    if (t.error.empty()) continue;
    size_t pos = entries.size();
    bool found = false;
    // Searching from the back finds the turn's last item. The test-then-decrement form keeps the
    // unsigned index from wrapping, also when there are no entries.
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].turnId == turnId) {
        pos = i + 1;
        found = true;
        break;
      }
    }
    if (!found) {
      // A turn without items goes before the first entry with a greater turn ID, compared as
      // strings, or at the end if there is none. Entries with no turn ID are passed over.
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].turnId.empty() && entries[i].turnId > turnId) {
          pos = i;
          break;
        }
      }
    }
    errors.push_back({pos, turnId, errorEntry(turnId, t)});
  }
  if (errors.empty()) return entries;
  // Several errors can share a position, for example a failed t1 and itemless t2 and t3 before t4;
  // the turn ID then orders them.
  std::stable_sort(errors.begin(), errors.end(), [](const Placed& a, const Placed& b) {
    return a.pos != b.pos ? a.pos < b.pos : a.turnId < b.turnId;
  });
  std::vector<CodexHistoryEntry> out;
  out.reserve(entries.size() + errors.size());
  size_t next = 0;
  // Runs one step past the last entry so that errors placed at the end are written too.
  for (size_t i = 0; i <= entries.size(); ++i) {
    while (next < errors.size() && errors[next].pos == i) out.push_back(std::move(errors[next++].entry));
    if (i < entries.size()) out.push_back(std::move(entries[i]));
  }
  return out;
}

std::vector<core::Message> codexEntriesToMessages(std::vector<CodexHistoryEntry> entries,
                                                  const std::map<std::string, CodexTurnTimes>& times,
                                                  const std::string& uploadsDir) {
  std::vector<core::Message> out;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;  // the assistant message being filled
  bool hasText = false;
  // A copy, because dropping reruns clears errors and the caller's map is const.
  std::map<std::string, CodexTurnTimes> shown = times;
  entries = withoutReruns(std::move(entries), shown);
  for (const CodexHistoryEntry& e : codexEntriesWithErrors(std::move(entries), shown)) {
    int64_t start = e.startedAtMs;
    int64_t done = e.completedAtMs;
    // An item without a start takes both times from its turn, even if it had a completion time of
    // its own.
    if (start == 0) {
      if (auto t = times.find(e.turnId); t != times.end()) {
        start = t->second.started;
        done = t->second.completed;
      }
    }
    const std::string& type = e.item.type;
    if (type == "userMessage") {
      out.push_back({.role = "user",
                     .status = std::string(core::kStatusComplete),
                     .ts = start,
                     .content = userContent(e, uploadsDir),
                     .cliUuid = e.item.id,
                     .clientId = e.item.clientId});
      current = kNone;
      hasText = false;
      continue;
    }
    if (type == "contextCompaction") {
      current = kNone;
      hasText = false;
      continue;
    }
    if (!assistantSide(type)) continue;
    auto block = historyBlock(e);
    // Tested before a message is opened, so an empty item never leaves an empty message behind.
    if (!block) continue;
    const bool replyPart = type == "agentMessage" || type == "reasoning";
    // Text or thinking after a text starts a new message, while a tool call stays in the open one:
    // A, command, B gives "A, Bash" and then "B".
    if (current == kNone || (replyPart && hasText)) {
      out.push_back({.role = "assistant", .status = std::string(core::kStatusComplete), .ts = start, .cliUuid = e.item.id});
      // Kept as an index because growing the vector can move its messages.
      current = out.size() - 1;
      hasText = false;
    }
    core::Message& m = out[current];
    m.content.push_back(std::move(*block));
    if (type == "agentMessage") {
      // The message starts with its first item's id and changes to that of its text once one
      // arrives.
      if (!hasText) m.cliUuid = e.item.id;
      hasText = true;
    }
    // The last item with a known end sets this, which need not be the latest time.
    if (done > 0) m.tsDone = done;
  }
  // Numbered last, so skipped items leave no gaps.
  for (size_t i = 0; i < out.size(); ++i) out[i].msgSeq = static_cast<int64_t>(i + 1);
  return out;
}

}  // namespace vantle::codex
