/*
 * Turns the CLI's output lines into session state, numbered hub events and the decision when to
 * close the CLI's standard input. Each line enters through handleLine, which answers or drops
 * control traffic, updates the session by line type and relays the rest. A result either closes
 * the input at once, arms a delayed close, or leaves it open for background agents; output of a
 * new turn cancels a delayed close. The handlers take the session's `mu` themselves, so a caller
 * must not hold it.
 */
#include "agent/claude/stream_output.h"

#include <boost/json/parse.hpp>

#include <mutex>

#include "agent/claude/ask_rules.h"
#include "agent/claude/control_request.h"
#include "agent/claude/rate_limit.h"
#include "agent/claude/stdin_writer.h"
#include "agent/core/services.h"
#include "agent/core/config/pricing.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_info.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/log_text.h"
#include "agent/platform/time_util.h"

namespace vantle::claude {

namespace json = boost::json;
using std::chrono::system_clock;

namespace {

// Returns a view into `s`, not a copy; a line of nothing but white space comes back empty.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string textOr(const json::object& o, std::string_view key) { return jsonString(o, key); }

double numberOr0(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  return v ? jsonNumber(*v).value_or(0) : 0;
}

// fromSubAgent: the line belongs to a sub-agent of the CLI (its parent_tool_use_id is set).
bool fromSubAgent(const json::object& event) {
  // A null or empty parent ID counts as the main agent.
  const json::value* p = jsonField(event, "parent_tool_use_id");
  return p && p->is_string() && !p->as_string().empty();
}

// startsNewTurnOutput: whether a line is the CLI working on a turn (a new one after a
// result), as opposed to its replies to our own control requests and other bookkeeping.
// Only such lines cancel a pending close of standard input. A `user` line marked as a
// replay is the CLI echoing a command it ran for us (a model change answers with
// "<local-command-stdout>Set model to ...") and is followed by no result.
bool startsNewTurnOutput(std::string_view type, std::string_view subtype,
                         const json::object& event) {
  // Other system lines, such as task progress, may arrive while a close is pending and must not
  // cancel it.
  if (type == "system") return subtype == "init";
  if (type == "user") {
    const json::value* replay = jsonField(event, "isReplay");
    return !(replay && replay->is_bool() && replay->as_bool());
  }
  return type == "assistant" || type == "stream_event" || type == "control_request";
}

// acknowledgesSteers: a line that shows the CLI has taken up the messages written to it
// so far: a new turn begins (it starts with the next queued message) or a result ends the
// one that took them in. The result of a stopped turn shows nothing of the kind: the
// interrupt clears the CLI's queue, and the messages in it were never read.
bool acknowledgesSteers(std::string_view type, std::string_view subtype, bool stopped) {
  return (type == "result" && !stopped) || (type == "system" && subtype == "init");
}

void markFirstToken(core::Session& s) {
  // The default time point means "not set yet", so only the first token of a turn is timed. The
  // caller holds the session's `mu`.
  if (s.firstTokenAt == system_clock::time_point{}) s.firstTokenAt = system_clock::now();
}

TokenCounts countsOf(const json::object& u) {
  return TokenCounts{.input = toInt64(jsonField(u, "inputTokens")),
                     .output = toInt64(jsonField(u, "outputTokens")),
                     .cacheRead = toInt64(jsonField(u, "cacheReadInputTokens")),
                     .cacheCreate = toInt64(jsonField(u, "cacheCreationInputTokens"))};
}

// Growth of a running counter, never negative: above(150, 100) is 50, and a counter that
// restarted, above(30, 100), gives 0.
int64_t above(int64_t now, int64_t before) { return now > before ? now - before : 0; }

}  // namespace

// An empty result needs an explicit is_error of false, no turns and no stop reason.
// {"is_error":false,"num_turns":0} qualifies; adding "stop_reason":"end_turn" makes it a real one,
// and a missing is_error does too.
bool isFlushResult(const json::object& event) {
  const json::value* isError = jsonField(event, "is_error");
  if (!isError || !isError->is_bool() || isError->as_bool()) return false;
  const json::value* turns = jsonField(event, "num_turns");
  if (turns && jsonNumber(*turns) && toInt64(turns) != 0) return false;
  const json::value* stop = jsonField(event, "stop_reason");
  return !stop || stop->is_null();
}

// Accepts both spellings of the metadata. The snake_case object wins, and the camelCase one only
// fills fields still zero or empty, so an explicit 0 in the first is treated like a missing value.
CompactBoundary parseCompactBoundary(const json::object& event) {
  CompactBoundary b;
  if (const json::object* m = jsonObject(event, "compact_metadata")) {
    b.preTokens = toInt64(jsonField(*m, "pre_tokens"));
    b.postTokens = toInt64(jsonField(*m, "post_tokens"));
    b.durationMs = toInt64(jsonField(*m, "duration_ms"));
    b.trigger = jsonString(*m, "trigger");
  }
  if (const json::object* m = jsonObject(event, "compactMetadata")) {
    if (b.preTokens == 0) b.preTokens = toInt64(jsonField(*m, "preTokens"));
    if (b.postTokens == 0) b.postTokens = toInt64(jsonField(*m, "postTokens"));
    if (b.durationMs == 0) b.durationMs = toInt64(jsonField(*m, "durationMs"));
    if (b.trigger.empty()) b.trigger = jsonString(*m, "trigger");
  }
  return b;
}

// Usage per model since the previous result. The CLI's own difference is preferred; without it the
// running totals are subtracted from those remembered in totals_, so input totals of 100 and then
// 150 yield 50 for the second result.
std::map<std::string, TokenCounts> UsageTracker::increment(const json::object& result) {
  std::map<std::string, TokenCounts> out;
  const json::object* total = jsonObject(result, "modelUsage");
  if (const json::object* since = jsonObject(result, "model_usage_since_last_result")) {
    for (const auto& [model, u] : *since) {
      if (u.is_object()) out[std::string(model)] = countsOf(u.as_object());
    }
  } else if (total) {
    for (const auto& [model, u] : *total) {
      if (!u.is_object()) continue;
      TokenCounts now = countsOf(u.as_object());
      TokenCounts before = totals_[std::string(model)];
      out[std::string(model)] = TokenCounts{.input = above(now.input, before.input),
                                            .output = above(now.output, before.output),
                                            .cacheRead = above(now.cacheRead, before.cacheRead),
                                            .cacheCreate = above(now.cacheCreate, before.cacheCreate)};
    }
  }
  // Remembered even when the CLI supplied the difference itself, so that a later result without
  // one is measured from here and not from an older total. It has to follow the subtraction above,
  // which needs the old values.
  if (total) {
    for (const auto& [model, u] : *total) {
      if (u.is_object()) totals_[std::string(model)] = countsOf(u.as_object());
    }
  }
  return out;
}

// Books one result into the session under its `mu`, and infers a compaction from a shrunken
// context when the CLI has announced none.
void handleResultEvent(core::Session& session, const json::object& event,
                       const std::map<std::string, TokenCounts>& usage, core::Hub* hub) {
  std::lock_guard lock(session.mu);
  session.lastResult = event;
  for (const auto& [model, c] : usage) {
    // Everything the model read counts as context, cached or not; output is left out.
    int64_t context = c.input + c.cacheRead + c.cacheCreate;
    auto it = session.ctxTracking.find(model);
    int64_t previous = it == session.ctxTracking.end() ? 0 : it->second;
    // More than 30 percent must be gone: from 100000, a context of 50000 is reported as a 50
    // percent drop, while 80000 passes as normal variation. A model without an earlier figure
    // can't trigger it, and an announced compaction turns the guess off.
    if (!session.compactionSeen && previous > 0 &&
        context < static_cast<int64_t>(static_cast<double>(previous) * 0.7)) {
      auto drop = static_cast<int64_t>(
          100.0 * (1.0 - static_cast<double>(context) / static_cast<double>(previous)));
      logf("[{}] compaction detected: {} -> {} (-{}%)", session.id, previous, context, drop);
      // The number is taken and the event sent under the lock, as in relay, so the two stay in
      // step.
      int64_t seq = ++session.seq;
      if (hub) {
        hub->BroadcastAll(core::kEventCompaction,
                          core::compactionPayload(session.id, seq, model, previous, context));
      }
    }
    session.ctxTracking[model] = context;
    core::ModelUsage& m = session.cachedStats.models[model];
    // Input and cache figures are replaced, as they describe the latest result, whereas output and
    // cost add up over the session.
    m.input = c.input;
    m.cacheRead = c.cacheRead;
    m.cacheCreate = c.cacheCreate;
    m.output += c.output;
    const core::Pricing& pricing = *session.services().pricing;
    m.cost += pricing.modelCostUSD(model, c.input, c.output, c.cacheRead, c.cacheCreate);
    m.contextWindow = pricing.ctxWindowTokens(model);
    session.cachedStats.totalOutput += c.output;
  }
  if (!usage.empty()) {
    // Summed afresh over all models, including those this result didn't mention, so the total
    // always matches the per-model costs.
    double total = 0;
    for (const auto& [name, m] : session.cachedStats.models) total += m.cost;
    session.cachedStats.totalCost = total;
  }
  const json::value* turns = jsonField(event, "num_turns");
  if (turns && jsonNumber(*turns)) session.cachedStats.turns += toInt64(turns);
}

std::string minifyJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // An escape is copied as a pair. Otherwise the quote in \" would look like the end of the
      // string, and the white space after it would be lost.
      if (c == '\\' && i + 1 < text.size()) {
        out += c;
        out += text[++i];
      } else if (c == '"') {
        inString = false;
        out += c;
      } else if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        out += c;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

ClaudeStream::ClaudeStream(core::Session& session, std::shared_ptr<StdinWriter> input,
                           StreamContext context)
    : session_(session), input_(std::move(input)), context_(context) {
  // Has to come before the tracker is built, which is given the hub chosen here.
  if (!context_.hub) context_.hub = session.services().hub;
  workDir_ = WorkDirTracker(context_.hub);
}

// A delayed close captures `this`, so it must not stay armed beyond the stream's life.
ClaudeStream::~ClaudeStream() { cancelClose(); }

void ClaudeStream::armClose(std::chrono::milliseconds delay, std::function<void()> action) {
  // At most one close is pending. Overwriting the ticket without cancelling would leave the
  // earlier action armed with no way to withdraw it.
  cancelClose();
  closeTicket_ = closes_.after(delay, std::move(action));
}

void ClaudeStream::cancelClose() {
  if (closeTicket_) closes_.cancel(*closeTicket_);
  closeTicket_.reset();
}

void ClaudeStream::broadcast(std::string_view event, std::string_view data) {
  if (context_.hub) context_.hub->BroadcastAll(event, data);
}

// Returns false only when `spareSteered` is set and the session was steered, leaving the input
// open; a repeated call returns true and does nothing more.
bool ClaudeStream::closeStdin(bool spareSteered) {
  {
    std::lock_guard lock(session_.mu);
    if (closed_) return true;
    if (spareSteered && session_.steered) return false;
    closed_ = true;
    // The session may already hold another writer, which must stay; only this stream's own is
    // removed. The cast makes both sides pointers to the same base type.
    if (session_.currentStdin.get() == static_cast<core::CliInputWriter*>(input_.get())) {
      session_.currentStdin.reset();
    }
  }
  // Closed outside the session lock: the writer's lock may wait for a write in progress.
  if (input_) input_->close();
  return true;
}

void ClaudeStream::handleLine(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (line.empty()) return;
  ++lineCount_;
  // With an error code, malformed output is reported here instead of thrown, and one bad line
  // doesn't end the stream.
  boost::system::error_code ec;
  json::value parsed = json::parse(line, ec);
  if (ec || !parsed.is_object()) {
    logf("[{}] stdout non-json: {}", session_.id, printable(line.substr(0, 200)));
    return;
  }
  const json::object& event = parsed.as_object();
  const std::string type = textOr(event, "type");
  const std::string subtype = textOr(event, "subtype");
  // Done before the early returns below, because a control request also shows that the CLI is
  // still working and needs its input open.
  if (startsNewTurnOutput(type, subtype, event)) cancelClose();

  if (type == "result") {
    logf("[{}] claude result/{} stop={} duration={:.0f}ms cost=${:.4f}", session_.id, subtype,
         textOr(event, "stop_reason"), numberOr0(event, "duration_api_ms"),
         numberOr0(event, "total_cost_usd"));
  }
  // Control traffic and keep-alives return early: they are counted as lines but are neither
  // relayed nor given a sequence number here.
  if (type == "control_request") {
    if (input_) handleControlRequest(session_, event, *input_, context_.askRules);
    return;
  }
  if (type == "control_cancel_request") {
    std::lock_guard lock(session_.permissionMu);
    core::resolvePermissionID(session_, textOr(event, "request_id"));
    return;
  }
  if (type == "keep_alive") return;
  workDir_.note(session_, type, subtype, event);
  if (type == "rate_limit_event" && context_.rateLimits) context_.rateLimits->recordRateLimit(event);

  bool assistantText = false;
  if (type == "system") {
    if (subtype == "task_started" || subtype == "task_progress" || subtype == "task_notification") {
      onTaskEvent(subtype, event);
    } else if (subtype == "compact_boundary") {
      onCompactBoundary(event);
    }
  } else if (type == "assistant") {
    assistantText = onAssistant(event);
  } else if (type == "stream_event" && !fromSubAgent(event)) {
    // A sub-agent's deltas stay out of the session's live text, though the line itself is still
    // relayed below.
    if (const json::object* inner = jsonObject(event, "event")) onStreamEvent(*inner);
  } else if (type == "result") {
    onResult(event, isFlushResult(event));
  }
  bool stopped = false;
  if (type == "result") {
    std::lock_guard lock(session_.mu);
    stopped = session_.stopRequested;
  }
  // Comes last, so an event sent by a handler above, such as a finished compaction, carries a
  // lower number than the line that caused it.
  relay(line, acknowledgesSteers(type, subtype, stopped), assistantText);
}

void ClaudeStream::onTaskEvent(const std::string& subtype, const json::object& event) {
  // Applied first so that the check for live agents below already reflects this event.
  core::applyCLITaskEvent(session_, subtype, event);
  // Matters only if the latest result left the input open for background agents; otherwise
  // onResult has already decided about closing.
  if (subtype != "task_notification" || !heldForAgents_) return;
  bool live = false;
  {
    std::lock_guard lock(session_.mu);
    live = core::hasLiveCLIAgents(session_);
  }
  if (live) return;
  // The result that kept standard input open for them has been given; if the CLI gives no
  // further one, close as after an empty result.
  heldForAgents_ = false;
  armClose(context_.timings.afterEmptyResult, [this] {
    logf("[{}] nothing followed the last background task in {} - closing stdin",
         session_.id, durationText(context_.timings.afterEmptyResult));
    closeStdin(false);
  });
}

void ClaudeStream::onCompactBoundary(const json::object& event) {
  CompactBoundary b = parseCompactBoundary(event);
  core::CompactionDoneFields done{.sessionId = session_.id, .ts = nowUnixMillis(),
                                  .preTokens = b.preTokens, .postTokens = b.postTokens,
                                  .durationMs = b.durationMs, .trigger = b.trigger};
  {
    std::lock_guard lock(session_.mu);
    // From here on handleResultEvent no longer guesses at compactions from the context size.
    session_.compactionSeen = true;
    done.seq = ++session_.seq;
    // Without a reported duration the time since the turn began is used, which also includes any
    // work done before the compaction.
    if (done.durationMs == 0 && session_.inFlightTurn) {
      done.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            system_clock::now() - session_.inFlightTurn->startedAt)
                            .count();
    }
  }
  broadcast(core::kEventCompactionStatus, core::compactionDonePayload(done));
}

