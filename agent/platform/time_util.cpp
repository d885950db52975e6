/*
 * Converts between system_clock time points, RFC 3339 text and epoch milliseconds, and renders
 * durations as text. The parser moves one position through the text; its helpers step past a part
 * only once it matches, and the first mismatch ends the parse with an error. Durations are written
 * from the last character to the first into a fixed buffer, because digits and units come off the
 * low end.
 */
#include "agent/platform/time_util.h"

#include <fmt/format.h>

#include <limits>

namespace vantle {

namespace chr = std::chrono;

std::string rfc3339(chr::system_clock::time_point t) {
  // Flooring keeps the time of day non-negative before 1970: one millisecond before the epoch is
  // second -1, so day -1 plus 86399 seconds, 23:59:59.
  auto secs = chr::floor<chr::seconds>(t);
  auto days = chr::floor<chr::days>(secs);
  chr::year_month_day ymd{days};
  chr::hh_mm_ss hms{secs - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string nowRFC3339() { return rfc3339(chr::system_clock::now()); }

namespace {

// digits: reads exactly `n` decimal digits at text[pos], advancing pos.
bool digits(std::string_view text, size_t& pos, size_t n, int* out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  *out = v;
  return true;
}

bool expect(std::string_view text, size_t& pos, char a, char b = 0) {
  if (pos >= text.size()) return false;
  // A b of 0 means there is no second accepted character; without that test a NUL byte in the text
  // would match.
  if (text[pos] != a && (b == 0 || text[pos] != b)) return false;
  ++pos;
  return true;
}

}  // namespace

Result<chr::system_clock::time_point> parseRFC3339(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("parse time {:?}: not RFC 3339", std::string(text))); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, &year) || !expect(text, pos, '-') || !digits(text, pos, 2, &month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, &day) || !expect(text, pos, 'T', 't') ||
      !digits(text, pos, 2, &hour) || !expect(text, pos, ':') || !digits(text, pos, 2, &minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, &second)) {
    return bad();
  }
  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  // ok() refuses days the month lacks, such as 2025-02-29; a leap second written as :60 is refused
  // too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  chr::nanoseconds frac{0};
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t ns = 0;
    int used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, which keeps ns below 10^9 however long the
      // fraction is.
      if (used < 9) {
        ns = ns * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales to nanoseconds: ".25" leaves ns at 25 with used at 2, and seven more zeros make
    // 250000000.
    for (; used < 9; ++used) ns *= 10;
    frac = chr::nanoseconds{ns};
  }
  chr::seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(text, pos, 2, &oh) || !expect(text, pos, ':') || !digits(text, pos, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = chr::seconds{sign * (oh * 3600 + om * 60)};
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 16:04:05+01:00
  // becomes 15:04:05Z.
  auto local = chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
  return chr::time_point_cast<chr::system_clock::duration>(local - offset + frac);
}

int64_t unixMillis(chr::system_clock::time_point t) {
  // Floor puts even one nanosecond before the epoch at -1, where a plain cast would give 0.
  return chr::floor<chr::milliseconds>(t.time_since_epoch()).count();
}

int64_t nowUnixMillis() { return unixMillis(chr::system_clock::now()); }

chr::system_clock::time_point fromUnixMillis(int64_t ms) {
  return chr::system_clock::time_point{
      chr::duration_cast<chr::system_clock::duration>(chr::milliseconds{ms})};
}

namespace {

// fmtFrac writes v/10^prec's fraction into buf (from the end), dropping trailing zeros and
// the point when nothing is left; returns the integer part.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    // Turns true at the lowest non-zero digit and stays so: 1500000000 with prec 9 skips eight
    // zeros, writes 5 and the point, and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string durationText(chr::nanoseconds d) {
  char buf[40];
  // w is the index of the first character written; the longest result, for the most negative
  // value, takes 25 of the 40 bytes.
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating through unsigned arithmetic also covers the most negative value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // Filling backwards puts the trail byte in before its lead byte.
      buf[--w] = '\xB5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    // 90 s writes 30 here, then m and 1 below, giving 1m30s; hours are not split into days.
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace vantle
