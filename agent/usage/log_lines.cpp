/*
 * Picks token usage out of single JSON log lines. Both LineParser methods first search the raw
 * bytes for marker strings, so that most work is spared on lines without them, and then walk the
 * members once with simdjson's on-demand parser, in whatever order they come. A line that fails to
 * parse yields nothing. The free functions at the end shorten model names and hash IDs.
 */
#include "agent/usage/log_lines.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <simdjson.h>

#include "agent/platform/line_reader.h"
#include "agent/platform/simd_fields.h"

namespace vantle::usage {

namespace od = simdjson::ondemand;
using sv = std::string_view;

// iterate() below is told that kLinePadding bytes follow the line, and simdjson may read that far
// past its end; callers must therefore pass views with this padding.
static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

namespace {

bool contains(sv line, sv needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// Members are matched by key and others are skipped, so a missing count keeps the value
// UsageTotals starts with.
UsageTotals readClaudeUsage(od::object o) {
  UsageTotals t;
  for (od::field f : o) {
    auto key = f.key();
    if (key == "input_tokens") t.input = readJSONInt(f.value());
    else if (key == "output_tokens") t.output = readJSONInt(f.value());
    else if (key == "cache_read_input_tokens") t.cacheRead = readJSONInt(f.value());
    else if (key == "cache_creation_input_tokens") t.cacheWrite = readJSONInt(f.value());
  }
  return t;
}

CodexRolloutTokens readCodexTokens(od::object o) {
  CodexRolloutTokens t;
  for (od::field f : o) {
    auto key = f.key();
    if (key == "input_tokens") t.input = readJSONInt(f.value());
    else if (key == "cached_input_tokens") t.cached = readJSONInt(f.value());
    else if (key == "cache_write_input_tokens") t.cacheWrite = readJSONInt(f.value());
    else if (key == "output_tokens") t.output = readJSONInt(f.value());
  }
  return t;
}

// Gives nullopt when there is no object to read, which keeps an absent window apart from one whose
// members are missing.
std::optional<CodexRolloutWindow> readWindow(od::value v) {
  auto o = objectOrNull(v);
  if (!o) return std::nullopt;
  CodexRolloutWindow w;
  for (od::field f : *o) {
    auto key = f.key();
    if (key == "used_percent") w.usedPercent = readJSONDouble(f.value());
    else if (key == "window_minutes") w.windowMinutes = readJSONInt(f.value());
    else if (key == "resets_at") w.resetsAt = readJSONInt(f.value());
    else if (key == "resets_in_seconds") w.resetsInSeconds = readJSONInt(f.value());
  }
  return w;
}

// The strings of the limits are copied: they outlive the line.
CodexRolloutLimits readLimits(od::object o) {
  CodexRolloutLimits l;
  for (od::field f : o) {
    auto key = f.key();
    if (key == "limit_id") l.limitId = std::string(readJSONString(f.value()));
    else if (key == "plan_type") l.planType = std::string(readJSONString(f.value()));
    else if (key == "primary") l.primary = readWindow(f.value());
    else if (key == "secondary") l.secondary = readWindow(f.value());
  }
  return l;
}

}  // namespace

// The parser is kept from line to line so that its buffers are reused. Each iterate() call
// invalidates the document before it, so one LineParser cannot serve two threads at once.
struct LineParser::Impl {
  od::parser parser;
};

LineParser::LineParser() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
LineParser::~LineParser() = default;

std::optional<ClaudeUsageLine> LineParser::claude(sv line) {
  // The quotes are part of the search: a mention inside a JSON string has a backslash before its
  // closing quote and does not match. A hit proves little, as the words may stand anywhere, so the
  // type is checked again after parsing.
  if (!contains(line, R"("usage")") || !contains(line, R"("assistant")")) return std::nullopt;
  ClaudeUsageLine out;
  sv type, messageId, requestId;
  bool hasUsage = false;
  try {
    od::document doc = impl_->parser.iterate(line.data(), line.size(), line.size() + kLinePadding);
    for (od::field f : doc.get_object()) {
      auto key = f.key();
      if (key == "type") type = readJSONString(f.value());
      else if (key == "timestamp") out.timestamp = readJSONString(f.value());
      else if (key == "requestId") requestId = readJSONString(f.value());
      else if (key == "message") {
        auto msg = objectOrNull(f.value());
        if (!msg) continue;
        for (od::field m : *msg) {
          auto mkey = m.key();
          if (mkey == "id") messageId = readJSONString(m.value());
          else if (mkey == "model") out.model = readJSONString(m.value());
          else if (mkey == "usage") {
            if (auto u = objectOrNull(m.value())) out.usage = readClaudeUsage(*u), hasUsage = true;
          }
        }
      }
    }
  } catch (const WrongJSONType&) {
    // On-demand parsing finds errors only as it reaches them, when `out` may be half filled, so
    // the whole line is given up.
    return std::nullopt;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
  (void)hasUsage;  // a line without usage counts zeros, as an absent member decodes
  if (type != "assistant") return std::nullopt;
  if (out.model.empty() || out.model.front() == '<') return std::nullopt;
  // Decided after the loop because "message" may come before or after "requestId". A line without
  // a request ID goes by its message ID; with neither it is refused, as nothing would identify the
  // request.
  out.requestId = requestId.empty() ? messageId : requestId;
  if (out.requestId.empty()) return std::nullopt;
  return out;
}

std::optional<CodexLogLine> LineParser::codex(sv line) {
  // Either marker is enough, and the type is not checked afterwards: the caller has to look at
  // type and payloadType.
  if (!contains(line, R"("token_count")") && !contains(line, R"("turn_context")")) {
    return std::nullopt;
  }
  CodexLogLine out;
  try {
    od::document doc = impl_->parser.iterate(line.data(), line.size(), line.size() + kLinePadding);
    for (od::field f : doc.get_object()) {
      auto key = f.key();
      if (key == "type") out.type = readJSONString(f.value());
      else if (key == "timestamp") out.timestamp = readJSONString(f.value());
      else if (key == "payload") {
        auto payload = objectOrNull(f.value());
        if (!payload) continue;
        for (od::field p : *payload) {
          auto pkey = p.key();
          if (pkey == "type") out.payloadType = readJSONString(p.value());
          else if (pkey == "model") out.model = readJSONString(p.value());
          else if (pkey == "info") {
            auto info = objectOrNull(p.value());
            if (!info) continue;
            // Set as soon as `info` is an object, so one without total_token_usage reports fresh
            // default counts, while a null `info` leaves total untouched.
            out.total = CodexRolloutTokens{};
            for (od::field i : *info) {
              if (i.key() == "total_token_usage") {
                if (auto t = objectOrNull(i.value())) out.total = readCodexTokens(*t);
              }
            }
          } else if (pkey == "rate_limits") {
            if (auto l = objectOrNull(p.value())) out.limits = readLimits(*l);
          }
        }
      }
    }
  } catch (const WrongJSONType&) {
    return std::nullopt;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
  return out;
}

// Cuts a final dash and eight digits: "claude-sonnet-4-5-20250929" becomes "claude-sonnet-4-5",
// while "claude-opus-4-1" stays, its last part being one character long. The result is a view into
// the argument's bytes and lives no longer than they do.
sv normaliseClaudeModel(sv model) {
  size_t dash = model.rfind('-');
  if (dash == sv::npos || model.size() - dash - 1 != 8) return model;
  for (char c : model.substr(dash + 1)) {
    if (c < '0' || c > '9') return model;
  }
  return model.substr(0, dash);
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. Equal
// texts give equal values in every run, but different texts can collide.
uint64_t hashID(sv text) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned, so that a byte above 127 is not sign-extended into the upper bits of the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace vantle::usage
