// log_generator.h: Claude transcripts and Codex rollout logs of a realistic shape, for
// the usage tests and the benchmark.
//
// Claude files hold user lines with long tool outputs and requests written as several
// lines with the same request ID and growing output counts (every other file in the shape
// the CLI writes today: a "requestRef" and no "requestId", so the message ID names the
// request); every fifth file repeats
// the opening requests of the file before it (a resumed conversation). Codex files hold
// turn-context lines, long response items and cumulative token-count lines with rate
// limits. Times fall on the days before `end`, so both kinds spread over the window.
//
//   LogShape shape{.files = 10, .fileBytes = 1 << 20};
//   writeClaudeLogs(home + "/.claude/projects", shape);
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "agent/platform/fs.h"
#include "agent/platform/time_util.h"

namespace vantle::usage::testing {

struct LogShape {
  int files = 4;
  int64_t fileBytes = 64 << 10;  // each file grows to about this size
  int days = 10;                 // times spread over this many days before `end`
  std::chrono::system_clock::time_point end = std::chrono::system_clock::now();
  uint32_t seed = 1;
  int toolOutputBytes = 8 << 10;  // the longest tool output
};

inline std::string stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::string s = rfc3339(secs);
  s.insert(s.size() - 1, fmt::format(".{:03}", (ms - secs).count()));
  return s;
}

// filler: JSON string content of about `n` bytes, with escapes, as tool outputs carry them.
inline std::string filler(std::mt19937& rng, int n) {
  static const char* kWords[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet ", "0123456789 ",
                                 "\\n", "\\t", "\\\"", "{\\\"k\\\": 1} ", "src/main.cpp:42 "};
  std::string s;
  s.reserve(n + 16);
  while (static_cast<int>(s.size()) < n) s += kWords[rng() % std::size(kWords)];
  return s;
}

inline const char* kClaudeModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                      "claude-haiku-4-5-20251001", "claude-sonnet-4-20250514"};

inline std::string claudeAssistantLine(const std::string& ts, const std::string& req,
                                       const std::string& msg, const char* model, int64_t in,
                                       int64_t out, int64_t read, int64_t write,
                                       const std::string& text) {
  return fmt::format(
      R"({{"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/user/project","sessionId":"s","version":"2.1.0","message":{{"id":"{}","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"{}"}}],"stop_reason":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}}}},"requestId":"{}","type":"assistant","uuid":"u","timestamp":"{}"}})"
      "\n",
      msg, model, text, in, write, read, out, req, ts);
}

