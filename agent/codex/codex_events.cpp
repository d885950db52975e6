// codex_events.cpp: the app server's notifications of a running turn, routed to its
// session and turned into the live events every backend sends.
#include <boost/json.hpp>

#include <algorithm>

#include "agent/codex/codex_backend.h"
#include "agent/codex/codex_items.h"
#include "agent/core/config/pricing.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

// The first delta after a flush arms a timer for this long and later ones only add to the kept
// text, so a chatty command sends one progress event per window instead of one per delta.
constexpr std::chrono::milliseconds kOutputFlush{250};
// What a session keeps of its turns that the thread does not: bounds of its memory.
constexpr size_t kKeptCutReplies = 64;
constexpr size_t kKeptTurnUsages = 512;

// Sets the time only while it still holds its default value, so the first of a reasoning delta, a
// reply delta or a whole message wins and later calls change nothing. Called with s.mu held.
void markFirstToken(core::Session& s) {
  if (s.firstTokenAt == std::chrono::system_clock::time_point{}) s.firstTokenAt = std::chrono::system_clock::now();
}

// readUsage: one side ("total" or "last") of a token-usage report.
struct UsageCounts {
  int64_t input = 0;  // the whole prompt: cache reads and writes included
  // A share of input, as cacheWrite is, not an addition to it; onTokenUsage subtracts both to get
  // the uncached part.
  int64_t cached = 0;
  int64_t cacheWrite = 0;
  int64_t output = 0;
};

// A missing side reads as zero counts, so a report with only one of "last" and "total" is still
// usable.
UsageCounts readUsage(const json::object* o) {
  if (!o) return {};
  return {.input = toInt64(jsonField(*o, "inputTokens")),
          .cached = toInt64(jsonField(*o, "cachedInputTokens")),
          .cacheWrite = toInt64(jsonField(*o, "cacheWriteInputTokens")),
          .output = toInt64(jsonField(*o, "outputTokens"))};
}

}  // namespace

// Takes the flat "threadId" first and falls back to the ID inside a "thread" object. Empty when
// the notification has neither.
std::string codexThreadID(const json::object& p) {
  std::string id = jsonString(p, "threadId");
  if (id.empty()) {
    if (const json::object* t = jsonObject(p, "thread")) id = jsonString(*t, "id");
  }
  return id;
}

// "turn/completed" names its turn inside a "turn" object, while item notifications carry a flat
// "turnId". An empty result makes acceptEvent skip its ID checks and take the event for the
// session's running turn.
std::string codexEventTurnID(const json::object& p) {
  std::string id = jsonString(p, "turnId");
  if (id.empty()) {
    if (const json::object* t = jsonObject(p, "turn")) id = jsonString(*t, "id");
  }
  return id;
}

// Decides whether an event belongs to the session's running turn; null tells onNotify to drop it.
// The shared pointer keeps the turn alive after mu_ is released, even if the session's entry in
// turns_ changes meanwhile.
std::shared_ptr<CodexTurn> CodexBackend::acceptEvent(const std::string& sessionId, const std::string& turnId,
                                                     bool startsTurn) {
  std::lock_guard lock(mu_);
  auto it = turns_.find(sessionId);
  if (it == turns_.end() || it->second->completed) return nullptr;
  CodexTurn& turn = *it->second;
  if (!turnId.empty()) {
    // Comes before the turn can take an ID below: otherwise a late start of a retired turn would
    // be adopted by the new, still unnamed one.
    if (retiredTurns_.contains(turnId)) return nullptr;
    if (turn.turnID.empty()) {
      // What comes before the reply to "turn/start" (which names the turn) is another
      // turn's unless it is this one's start: a resumed thread still reports its earlier
      // turn (its token usage), and taking that turn's ID would drop every event of this
      // one, its completion included.
      if (!startsTurn) return nullptr;
      turn.turnID = turnId;
    } else if (turn.turnID != turnId) {
      return nullptr;
    }
  }
  return it->second;
}