// Returns whether the message holds non-empty text; relay then clears the live text that the
// finished message replaces.
bool ClaudeStream::onAssistant(const json::object& event) {
  bool text = false;
  const json::object* message = jsonObject(event, "message");
  // A sub-agent's messages are relayed but are not the session's own text or model.
  if (!message || fromSubAgent(event)) return text;
  if (const json::value* m = jsonField(*message, "model"); m && m->is_string()) {
    std::string_view model = m->as_string();
    // A name starting with "<" is not taken as a model, and the session keeps the one it had.
    if (!model.starts_with("<")) {
      std::lock_guard lock(session_.mu);
      session_.model = std::string(model);
    }
  }
  // Remembered because thinking deltas carry no message ID; onDelta files them under this one.
  if (std::string id = jsonString(*message, "id"); !id.empty()) messageId_ = id;
  if (const json::array* content = jsonArray(*message, "content")) {
    for (const json::value& block : *content) {
      if (!block.is_object()) continue;
      if (jsonString(block.as_object(), "type") == "text") {
        text = text || !jsonString(block.as_object(), "text").empty();
      }
    }
  }
  return text;
}

void ClaudeStream::onStreamEvent(const json::object& inner) {
  std::string innerType = jsonString(inner, "type");
  if (innerType == "message_start") {
    if (const json::object* m = jsonObject(inner, "message")) {
      if (std::string id = jsonString(*m, "id"); !id.empty()) messageId_ = id;
    }
    std::lock_guard lock(session_.mu);
    // Live text covers one message only, so a new message starts it empty.
    if (session_.inFlightTurn) session_.inFlightTurn->liveText.clear();
  } else if (innerType == "content_block_delta") {
    if (const json::object* delta = jsonObject(inner, "delta")) onDelta(*delta);
  }
}

