// stream_output.h: the loop over one Claude CLI process's stream-json output.
//
// Each output line is relayed unchanged to the live-event clients as a "stream" event,
// except control requests (answered by control_request.h), cancellations (withdrawn from
// the permission queue) and keep-alives. Along the way the stream keeps the in-flight
// text, the session's model, token usage and cost, compactions and the CLI's sub-agents,
// and decides when to close the CLI's standard input, which ends the process: at once
// after a result, 1.5 s later in a steered turn, 10 s after an empty result or after the
// last background sub-agent ended, and never while a sub-agent still runs.
//
// The lines come from the CLI's transport (core/turn/cli_transport.h), which cuts them
// under the one line bound of every CLI child.
//
//   ClaudeStream stream(session, writer, context);
//   stream.handleLine(line);             // for every line of standard output
//   stream.finish();                     // at the end of the output
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/claude/work_dir.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/delay_queue.h"
#include "agent/platform/error.h"

namespace vantle::core {
class Hub;
class Session;
}  // namespace vantle::core

namespace vantle::claude {

class AskRuleCache;
class RateLimitState;
class StdinWriter;

// StreamTimings: the grace periods before standard input is closed.
struct StreamTimings {
  std::chrono::milliseconds afterEmptyResult{10'000};
  std::chrono::milliseconds afterSteeredResult{1'500};
};

// StreamContext: what a stream works with. A null hub means the session's own (its services); a null
// askRules means no ask rules; a null rateLimits keeps no rate-limit state.
struct StreamContext {
  core::Hub* hub = nullptr;
  AskRuleCache* askRules = nullptr;
  RateLimitState* rateLimits = nullptr;
  StreamTimings timings{};
};

// isFlushResult: an empty result: `is_error` is false, `num_turns` is 0 or no number, and
// `stop_reason` is absent or null.
bool isFlushResult(const boost::json::object& event);

// CompactBoundary: the figures of a compact_boundary event.
struct CompactBoundary {
  int64_t preTokens = 0;
  int64_t postTokens = 0;
  int64_t durationMs = 0;
  std::string trigger{};
};

// parseCompactBoundary: from `compact_metadata` (snake_case), figures still missing from
// `compactMetadata` (camelCase).
CompactBoundary parseCompactBoundary(const boost::json::object& event);

// TokenCounts: one model's counts in a result's usage.
struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheCreate = 0;
};

// UsageTracker: turns results into each result's own usage. The CLI's `modelUsage` adds
// up over the whole process; `model_usage_since_last_result`, when present, is the
// increment, else the increment is worked out from the previous result's totals.
class UsageTracker {
 public:
  std::map<std::string, TokenCounts> increment(const boost::json::object& result);

 private:
  std::map<std::string, TokenCounts> totals_;
};

// handleResultEvent: the accounting of one non-empty result under the session's mu:
// lastResult, compaction detection per model, the cached statistics with the agent's own
// cost, and the turn count. `usage` is this result's own usage by model.
void handleResultEvent(core::Session& session, const boost::json::object& event,
                       const std::map<std::string, TokenCounts>& usage, core::Hub* hub);

// minifyJSON: valid JSON text without insignificant white space, with "<", ">" and "&"
// inside strings written as \u003c, \u003e and \u0026; everything else byte for byte.
std::string minifyJSON(std::string_view text);

// ClaudeStream: the state of one process's output. Not thread-safe: one reader calls it.
class ClaudeStream {
 public:
  ClaudeStream(core::Session& session, std::shared_ptr<StdinWriter> input, StreamContext context);
  ~ClaudeStream();
  ClaudeStream(const ClaudeStream&) = delete;
  ClaudeStream& operator=(const ClaudeStream&) = delete;

  // handleLine: one line without its line feed.
  void handleLine(std::string_view line);

  // finish: the output has ended; closes standard input.
  void finish();

  // closeStdin: closes standard input once; with `spareSteered`, gives false and leaves
  // it open when a message was steered into the turn. True once closed.
  bool closeStdin(bool spareSteered);

  int64_t lineCount() const { return lineCount_; }
  bool timerPending() const { return closeTicket_ && closes_.pending(*closeTicket_); }

 private:
  // The steps of handleLine for each kind of line.
  void onTaskEvent(const std::string& subtype, const boost::json::object& event);
  void onCompactBoundary(const boost::json::object& event);
  bool onAssistant(const boost::json::object& event);  // whether the message has text
  void onStreamEvent(const boost::json::object& inner);
  void onDelta(const boost::json::object& delta);
  void onResult(const boost::json::object& event, bool flush);
  // relay: sends the line on to the hub as it came, numbered.
  void relay(std::string_view line, bool steersTaken, bool assistantText);
  void broadcast(std::string_view event, std::string_view data);

  core::Session& session_;
  std::shared_ptr<StdinWriter> input_;
  StreamContext context_;
  bool closed_ = false;  // under session_.mu
  bool heldForAgents_ = false;
  std::string messageId_;
  int64_t lineCount_ = 0;
  UsageTracker usage_;
  WorkDirTracker workDir_;
  // armClose, cancelClose: the one pending close of standard input, replaced or dropped.
  void armClose(std::chrono::milliseconds delay, std::function<void()> action);
  void cancelClose();
  std::optional<uint64_t> closeTicket_;  // on the stream loop's task
  core::DelayQueue closes_;  // last member: its worker stops before the rest goes
};

}  // namespace vantle::claude