// Gives an item its content block index within the turn: the first ID seen gets 0, the next 1, and
// an ID seen again keeps its number, so start, delta and stop events of one item agree. Locks mu_
// itself, so callers release it first. An empty ID yields 0 without claiming a number.
int64_t CodexBackend::blockIndex(const std::string& sessionId, const std::string& id) {
  if (id.empty()) return 0;
  std::lock_guard lock(mu_);
  auto it = turns_.find(sessionId);
  if (it == turns_.end()) return 0;
  auto& blocks = it->second->blocks;
  // The size is taken before the insertion, so with two IDs present a third gets 2. For a known ID
  // try_emplace ignores the new number.
  auto [pos, added] = blocks.try_emplace(id, static_cast<int64_t>(blocks.size()));
  return pos->second;
}

// Each notification passes the same gates: it must parse, its thread must map to a session, and
// acceptEvent must match it to the running turn. Then it is dispatched by method name, and a
// method without a branch does nothing. The branches take mu_ and s.mu one after the other, not
// nested, and send their events with both released.
void CodexBackend::onNotify(const std::string& method, const std::string& raw) {
  auto parsed = jsonParse(raw);
  if (!parsed || !parsed->is_object()) return;
  const json::object& p = parsed->as_object();
  auto session = sessionForThread(codexThreadID(p));
  if (!session) return;
  // "turn/started" has no branch further down: its whole effect is here, where it may give the
  // turn its ID.
  auto turn = acceptEvent(session->id, codexEventTurnID(p), method == "turn/started");
  if (!turn) return;
  core::Session& s = *session;
  std::string model;
  {
    std::lock_guard lock(s.mu);
    model = s.model;
  }

  if (method == "turn/completed") return onTurnCompleted(s, p);
  if (method == "thread/compacted") return emitCompaction(s);
  if (method == "thread/tokenUsage/updated") return onTokenUsage(s, p);
  if (method == "item/commandExecution/outputDelta") return onCommandOutput(s, p);
  if (method == "item/commandExecution/terminalInteraction") {
    std::lock_guard lock(mu_);
    return trackCommandLocked(*turn, jsonString(p, "itemId"), jsonString(p, "processId"));
  }
  if (method == "error") {
    // The app server is still retrying, so the turn goes on and nothing is reported.
    if (jsonBool(p, "willRetry")) return;
    const json::object* err = jsonObject(p, "error");
    // When an "error" object exists its message is used even if empty; the top-level "message"
    // counts only without that object.
    std::string text = err ? jsonString(*err, "message") : jsonString(p, "message");
    if (!text.empty()) reportTurnError(s, text);
    return;
  }
  if (method == "item/agentMessage/delta") {
    std::string delta = jsonString(p, "delta");
    if (delta.empty()) return;
    const std::string itemId = jsonString(p, "itemId");
    {
      std::lock_guard lock(mu_);
      // Collected so that closeCutReply has the partial text if this reply is cut before it
      // completes. Text of an item that is not the open message is still streamed but not
      // collected.
      if (turn->openMessage == itemId) turn->openText += delta;
    }
    {
      std::lock_guard lock(s.mu);
      // The unfinished part of the reply; a completed or cut message moves its text to the turn's
      // text and clears this.
      if (s.inFlightTurn) s.inFlightTurn->liveText += delta;
      markFirstToken(s);
    }
    core::emitBackendWire(s, core::textDeltaEvent(blockIndex(s.id, itemId), delta));
    return;
  }
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    std::string piece = jsonString(p, "delta");
    if (piece.empty()) piece = jsonString(p, "text");
    if (piece.empty()) return;
    std::string itemId = jsonString(p, "itemId");
    {
      std::lock_guard lock(mu_);
      // Gathered by item because onItemCompleted sends the whole reasoning text once more as a
      // finished block.
      turn->thinking[itemId] += piece;
    }
    if (const auto& append = s.services().turnHooks.appendThinking) append(s.id, itemId, piece);
    {
      std::lock_guard lock(s.mu);
      markFirstToken(s);
    }
    core::emitBackendWire(s, core::thinkingDeltaEvent(blockIndex(s.id, itemId), piece));
    return;
  }
  if (method == "turn/plan/updated") {
    json::array todos = codexPlanTodos(jsonField(p, "plan"));
    if (todos.empty()) return;
    json::object message{{"content", json::array{core::toolUseBlock("plan", "TodoWrite",
                                                                    json::object{{"todos", std::move(todos)}})}},
                         {"id", "plan-" + std::to_string(nowUnixMillis())},
                         {"role", "assistant"}};
    core::emitBackendWire(s, json::object{{"message", std::move(message)}, {"type", "assistant"}});
    return;
  }
  if (method == "item/started" || method == "item/completed") {
    auto item = codexParseItem(p);
    if (!item) return;
    // Passed along with the parsed item because onItemCompleted reads the reasoning summary from
    // the raw object.
    const json::object* rawItem = jsonObject(p, "item");
    if (method == "item/started") return onItemStarted(s, *turn, *item, model);
    return onItemCompleted(s, *turn, std::move(*item), *rawItem, model);
  }
}