// Both kinds of delta can mark the first token, but only text goes into the live text. Empty
// deltas change nothing.
void ClaudeStream::onDelta(const json::object& delta) {
  std::string deltaType = jsonString(delta, "type");
  std::string thinking =
      deltaType == "thinking_delta" ? jsonString(delta, "thinking") : std::string();
  if (!thinking.empty()) {
    // Kept under the message's API ID, which the transcript reader gives the message as
    // its cliUuid, so the history can show it.
    if (const auto& append = session_.services().turnHooks.appendThinking) {
      append(session_.id, messageId_, thinking);
    }
    std::lock_guard lock(session_.mu);
    markFirstToken(session_);
  } else if (deltaType == "text_delta") {
    std::string text = jsonString(delta, "text");
    if (!text.empty()) {
      std::lock_guard lock(session_.mu);
      if (session_.inFlightTurn) session_.inFlightTurn->liveText += text;
      markFirstToken(session_);
    }
  }
}

void ClaudeStream::relay(std::string_view line, bool steersTaken, bool assistantText) {
  // Numbered and sent under the session lock so that the events reach the hub in the
  // order of their numbers.
  std::string data = minifyJSON(line);
  std::string quotedId = jsonQuote(session_.id);
  std::lock_guard lock(session_.mu);
  int64_t seq = ++session_.seq;
  // Cleared in the same locked step that numbers the full message, so a reader holding the lock
  // never finds the text both as live text and as an already numbered message.
  if (session_.inFlightTurn && assistantText) session_.inFlightTurn->liveText.clear();
  if (steersTaken) {
    for (core::QueuedTurn& t : session_.activeSends) t.unacknowledged = false;
  }
  std::string payload;
  payload.reserve(data.size() + quotedId.size() + 64);
  // Joined by hand so that the CLI's JSON goes in unchanged instead of being encoded again. The
  // result looks like {"type":"stream","sessionId":"s","data":{...},"seq":7,"ts":...}; `data` is
  // valid JSON because handleLine has parsed it.
  payload += R"({"type":"stream","sessionId":)";
  payload += quotedId;
  payload += R"(,"data":)";
  payload += data;
  payload += R"(,"seq":)";
  payload += std::to_string(seq);
  payload += R"(,"ts":)";
  payload += std::to_string(nowUnixMillis());
  payload += '}';
  broadcast(core::kEventStream, payload);
}

