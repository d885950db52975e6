/*
 * Finds one member of a JSON object by walking its bytes through a small state machine, so a piece
 * may break off anywhere, even inside a key or an escape. feed sends bytes between values to
 * outsideValue and bytes of a value to inValue, with startValue switching over at the first byte
 * that is not space. Everything needed to resume sits in the scanner's fields. finish belongs
 * after the last piece, since only the closing brace shows that the object was whole.
 * readTopLevelMember drives this over a file in chunks, bounded by the limits.
 */
#include "agent/platform/json_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "agent/platform/fd_closer.h"

namespace vantle {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// skipStringBody: the index of the first quote or backslash at or after `i`.
size_t skipStringBody(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
  // Equals s.size() when the piece ends first; the caller must test for that before indexing.
  return i;
}

// skipNested: the index of the first byte at or after `i` that opens a string or changes
// the nesting.
size_t skipNested(std::string_view s, size_t i) {
  // Commas are passed over too, so this suits only depth 1 and more, where a comma cannot end the
  // member.
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']') break;
    ++i;
  }
  return i;
}

}  // namespace

TopLevelMemberScanner::TopLevelMemberScanner(std::string key, size_t maxValueBytes)
    : key_(std::move(key)), maxValueBytes_(maxValueBytes) {}

Status TopLevelMemberScanner::feed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes after the closing brace are ignored, not checked.
    if (at_ == At::kEnd) return {};
    // startValue consumes nothing: this same byte goes on to inValue below, which must see an
    // opening quote or bracket to count it.
    if (at_ == At::kValueNext && !isSpace(s[i])) startValue();
    if (at_ != At::kInValue) {
      if (auto st = outsideValue(s[i]); !st) return st;
      continue;
    }
    // A captured value takes the slow path, because each of its bytes has to be stored and
    // counted.
    if (!capturing_) {
      // Passed over in runs: most of a large file is strings and nested values.
      if (inString_ && !escaped_) {
        i = skipStringBody(s, i);
      } else if (!inString_ && depth_ > 0) {
        i = skipNested(s, i);
      }
      // The run reached the end of the piece. inString_ and depth_ are unchanged, so the next
      // piece carries on from the same state.
      if (i == s.size()) return {};
    }
    if (auto st = inValue(s[i]); !st) return st;
  }
  return {};
}

Status TopLevelMemberScanner::outsideValue(char c) {
  switch (at_) {
    case At::kStart:
      if (isSpace(c)) break;
      if (c != '{') return fail("not a JSON object");
      at_ = At::kKeyNext;
      break;
    case At::kKeyNext:
      if (isSpace(c)) break;
      if (c == '}') {
        at_ = At::kEnd;
        break;
      }
      if (c != '"') return fail("not a JSON object");
      at_ = At::kInKey;
      keyLength_ = 0;
      keyMatches_ = true;
      escaped_ = false;
      break;
    case At::kInKey:
      // A quote after a backslash belongs to the key. The length test rejects a mere prefix:
      // "mcpServer" matches byte for byte but has 9 of the 10 bytes of "mcpServers".
      if (c == '"' && !escaped_) {
        keyMatches_ = keyMatches_ && keyLength_ == key_.size();
        at_ = At::kColonNext;
        break;
      }
      // A backslash that is itself escaped does not escape the next byte, so in \\" the quote
      // closes the key.
      escaped_ = !escaped_ && c == '\\';
      if (keyLength_ >= key_.size() || key_[keyLength_] != c) keyMatches_ = false;
      ++keyLength_;
      break;
    case At::kColonNext:
      if (isSpace(c)) break;
      if (c != ':') return fail("not a JSON object");
      at_ = At::kValueNext;
      break;
    case At::kValueNext:  // only space comes here: startValue takes the value's first byte
    case At::kInValue:
    case At::kEnd:
      break;
  }
  return {};
}

void TopLevelMemberScanner::startValue() {
  at_ = At::kInValue;
  capturing_ = keyMatches_;
  value_.clear();
  depth_ = 0;
  inString_ = false;
  escaped_ = false;
}

Status TopLevelMemberScanner::inValue(char d) {
  bool ends = false;
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (d == '\\') {
      escaped_ = true;
    } else if (d == '"') {
      inString_ = false;
    }
  } else if (d == '"') {
    inString_ = true;
  } else if (d == '{' || d == '[') {
    ++depth_;
  } else if (d == '}' || d == ']') {
    // At depth 0 a closing brace is the enclosing object's own, so it ends both the value and the
    // scan. In {"a":[1,{"b":2}]} the depth goes 1, 2, 1, 0 before that last brace arrives.
    if (depth_ == 0) {
      if (d != '}') return fail("not a JSON object");
      ends = true;
      at_ = At::kEnd;
    } else {
      --depth_;
    }
  } else if (d == ',' && depth_ == 0) {
    ends = true;
    at_ = At::kKeyNext;
  }
  if (ends) {
    if (capturing_) {
      while (!value_.empty() && isSpace(value_.back())) value_.pop_back();
      // Replaces what an earlier member of the same name left, so the last one wins.
      found_ = std::move(value_);
      value_.clear();
      capturing_ = false;
    }
    return {};
  }
  if (capturing_) {
    // Tested before the byte is added, so a value of exactly maxValueBytes_ passes. Space after
    // the value counts as well, as it is trimmed only at the end.
    if (value_.size() >= maxValueBytes_) return fail("JSON member too large", std::string(kTooLarge));
    value_.push_back(d);
  }
  return {};
}

Result<std::optional<std::string>> TopLevelMemberScanner::finish() {
  if (at_ != At::kEnd) return fail("unterminated JSON object");
  // Moves the result out, so finish is meant to be called once.
  return std::move(found_);
}

Result<std::optional<std::string>> readTopLevelMember(const std::string& path, std::string_view key,
                                                      const MemberScanLimits& limits) {
  // Non-blocking, so that a FIFO or a device put in the file's place cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  FdCloser closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read.
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path);
  if (static_cast<uint64_t>(st.st_size) > limits.maxFileBytes) {
    return fail(path + " is larger than " + std::to_string(limits.maxFileBytes) + " bytes",
                std::string(kTooLarge));
  }
  TopLevelMemberScanner scanner{std::string(key), limits.maxValueBytes};
  std::vector<char> buffer(size_t{1} << 20);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + path, errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The file may grow while it is read; the bound holds for what is read too.
    if (total > limits.maxFileBytes) {
      return fail(path + " is larger than " + std::to_string(limits.maxFileBytes) + " bytes",
                  std::string(kTooLarge));
    }
    if (auto fed = scanner.feed(std::string_view(buffer.data(), static_cast<size_t>(n))); !fed) {
      return fail(fed.error().wrap(path));
    }
  }
  return scanner.finish();
}

}  // namespace vantle
