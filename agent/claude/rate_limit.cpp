/*
 * Keeps the latest rate limit object from the CLI's events as encoded JSON, in memory and in a
 * file under the data folder, and decodes it when limits are asked for. recordRateLimit replaces
 * both copies; claudeLimits uses the one in memory and turns to the file only while nothing has
 * been recorded in this process. Since decoding waits until then, an object of unexpected shape is
 * still stored and returned by lastRateLimit. The mutex covers the copy in memory and the writing
 * of the file.
 */
#include "agent/claude/rate_limit.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::claude {

namespace json = boost::json;
using std::chrono::system_clock;

namespace {

// rfc3339NanoLocal: `t` in the local zone with its fraction of a second (trailing zeros
// dropped) and the zone's offset, "Z" for UTC.
std::string rfc3339NanoLocal(system_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 need a borrow: -0.25 s gives secs 0 and
  // frac -250000000, which becomes -1 and 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm lt {};
  localtime_r(&tt, &lt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900,
                                lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (frac != 0) {
    // Padded to nine digits before trimming, so 50000000 ns becomes "050000000" and then ".05". As
    // frac is not zero, a digit is left to stop the loop.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = lt.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is handled apart from the digits: an offset of -12600 seconds is 210 minutes, written
  // "-03:30".
  const long mins = std::labs(offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

// wholeSeconds: a number of seconds with its fraction dropped.
int64_t wholeSeconds(double s) {
  // Converting NaN or infinity to an integer is undefined, so both give 0. Otherwise 1.9 becomes 1
  // and -1.9 becomes -1.
  if (!std::isfinite(s)) return 0;
  return static_cast<int64_t>(std::trunc(s));
}

// Matches by prefix, so a name with a further suffix gets the same length. 0 stands for an unknown
// length.
int64_t windowMinutesOf(std::string_view name) {
  if (name.starts_with("five_hour")) return 300;
  if (name.starts_with("seven_day")) return 10080;
  return 0;
}

}  // namespace

std::optional<BackendLimits> claudeLimitsFromInfo(const json::value& info,
                                                  system_clock::time_point updatedAt) {
  if (!info.is_object()) return std::nullopt;
  const json::object& o = info.as_object();
  BackendLimits l{.backend = "claude"};
  // The epoch means the time is unknown, and updatedAt then stays empty.
  if (updatedAt != system_clock::time_point{}) l.updatedAt = rfc3339(updatedAt);
  // A member that is absent or null keeps its zero value; one of another JSON type makes
  // the whole object unreadable.
  JsonFieldReader r(o);
  double resetsAt = 0;
  r.str("status", l.status);
  r.str("rateLimitType", l.rateLimitType);
  r.str("overageStatus", l.overageStatus);
  r.number("resetsAt", resetsAt);
  l.resetsAt = wholeSeconds(resetsAt);
  if (const json::object* windows = r.object("unifiedWindows")) {
    for (const auto& [name, value] : *windows) {
      LimitWindow w{.id = std::string(name), .windowMinutes = windowMinutesOf(name)};
      // A null window is still listed, with zero use and no reset time. One of another type
      // rejects the whole object, not just that window.
      if (!value.is_null()) {
        if (!value.is_object()) return std::nullopt;
        JsonFieldReader wr(value.as_object());
        double used = 0, resets = 0;
        wr.number("utilization", used);
        wr.number("resetsAt", resets);
        if (!wr.mismatches().empty()) return std::nullopt;
        // Utilization is a fraction: 0.42 becomes 42 percent.
        w.usedPercent = used * 100;
        w.resetsAt = wholeSeconds(resets);
      }
      l.windows.push_back(std::move(w));
    }
  }
  if (!r.mismatches().empty()) return std::nullopt;
  // Unknown lengths sort last: 0, 10080 and 300 come out as 300, 10080, 0. Equal lengths go by id,
  // which keeps the order the same between calls.
  auto length = [](const LimitWindow& w) {
    return w.windowMinutes == 0 ? std::numeric_limits<int64_t>::max() : w.windowMinutes;
  };
  std::sort(l.windows.begin(), l.windows.end(), [&](const LimitWindow& a, const LimitWindow& b) {
    if (length(a) != length(b)) return length(a) < length(b);
    return a.id < b.id;
  });
  return l;
}

RateLimitState::RateLimitState(Options options) : options_(std::move(options)) {}

system_clock::time_point RateLimitState::now() const {
  return options_.now ? options_.now() : system_clock::now();
}

void RateLimitState::recordRateLimit(const json::object& event) {
  const json::value* info = jsonField(event, "rate_limit_info");
  // An event without the object leaves the earlier one in place.
  if (!info || info->is_null()) return;
  // With sorted keys, equal objects give the same bytes whatever order their members arrived in.
  std::string bytes = jsonEncode(sortedKeysDeep(*info));
  const system_clock::time_point at = now();

  // Held through the file write as well, since concurrent calls would otherwise write the same
  // temporary file.
  std::lock_guard lock(mu_);
  info_ = bytes;
  recordedAt_ = at;
  if (options_.dataDir.empty()) return;
  json::object saved{{"info", nullptr}, {"updatedAt", rfc3339NanoLocal(at)}};
  const std::string path = joinPath(options_.dataDir, kRateLimitFileName);
  const std::string tmp = path + ".tmp";
  // The real file is replaced only after a complete write; a failed one leaves the previous state
  // there.
  if (writeFileInPlace(tmp, jsonEncodeWithRaw(saved, "info", bytes), 0644)) {
    (void)renameFile(tmp, path);
  }
}

std::optional<std::string> RateLimitState::lastRateLimit() const {
  std::lock_guard lock(mu_);
  return info_;
}

std::optional<BackendLimits> RateLimitState::claudeLimits() const {
  std::optional<std::string> bytes;
  system_clock::time_point at{};
  {
    // Copied under the lock so that parsing runs without it.
    std::lock_guard lock(mu_);
    bytes = info_;
    at = recordedAt_;
  }
  if (bytes) {
    auto info = jsonParse(*bytes);
    // Once something is recorded, the file is not consulted, even if this fails to decode.
    return info ? claudeLimitsFromInfo(*info, at) : std::nullopt;
  }
  if (options_.dataDir.empty()) return std::nullopt;
  auto text = readFile(joinPath(options_.dataDir, kRateLimitFileName));
  if (!text) return std::nullopt;
  auto saved = jsonParse(*text);
  if (!saved || !saved->is_object()) return std::nullopt;
  const json::object& o = saved->as_object();
  const json::value* info = jsonField(o, "info");
  if (!info || info->is_null()) return std::nullopt;
  // A missing or null time leaves `at` at the epoch, so the limits come without updatedAt; a
  // malformed one discards the saved state.
  if (const json::value* t = jsonField(o, "updatedAt"); t && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    auto parsed = parseRFC3339(t->as_string());
    if (!parsed) return std::nullopt;
    at = *parsed;
  }
  return claudeLimitsFromInfo(*info, at);
}

}  // namespace vantle::claude