// Decides what happens to standard input after a result. Running background agents are checked
// first, then an empty result, then a steered session; only when none applies is the input closed
// at once.
void ClaudeStream::onResult(const json::object& event, bool flush) {
  // Run for an empty result too, since it also updates the totals that the next result is measured
  // against.
  std::map<std::string, TokenCounts> usage = usage_.increment(event);
  if (!flush) handleResultEvent(session_, event, usage, context_.hub);
  bool agents = false;
  {
    std::lock_guard lock(session_.mu);
    agents = core::hasLiveCLIAgents(session_);
  }
  // Set anew by each result. While true, it lets onTaskEvent arm the close once the last agent has
  // ended; no timer runs until then.
  heldForAgents_ = agents;
  if (agents) {
    logf("[{}] result with background tasks still running - keeping stdin for the follow-up result",
         session_.id);
    return;
  }
  if (flush) {
    logf("[{}] empty result (0 turns, no stop reason) - keeping stdin open for the real one",
         session_.id);
    // The delayed close passes false, so once the wait is over a steered session is closed as
    // well.
    armClose(context_.timings.afterEmptyResult, [this] {
      logf("[{}] nothing followed the empty result in {} - closing stdin", session_.id,
           durationText(context_.timings.afterEmptyResult));
      closeStdin(false);
    });
    return;
  }
  // Fails only for a steered session, whose message may still start another turn; that turn's
  // first line cancels the close armed here.
  if (!closeStdin(true)) {
    logf("[{}] result after a steer - keeping stdin {} for a possible second turn", session_.id,
         durationText(context_.timings.afterSteeredResult));
    armClose(context_.timings.afterSteeredResult, [this] {
      logf("[{}] nothing followed the result in {} - closing stdin", session_.id,
           durationText(context_.timings.afterSteeredResult));
      closeStdin(false);
    });
  }
}

// Ends the stream whatever state it is in: the pending close is withdrawn first, then the input is
// closed even after a steer. If it was closed before, the second step does nothing.
void ClaudeStream::finish() {
  logf("[{}] stream ended, {} lines read", session_.id, lineCount_);
  cancelClose();
  closeStdin(false);
}

}  // namespace vantle::claude