// Sends the opening event that fits the item's type. A user message or a new agent message also
// ends a reply that is still open, which must happen before the new state is recorded.
void CodexBackend::onItemStarted(core::Session& s, CodexTurn& turn, const CodexItem& item, const std::string& model) {
  rememberItem(item);
  if (item.type == "commandExecution") {
    std::lock_guard lock(mu_);
    trackCommandLocked(turn, item.id, item.processId);
  }
  if (item.type == "userMessage") {
    // A steered message: Codex drops the reply that was streaming and starts a new one.
    closeCutReply(s, turn, model, item.clientId);
  } else if (item.type == "reasoning") {
    core::emitBackendWire(s, core::thinkingBlockStartEvent(blockIndex(s.id, item.id)));
  } else if (item.type == "agentMessage") {
    // A reply still open here got no completion. It is closed without a client ID, so
    // withKeptReplies places it by time instead of before a steered message.
    closeCutReply(s, turn, model, "");
    {
      std::lock_guard lock(mu_);
      // Set only after closeCutReply has emptied both fields; the other way round the new message
      // would be closed as the cut one.
      turn.openMessage = item.id;
      turn.openText = item.text;
    }
    {
      std::lock_guard lock(s.mu);
      if (s.inFlightTurn) s.inFlightTurn->liveText.clear();
    }
    // Carries no block index: the message gets its number from blockIndex at its first delta.
    core::emitBackendWire(s, core::messageStartEvent(item.id, model));
  } else if (codexIsToolType(item.type)) {
    core::emitBackendWire(s, core::toolUseBlockStartEvent(blockIndex(s.id, item.id), item.id,
                                                          codexToolName(item), codexToolInput(item)));
  }
}

