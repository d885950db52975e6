/*
 * Converts bytes to and from base64, base64url and hex, and escapes text for HTML. Both base64
 * forms share one encoder and one decoder, and the public functions choose the alphabet and
 * whether "=" padding is used. The decoders are strict: they skip no whitespace and return an
 * error that gives the position of a bad character.
 */
#include "agent/platform/encoding.h"

#include <array>

namespace vantle {

namespace {

// A character's index is its 6-bit value. The two alphabets differ only at 62 and 63. decode tells
// them apart by address, so it must be given one of these arrays and not a copy.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit digits: "Man" becomes "TWFu".
std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; without padding that is slightly
  // too much.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops a byte above 0x7F from being sign-extended over its
  // neighbours.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // 8 bits need two digits, the second filled with zero bits: "M" gives "TQ==", or "TQ"
    // unpadded.
    uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    // 16 bits need three digits: "Ma" gives "TWE=".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// The reverse map, with -1 for any byte outside the alphabet, "=" included.
std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

Result<std::string> decode(std::string_view text, const char* alphabet, bool padded,
                           std::string_view what) {
  // Built on the first call and shared by later ones; initialisation of local statics is
  // thread-safe.
  static const auto stdTable = table(kStd);
  static const auto urlTable = table(kURL);
  const auto& t = alphabet == kStd ? stdTable : urlTable;
  auto bad = [&](size_t at) {
    return fail(std::string(what) + ": illegal data at input byte " + std::to_string(at));
  };
  size_t len = text.size();
  size_t padding = 0;
  if (padded) {
    if (len % 4 != 0) return bad(len);
    if (len >= 1 && text[len - 1] == '=') padding = 1;
    if (len >= 2 && text[len - 2] == '=') padding = 2;
  } else if (len % 4 == 1) {
    // A single left-over character holds 6 bits, too few for a byte.
    return bad(len - 1);
  }
  size_t body = len - padding;
  std::string out;
  out.reserve(body * 3 / 4);
  // Digits are shifted in and a byte is taken out whenever 8 bits are ready. Old bits are never
  // masked off; they fall off the top. "TQ" gives 12 bits, one byte "M" and four zero bits, while
  // "TR" leaves 0001 and is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body - 1);
  if (body % 4 == 1) return bad(body - 1);
  return out;
}

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }

std::string base64URLEncode(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> base64Decode(std::string_view text) {
  return decode(text, kStd, true, "base64");
}

Result<std::string> base64URLDecode(std::string_view text) {
  return decode(text, kURL, false, "base64url");
}

std::string hexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// An empty text gives an empty result.
Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexNibble(text[i]);
    int lo = hexNibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is reported first when both are bad: "zz" names offset 0, "4z" offset 1.
      return fail("hex: invalid byte at offset " + std::to_string(hi < 0 ? i : i + 1));
    }
    // "4d" is 4 << 4 | 13 = 77, the letter M.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// One pass over the input, so the "&" of an inserted entity is not escaped again: "<&" becomes
// "&lt;&amp;". Escaping both quote characters makes the result fit quoted attribute values too.
// Other bytes, UTF-8 sequences included, are copied unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vantle
