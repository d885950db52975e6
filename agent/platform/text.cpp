#include "agent/platform/text.h"

namespace vantle {

namespace {

// sequenceLength: the length a lead byte announces, 0 for a byte that cannot lead.
size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = sequenceLength(c);
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if (!continuation(static_cast<unsigned char>(s[i + k]))) return false;
    }
    if (n >= 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 >= 0xA0) return false;  // surrogate
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 >= 0x90) return false;  // above U+10FFFF
    }
    i += n;
  }
  return true;
}

size_t completeUTF8Prefix(std::string_view s) {
  // Walk back over at most three continuation bytes to the sequence's lead byte.
  size_t back = 0;
  while (back < 3 && back < s.size() && continuation(static_cast<unsigned char>(s[s.size() - 1 - back]))) {
    ++back;
  }
  if (back == s.size()) return s.size();  // no lead byte in reach: nothing to wait for
  const size_t lead = s.size() - 1 - back;
  const size_t need = sequenceLength(static_cast<unsigned char>(s[lead]));
  if (need > back + 1) return lead;  // the sequence goes on in the next piece
  return s.size();
}


std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiSpace) - b + 1);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080 to U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace vantle