// Sends what ends an item and records what later steps need: the finished reply text, the reply
// that will carry the turn's usage, and the IDs already shown. The item comes by value because
// finishCommandOutput may fill in its output.
void CodexBackend::onItemCompleted(core::Session& s, CodexTurn& turn, CodexItem item, const json::object& rawItem,
                                   const std::string& model) {
  if (item.type == "contextCompaction") return emitCompaction(s);
  if (item.type == "commandExecution") {
    {
      std::lock_guard lock(mu_);
      turn.commands.erase(item.id);
      turn.shownItems.push_back(item.id);
    }
    // Must run before codexToolResult below, which builds the result from the output filled in
    // here. It locks mu_ itself, hence the closed scope above.
    finishCommandOutput(s, item);
  }
  if (item.type == "reasoning") {
    std::string thinking;
    {
      std::lock_guard lock(mu_);
      if (auto it = turn.thinking.find(item.id); it != turn.thinking.end()) thinking = it->second;
    }
    // A provider that sends its reasoning whole gives no deltas: the summary is the text.
    if (thinking.empty()) thinking = codexReasoningText(jsonField(rawItem, "summary"));
    core::emitBackendWire(s, core::blockStopEvent(blockIndex(s.id, item.id)));
    core::emitBackendWire(s, core::assistantMessagePayload(item.id, model, json::array{core::thinkingBlock(thinking)}));
    return;
  }
  if (item.type == "agentMessage") {
    {
      std::lock_guard lock(mu_);
      // An empty message is neither kept nor made the last reply, but it still closes the open
      // message and is still sent.
      if (!item.text.empty()) {
        turn.lastReply = item.id;
        turn.shownItems.push_back(item.id);
        // Finished replies are kept as well, until withKeptReplies finds them in the thread's own
        // history.
        keepReplyLocked(s.id, {.itemId = item.id, .text = item.text, .beforeClientId = "", .ts = nowUnixMillis(), .completed = true});
      }
      // Completion of some other item must not wipe the text of the reply that is streaming now.
      if (turn.openMessage == item.id) {
        turn.openMessage.clear();
        turn.openText.clear();
      }
    }
    {
      std::lock_guard lock(s.mu);
      if (!item.text.empty() && s.inFlightTurn) {
        // The completed text replaces the streamed part and is not added to it: after the delta
        // "Hel" and the completed "Hello", text gains "Hello" and liveText is empty.
        s.inFlightTurn->text += item.text;
        s.inFlightTurn->liveText.clear();
      }
      // A message that arrives whole, without deltas, is the turn's first token too.
      if (!item.text.empty()) markFirstToken(s);
    }
    core::emitBackendWire(s, core::assistantMessagePayload(item.id, model, json::array{core::textBlock(item.text)}));
    return;
  }
  if (!codexIsToolType(item.type)) return;
  core::emitBackendWire(s, core::blockStopEvent(blockIndex(s.id, item.id)));
  std::string result = codexToolResult(item);
  // A command gets a result even when it printed nothing, while another tool with an empty result
  // ends with its block stop alone.
  if (!result.empty() || item.type == "commandExecution") {
    core::emitBackendWire(s, core::toolResultPayload(item.id, json::value(result), codexToolFailed(item)));
  }
}

// Ends a reply that was started but not completed, using the text streamed so far. Without an open
// reply it does nothing, so callers need not check. steeredClientId names the user message that
// cut it, or is empty.
void CodexBackend::closeCutReply(core::Session& s, CodexTurn& turn, const std::string& model,
                                 const std::string& steeredClientId) {
  std::string id, text;
  {
    std::lock_guard lock(mu_);
    if (turn.openMessage.empty()) return;
    // Swapping takes the reply and clears the turn's fields in one locked step, so the same reply
    // cannot be closed twice.
    id.swap(turn.openMessage);
    text.swap(turn.openText);
    if (!text.empty()) keepReplyLocked(s.id, {.itemId = id, .text = text, .beforeClientId = steeredClientId, .ts = nowUnixMillis(), .completed = false});
  }
  {
    std::lock_guard lock(s.mu);
    if (!text.empty() && s.inFlightTurn) {
      s.inFlightTurn->text += text;
      s.inFlightTurn->liveText.clear();
    }
  }
  core::emitBackendWire(s, core::assistantMessagePayload(id, model, json::array{core::textBlock(text)}));
}

// Called with mu_ held. Replies stay in order of arrival, so the one dropped at the bound is the
// oldest.
void CodexBackend::keepReplyLocked(const std::string& sessionId, CodexCutReply reply) {
  auto& kept = cutReplies_[sessionId];
  if (kept.size() >= kKeptCutReplies) kept.erase(kept.begin());
  kept.push_back(std::move(reply));
}

