// log_lines.h: the members of one Claude transcript line or Codex rollout line that
// carry usage, decoded with simdjson On-Demand.
//
// Each decoder first makes two cheap substring tests and rejects most lines before any
// JSON is decoded. Views in the results point into the line or the parser's buffer and
// live until the parser's next line. The line must be followed by kLinePadding readable
// bytes (a LineReader with kLogLineLimits gives that).
//
//   LineParser p;
//   if (auto c = p.claude(line)) hash(c->requestId), c->model, c->usage ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/platform/line_reader.h"
#include "agent/usage/usage_records.h"

namespace vantle::usage {

// kLogLineLimits: how the logs are read while the CLIs still write them: a line of up to
// 9 MiB with its line feed is read in reads of 1 MiB; a longer one is dropped, and a line
// without its line feed yet is left for the next scan.
inline constexpr LineLimits kLogLineLimits{
    .maxLineBytes = 9u << 20, .initialBuffer = 1u << 20, .form = LineForm::kGrowingLog};

// ClaudeUsageLine: an assistant line with a model, a request ID (`requestId`, else the
// message ID) and its token counts; requests is 0.
struct ClaudeUsageLine {
  std::string_view timestamp{};
  std::string_view requestId{};
  std::string_view model{};
  UsageTotals usage{};
};

// CodexLogLine: a turn-context or token-count line. `total` is the token-count line's
// cumulative totals when it has `info`; `limits` its `rate_limits` when present.
struct CodexLogLine {
  std::string_view type{};         // "turn_context" or "event_msg"
  std::string_view payloadType{};  // "token_count" for the lines that count
  std::string_view timestamp{};
  std::string_view model{};
  std::optional<CodexRolloutTokens> total{};
  std::optional<CodexRolloutLimits> limits{};
};

// LineParser: one simdjson parser; one per thread.
class LineParser {
 public:
  LineParser();
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // claude: the line's usage when it is an assistant line with a usable model (non-empty,
  // not starting with "<") and a request ID; nullopt otherwise, a line that is not JSON or
  // whose members have other types included.
  std::optional<ClaudeUsageLine> claude(std::string_view line);

  // codex: the line when it holds "token_count" or "turn_context" and decodes; nullopt
  // otherwise.
  std::optional<CodexLogLine> codex(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_{};
};

// normaliseClaudeModel: the model name without a trailing "-" and eight-digit date stamp
// ("claude-x-4-20250514" gives "claude-x-4"); other names unchanged.
std::string_view normaliseClaudeModel(std::string_view model);

// hashID: 64-bit FNV-1a of the text's bytes.
uint64_t hashID(std::string_view text);

}  // namespace vantle::usage
