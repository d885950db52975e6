#include "agent/usage/log_lines.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <simdjson.h>

#include "agent/usage/line_reader.h"

namespace vantle::usage {

namespace od = simdjson::ondemand;
using sv = std::string_view;

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

namespace {

// badType: a member holds a value of another type; the line does not decode.
struct badType {};

bool contains(sv line, sv needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

sv readStr(od::value v) {
  switch (v.type()) {
    case od::json_type::string: return v.get_string();
    case od::json_type::null: return {};
    default: throw badType{};
  }
}

// readInt: any JSON number as a 64-bit integer (fractions dropped, saturated); null is 0.
int64_t readInt(od::value v) {
  switch (v.type()) {
    case od::json_type::null: return 0;
    case od::json_type::number: break;
    default: throw badType{};
  }
  od::number n = v.get_number();
  switch (n.get_number_type()) {
    case od::number_type::signed_integer: return n.get_int64();
    case od::number_type::unsigned_integer: return std::numeric_limits<int64_t>::max();
    default: {
      double d = n.get_double();
      if (std::isnan(d)) return 0;
      if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
  }
}

double readDouble(od::value v) {
  switch (v.type()) {
    case od::json_type::null: return 0;
    case od::json_type::number: return v.get_double();
    default: throw badType{};
  }
}

// objectOrNull: the object, or nullopt for null; another kind does not decode.
std::optional<od::object> objectOrNull(od::value v) {
  switch (v.type()) {
    case od::json_type::object: return v.get_object().value();
    case od::json_type::null: return std::nullopt;
    default: throw badType{};
  }
}

UsageTotals readClaudeUsage(od::object o) {
  UsageTotals t;
  for (od::field f : o) {
    auto key = f.key();
    if (key == "input_tokens") t.input = readInt(f.value());
    else if (key == "output_tokens") t.output = readInt(f.value());
    else if (key == "cache_read_input_tokens") t.cacheRead = readInt(f.value());
    else if (key == "cache_creation_input_tokens") t.cacheWrite = readInt(f.value());
  }
  return t;
}

CodexRolloutTokens readCodexTokens(od::object o) {
  CodexRolloutTokens t;
  for (od::field f : o) {
    auto key = f.key();
    if (key == "input_tokens") t.input = readInt(f.value());
    else if (key == "cached_input_tokens") t.cached = readInt(f.value());
    else if (key == "cache_write_input_tokens") t.cacheWrite = readInt(f.value());
    else if (key == "output_tokens") t.output = readInt(f.value());
  }
  return t;
}

std::optional<CodexRolloutWindow> readWindow(od::value v) {
  auto o = objectOrNull(v);
  if (!o) return std::nullopt;
  CodexRolloutWindow w;
  for (od::field f : *o) {
    auto key = f.key();
    if (key == "used_percent") w.usedPercent = readDouble(f.value());
    else if (key == "window_minutes") w.windowMinutes = readInt(f.value());
    else if (key == "resets_at") w.resetsAt = readInt(f.value());
    else if (key == "resets_in_seconds") w.resetsInSeconds = readInt(f.value());
  }
  return w;
}

// The strings of the limits are copied: they outlive the line.
CodexRolloutLimits readLimits(od::object o) {
  CodexRolloutLimits l;
  for (od::field f : o) {
    auto key = f.key();
    if (key == "limit_id") l.limitId = std::string(readStr(f.value()));
    else if (key == "plan_type") l.planType = std::string(readStr(f.value()));
    else if (key == "primary") l.primary = readWindow(f.value());
    else if (key == "secondary") l.secondary = readWindow(f.value());
  }
  return l;
}

}  // namespace

struct LineParser::Impl {
  od::parser parser;
};

LineParser::LineParser() : impl_(std::make_unique<Impl>()) {}
LineParser::~LineParser() = default;

std::optional<ClaudeUsageLine> LineParser::claude(sv line) {
  if (!contains(line, R"("usage")") || !contains(line, R"("assistant")")) return std::nullopt;
  ClaudeUsageLine out;
  sv type, messageId, requestId;
  bool hasUsage = false;
  try {
    od::document doc = impl_->parser.iterate(line.data(), line.size(), line.size() + kLinePadding);
    for (od::field f : doc.get_object()) {
      auto key = f.key();
      if (key == "type") type = readStr(f.value());
      else if (key == "timestamp") out.timestamp = readStr(f.value());
      else if (key == "requestId") requestId = readStr(f.value());
      else if (key == "message") {
        auto msg = objectOrNull(f.value());
        if (!msg) continue;
        for (od::field m : *msg) {
          auto mkey = m.key();
          if (mkey == "id") messageId = readStr(m.value());
          else if (mkey == "model") out.model = readStr(m.value());
          else if (mkey == "usage") {
            if (auto u = objectOrNull(m.value())) out.usage = readClaudeUsage(*u), hasUsage = true;
          }
        }
      }
    }
  } catch (const badType&) {
    return std::nullopt;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
  (void)hasUsage;  // a line without usage counts zeros, as an absent member decodes
  if (type != "assistant") return std::nullopt;
  if (out.model.empty() || out.model.front() == '<') return std::nullopt;
  out.requestId = requestId.empty() ? messageId : requestId;
  if (out.requestId.empty()) return std::nullopt;
  return out;
}

std::optional<CodexLogLine> LineParser::codex(sv line) {
  if (!contains(line, R"("token_count")") && !contains(line, R"("turn_context")")) {
    return std::nullopt;
  }
  CodexLogLine out;
  try {
    od::document doc = impl_->parser.iterate(line.data(), line.size(), line.size() + kLinePadding);
    for (od::field f : doc.get_object()) {
      auto key = f.key();
      if (key == "type") out.type = readStr(f.value());
      else if (key == "timestamp") out.timestamp = readStr(f.value());
      else if (key == "payload") {
        auto payload = objectOrNull(f.value());
        if (!payload) continue;
        for (od::field p : *payload) {
          auto pkey = p.key();
          if (pkey == "type") out.payloadType = readStr(p.value());
          else if (pkey == "model") out.model = readStr(p.value());
          else if (pkey == "info") {
            auto info = objectOrNull(p.value());
            if (!info) continue;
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
  } catch (const badType&) {
    return std::nullopt;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
  return out;
}

sv normaliseClaudeModel(sv model) {
  size_t dash = model.rfind('-');
  if (dash == sv::npos || model.size() - dash - 1 != 8) return model;
  for (char c : model.substr(dash + 1)) {
    if (c < '0' || c > '9') return model;
  }
  return model.substr(0, dash);
}

uint64_t hashID(sv text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace vantle::usage