// Adds to a history read from the thread what only this backend knows: token usage by reply ID,
// and replies the thread lacks. It works on copies so that mu_ is not held during the searches,
// and locks again only to forget completed replies the thread now has.
std::vector<core::Message> CodexBackend::withKeptReplies(const std::string& sessionId,
                                                         std::vector<core::Message> messages) {
  std::vector<CodexCutReply> kept;
  std::map<std::string, core::Usage> usage;
  {
    std::lock_guard lock(mu_);
    if (auto it = cutReplies_.find(sessionId); it != cutReplies_.end()) kept = it->second;
    if (auto it = replyUsage_.find(sessionId); it != replyUsage_.end()) usage = it->second;
  }
  for (core::Message& m : messages) {
    if (auto it = usage.find(m.cliUuid); it != usage.end() && m.role == "assistant") m.usage = it->second;
  }
  // With nothing to insert, the messages keep the sequence numbers they came with.
  if (kept.empty()) return messages;
  std::vector<std::string> saved;
  for (const CodexCutReply& cut : kept) {
    auto known = std::find_if(messages.begin(), messages.end(), [&](const core::Message& m) { return m.cliUuid == cut.itemId; });
    if (known != messages.end()) {  // the thread has it after all
      // Only completed replies are marked to be forgotten; a cut one found in the thread is
      // skipped here but stays kept.
      if (cut.completed) saved.push_back(cut.itemId);
      continue;
    }
    // Before the steered message, else (cut by a new reply) after the last message before its time.
    auto at = messages.end();
    if (!cut.beforeClientId.empty()) {
      at = std::find_if(messages.begin(), messages.end(), [&](const core::Message& m) {
        return m.role == "user" && m.clientId == cut.beforeClientId;
      });
      if (at == messages.end()) continue;  // its turn is not in this history
    } else {
      // With messages at times 10, 20 and 30, a reply cut at 25 goes before the one at 30. Equal
      // times put it after the existing message, and with no later message it goes at the end.
      at = std::find_if(messages.begin(), messages.end(), [&](const core::Message& m) { return m.ts > cut.ts; });
    }
    // Inserting invalidates iterators, which is why the position is searched afresh for each
    // reply.
    messages.insert(at, core::Message{.role = "assistant",
                                      .status = std::string(core::kStatusComplete),
                                      .ts = cut.ts,
                                      .tsDone = cut.ts,
                                      .content = {core::ContentBlock{.type = "text", .text = cut.text}},
                                      .cliUuid = cut.itemId});
  }
  if (!saved.empty()) {
    std::lock_guard lock(mu_);
    // Looked up again because the lock was free in between. Matching by ID leaves alone replies
    // added since the copy was made.
    if (auto it = cutReplies_.find(sessionId); it != cutReplies_.end()) {
      std::erase_if(it->second, [&](const CodexCutReply& r) {
        return r.completed && std::find(saved.begin(), saved.end(), r.itemId) != saved.end();
      });
    }
  }
  // Insertions shift positions, so the whole history is numbered anew from 1.
  for (size_t i = 0; i < messages.size(); ++i) messages[i].msgSeq = static_cast<int64_t>(i + 1);
  return messages;
}

// Reached both from "thread/compacted" and from a completed contextCompaction item. The sequence
// number advances under s.mu even without a hub, and the broadcast happens after the lock is
// released.
void CodexBackend::emitCompaction(core::Session& s) {
  int64_t seq = 0;
  {
    std::lock_guard lock(s.mu);
    seq = ++s.seq;
  }
  if (core::Hub* hub = s.services().hub) {
    hub->BroadcastAll(core::kEventCompactionStatus,
                      core::compactionDonePayload({.sessionId = s.id, .seq = seq, .ts = nowUnixMillis()}));
  }
}

