// json_member.h: one top-level member of a JSON object, read from a large file without
// holding the file in memory.
//
// A config file that another program keeps can grow to hundreds of megabytes when all that is
// wanted of it is one small member. The scanner reads the file in chunks, follows only
// nesting and strings, and keeps the raw text of that member's value.
//
//   auto raw = readTopLevelMember(path, "mcpServers", {.maxFileBytes = 1 << 30});
//   if (raw && *raw) use(jsonParse(**raw));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle {

// TopLevelMemberScanner: fed a JSON text in pieces of any size, keeps the raw value text
// of the last top-level member named `key` (the key compared as written, escapes and all).
// It checks only the nesting and the strings, not the JSON grammar as a whole.
class TopLevelMemberScanner {
 public:
  TopLevelMemberScanner(std::string key, size_t maxValueBytes);

  // feed: the next piece; an error (not an object, the value over maxValueBytes) is final.
  Status feed(std::string_view piece);
  // finish: the value of the last member named key, nullopt when there is none; an error
  // when the object is not closed (a truncated file).
  Result<std::optional<std::string>> finish();

 private:
  enum class At { kStart, kKeyNext, kInKey, kColonNext, kValueNext, kInValue, kEnd };
  // The steps of feed: a byte of the member structure (keys, colons), the start of a
  // value, a byte of a value.
  Status outsideValue(char c);
  void startValue();
  Status inValue(char d);
  const std::string key_;
  const size_t maxValueBytes_;
  At at_ = At::kStart;
  int64_t depth_ = 0;  // nesting inside the value being passed over (0: at the member level)
  bool inString_ = false;
  bool escaped_ = false;
  bool keyMatches_ = false;  // the key read so far equals key_'s start; checked at its end
  size_t keyLength_ = 0;
  bool capturing_ = false;
  std::string value_;
  std::optional<std::string> found_;
};

// MemberScanLimits: the bounds of readTopLevelMember.
struct MemberScanLimits {
  uint64_t maxFileBytes = uint64_t{1} << 30;  // a larger file is refused unread
  size_t maxValueBytes = size_t{4} << 20;     // a larger value fails the scan
};

// readTopLevelMember: the raw value of the file's last top-level member named `key`;
// nullopt when the object has none. Errors: the file cannot be read (a missing file has the
// code kNotFound), it is larger than maxFileBytes or the value larger than maxValueBytes
// (code kTooLarge), or it is no whole JSON object.
Result<std::optional<std::string>> readTopLevelMember(const std::string& path, std::string_view key,
                                                      const MemberScanLimits& limits = {});

}  // namespace vantle