// claudeRequestRefLine: an assistant line as CLI 2.1.347 writes it: "requestRef" instead of
// "requestId", and the members that came with it.
inline std::string claudeRequestRefLine(const std::string& ts, const std::string& ref,
                                        const std::string& msg, const char* model, int64_t in,
                                        int64_t out, int64_t read, int64_t write,
                                        const std::string& text) {
  return fmt::format(
      R"({{"parentUuid":"p","isSidechain":false,"message":{{"id":"{}","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"output_tokens_details":{{"thinking_tokens":0}},"server_tool_use":{{"web_search_requests":0,"web_fetch_requests":0}},"service_tier":"standard","cache_creation":{{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":{}}},"inference_geo":"","iterations":[],"speed":"standard","fallback_credit":null}},"stop_details":null}},"apiBlockIndex":0,"requestRef":"{}","requestedModel":"{}","promptCacheRequested":"5m","type":"assistant","uuid":"u","timestamp":"{}","effort":"medium","perTurnEffort":"medium","madeBy":"model","userType":"external","entrypoint":"sdk-cli","cwd":"/home/user/project","sessionId":"s","version":"2.1.347","gitBranch":"HEAD"}})"
      "\n",
      msg, model, text, in, write, read, out, write, ref, model, ts);
}

inline std::string claudeToolResultLine(const std::string& ts, const std::string& output) {
  return fmt::format(
      R"({{"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/user/project","sessionId":"s","version":"2.1.0","type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_1","type":"tool_result","content":"{}","is_error":false}}]}},"uuid":"u","timestamp":"{}"}})"
      "\n",
      output, ts);
}

// writeClaudeLogs: shape.files transcripts in project folders under `root`.
inline void writeClaudeLogs(const std::string& root, const LogShape& shape) {
  std::mt19937 rng(shape.seed);
  std::string previousOpening;
  for (int i = 0; i < shape.files; ++i) {
    const std::string dir = fmt::format("{}/-home-user-project-{}", root, i % 7);
    (void)mkdirAll(dir, 0755);
    std::ofstream out(fmt::format("{}/{:08x}-session-{}.jsonl", dir, rng(), i), std::ios::binary);
    int64_t written = 0;
    auto t = shape.end - std::chrono::hours(24) * (i % shape.days) - std::chrono::hours(20);
    if (i % 5 == 4 && !previousOpening.empty()) {
      out << previousOpening;  // a resumed conversation repeats what came before
      written += static_cast<int64_t>(previousOpening.size());
    }
    std::string opening;
    for (int r = 0; written < shape.fileBytes; ++r) {
      t += std::chrono::seconds(7 + rng() % 50);
      const std::string req = fmt::format("req_{}_{}_{}", shape.seed, i, r);
      const std::string msg = fmt::format("msg_{}_{}_{}", shape.seed, i, r);
      const char* model = kClaudeModels[(i + r / 40) % 4];
      const int64_t in = 1 + rng() % 2000, read = rng() % 90000, write = rng() % 5000;
      int64_t outTokens = 1 + rng() % 50;
      std::string chunk;
      const int lines = 1 + static_cast<int>(rng() % 3);
      for (int l = 0; l < lines; ++l) {
        chunk += (i % 2 ? claudeRequestRefLine : claudeAssistantLine)(
            stamp(t), req, msg, model, in, outTokens, read, write, filler(rng, 40 + rng() % 400));
        outTokens += rng() % 300;
      }
      chunk += claudeToolResultLine(stamp(t), filler(rng, 100 + rng() % shape.toolOutputBytes));
      if (r < 3) opening += chunk;
      out << chunk;
      written += static_cast<int64_t>(chunk.size());
    }
    previousOpening = opening;
  }
}

inline std::string codexTokenLine(const std::string& ts, int64_t in, int64_t cached, int64_t out,
                                  double used, int64_t resetsAt) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},"last_token_usage":{{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"reasoning_output_tokens":0,"total_tokens":2}},"model_context_window":272000}},"rate_limits":{{"limit_id":"codex","primary":{{"used_percent":{},"window_minutes":300,"resets_at":{}}},"secondary":{{"used_percent":3.0,"window_minutes":10080,"resets_at":{}}},"plan_type":"plus"}}}}}})"
      "\n",
      ts, in, cached, out, in + out, used, resetsAt, resetsAt + 86400);
}

// writeCodexLogs: shape.files rollout logs in dated folders under `root`.
inline void writeCodexLogs(const std::string& root, const LogShape& shape) {
  std::mt19937 rng(shape.seed + 1000);
  for (int i = 0; i < shape.files; ++i) {
    auto t = shape.end - std::chrono::hours(24) * (i % shape.days) - std::chrono::hours(20);
    const std::string dir = fmt::format("{}/2026/{:02}/{:02}", root, 1 + i % 12, 1 + i % 28);
    (void)mkdirAll(dir, 0755);
    std::ofstream out(fmt::format("{}/rollout-{}-{:08x}.jsonl", dir, i, rng()), std::ios::binary);
    int64_t written = 0, in = 0, cached = 0, outTokens = 0;
    for (int r = 0; written < shape.fileBytes; ++r) {
      t += std::chrono::seconds(5 + rng() % 60);
      std::string chunk;
      if (r % 10 == 0) {
        chunk += fmt::format(
            R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/home/user/project","approval_policy":"never","model":"{}","summary":"auto"}}}})"
            "\n",
            stamp(t), r % 20 == 0 ? "gpt-5-codex" : "gpt-5");
      }
      chunk += fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_1","output":"{}"}}}})"
          "\n",
          stamp(t), filler(rng, 100 + rng() % shape.toolOutputBytes));
      const int64_t dIn = 1000 + rng() % 20000;
      in += dIn;
      cached += rng() % dIn;
      outTokens += 1 + rng() % 800;
      chunk += codexTokenLine(stamp(t), in, cached, outTokens, (r % 100) * 1.0, 1767225600 + r);
      out << chunk;
      written += static_cast<int64_t>(chunk.size());
    }
  }
}

}  // namespace vantle::usage::testing