// Overwrites the model's figures instead of adding to them, so repeated reports in a turn do not
// count twice. The input side comes from the last request and the output from the running total.
// An input of 3000 with 1200 cached and 50 written to the cache leaves 1750 plain input.
void CodexBackend::onTokenUsage(core::Session& s, const json::object& p) {
  const json::object* usage = jsonObject(p, "tokenUsage");
  if (!usage) return;
  const UsageCounts last = readUsage(jsonObject(*usage, "last"));
  const UsageCounts total = readUsage(jsonObject(*usage, "total"));
  const int64_t window = toInt64(jsonField(*usage, "modelContextWindow"));
  std::lock_guard lock(s.mu);
  const std::string label = s.model.empty() ? "codex" : s.model;
  core::ModelUsage& mu = s.cachedStats.models[label];
  // The app server's input count holds the cache reads and writes: each is counted once.
  mu.input = std::max<int64_t>(0, last.input - last.cached - last.cacheWrite);
  mu.cacheRead = last.cached;
  mu.cacheCreate = last.cacheWrite;
  mu.output = total.output;
  const core::Pricing& pricing = *s.services().pricing;
  mu.cost = pricing.modelCostUSD(label, mu.input, mu.output, mu.cacheRead, mu.cacheCreate);
  // A reported window wins; without one a known value stays, and the pricing table is asked only
  // when there is none yet.
  if (window > 0) {
    mu.contextWindow = window;
  } else if (mu.contextWindow == 0) {
    mu.contextWindow = pricing.ctxWindowTokens(label);
  }
  // The whole prompt, cached parts included, since those occupy the context too.
  s.ctxTracking[label] = last.input;
  double cost = 0;
  // Summed from scratch over the session's models, because this model's cost was replaced above.
  for (const auto& [name, m] : s.cachedStats.models) cost += m.cost;
  s.cachedStats.totalCost = cost;
  s.cachedStats.totalOutput = total.output;
  // Held until onTurnCompleted puts it into the result and clears it.
  s.lastUsage = core::TurnUsage{.inputTokens = last.input, .outputTokens = last.output};
}

// ---- command output ----

void CodexBackend::stopCodexOutput(CodexTurn& turn) {
  // Clearing alone would not do: a later delta would create its entry again. The flag turns away
  // new deltas and flushes already waiting.
  turn.outputClosed = true;
  turn.outputs.clear();
}

// Adds a delta to the item's kept tail and makes sure one flush is pending. The turn is looked up
// again because mu_ was released since acceptEvent.
void CodexBackend::onCommandOutput(core::Session& s, const json::object& p) {
  std::string itemId = jsonString(p, "itemId");
  std::string delta = jsonString(p, "delta");
  if (itemId.empty() || delta.empty()) return;
  std::string turnId = jsonString(p, "turnId");
  std::lock_guard lock(mu_);
  auto it = turns_.find(s.id);
  if (it == turns_.end() || it->second->outputClosed) return;
  std::shared_ptr<CodexTurn> turn = it->second;
  if (!turnId.empty() && !turn->turnID.empty() && turnId != turn->turnID) return;
  // Creates the entry on first use, so output that arrives before the command's "item/started" is
  // not lost.
  CodexCommandOutput& out = turn->outputs[itemId];
  // Output that trails in after the command completed must not show up behind its result.
  if (out.done) return;
  trackCommandLocked(*turn, itemId, "");
  out.text = codexOutputTail(std::move(out.text) + delta);
  if (out.timer != 0) return;
  // Timer IDs start at 1, which leaves 0 to mean that no flush is pending.
  out.timer = ++nextTimer_;
  // Weak references, so a waiting flush does not keep the backend or a finished turn alive.
  std::weak_ptr<CodexBackend> self = weak_from_this();
  std::weak_ptr<CodexTurn> weakTurn = turn;
  flushes_.after(kOutputFlush, [self, weakTurn, sessionId = s.id, itemId, timer = out.timer] {
    if (auto backend = self.lock()) backend->flushOutput(sessionId, weakTurn, itemId, timer);
  });
}

// Sends the gathered tail, whole and not just the newest part, if the flush is still wanted. The
// session is fetched with mu_ released, so the state is checked afterwards under a fresh lock.
void CodexBackend::flushOutput(const std::string& sessionId, const std::weak_ptr<CodexTurn>& weakTurn,
                               const std::string& itemId, uint64_t timer) {
  core::SessionManager* manager = nullptr;
  {
    std::lock_guard lock(mu_);
    manager = manager_;
  }
  auto session = manager ? manager->Get(sessionId) : nullptr;
  if (!session) return;
  std::lock_guard lock(mu_);
  auto turn = weakTurn.lock();
  auto it = turns_.find(sessionId);
  // The session may be on another turn by now, so the turn must be the very one that armed this
  // timer.
  if (!turn || it == turns_.end() || it->second != turn || turn->outputClosed) return;
  auto out = turn->outputs.find(itemId);
  if (out == turn->outputs.end() || out->second.done || out->second.timer != timer) return;
  // Lets the next delta arm a new flush.
  out->second.timer = 0;
  // Sent with mu_ held: finishCommandOutput needs the same lock, so progress cannot slip out after
  // the command's result.
  core::emitBackendWire(*session, core::toolProgressPayload("Bash", itemId, out->second.text));
}

void CodexBackend::finishCommandOutput(core::Session& s, CodexItem& item) {
  std::lock_guard lock(mu_);
  auto it = turns_.find(s.id);
  if (it == turns_.end()) return;
  // Creates the entry even for a command without streamed output, so that the done mark is there
  // to refuse late deltas.
  CodexCommandOutput& out = it->second->outputs[item.id];
  out.timer = 0;
  // The completed item's own output is whole; the streamed tail stands in only without it.
  if (item.aggregatedOutput.empty()) item.aggregatedOutput = out.text;
  out.done = true;
  // The text is dropped but the entry stays as that mark until the turn's outputs are cleared.
  out.text.clear();
  out.text.shrink_to_fit();
}

// Closes the turn in steps: mark it completed under mu_, report an error, store result and
// statistics under s.mu, file the usage under the last reply, and finally hand over the exit code.
void CodexBackend::onTurnCompleted(core::Session& s, const json::object& p) {
  const json::object* t = jsonObject(p, "turn");
  if (!t) return;
  std::shared_ptr<CodexTurn> turn;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(s.id);
    // Checked again since acceptEvent released the lock, so a second completion cannot finish the
    // turn twice.
    if (it == turns_.end() || it->second->completed) return;
    std::string id = jsonString(*t, "id");
    if (!it->second->turnID.empty() && !id.empty() && it->second->turnID != id) return;
    if (it->second->turnID.empty()) it->second->turnID = id;
    it->second->completed = true;
    retireTurnLocked(*it->second);
    stopCodexOutput(*it->second);
    turn = it->second;
  }
  const json::value* error = t->if_contains("error");
  // An "error" of null, as a successful turn sends, is no error.
  bool hasError = error && error->is_object();
  std::optional<core::Usage> usage;
  if (hasError) {
    if (std::string text = jsonString(error->as_object(), "message"); !text.empty()) reportTurnError(s, text);
  }
  {
    std::lock_guard lock(s.mu);
    json::object result{{"duration_ms", static_cast<double>(toInt64(t->if_contains("durationMs")))},
                        {"num_turns", 1.0}};
    if (s.lastUsage) {
      result["usage"] = json::object{{"input_tokens", static_cast<double>(s.lastUsage->inputTokens)},
                                     {"output_tokens", static_cast<double>(s.lastUsage->outputTokens)}};
      usage = core::Usage{.in = s.lastUsage->inputTokens, .out = s.lastUsage->outputTokens};
      // Cleared so that a following turn without a token report does not show these counts as its
      // own.
      s.lastUsage.reset();
    }
    s.lastResult = std::move(result);
    ++s.cachedStats.turns;
  }
  if (usage) {
    // The thread keeps no token counts: the history's footer of the turn's last reply
    // shows them as the live one does.
    std::lock_guard lock(mu_);
    if (!turn->lastReply.empty()) {
      auto& kept = replyUsage_[s.id];
      if (kept.size() >= kKeptTurnUsages) kept.erase(kept.begin());
      kept[turn->lastReply] = *usage;
    }
  }
  std::string status = jsonString(*t, "status");
  // Last on purpose: whoever waits for the turn then finds result, statistics and usage in place.
  // The code is 1 for an interrupted or failed turn or one with an error object, else 0.
  turn->finish(status == "interrupted" || status == "failed" || hasError ? 1 : 0);
}

}  // namespace vantle::codex
