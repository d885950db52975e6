/*
 * Turns JSON text into Boost.JSON values and back, and reads typed fields out of parsed objects.
 * Parsing drives Boost's basic_parser with PreciseHandler, which builds the value on a stack;
 * after a surrogate or syntax error, jsonParse repairs unpaired surrogate escapes and tries once
 * more. The encoders append to a single string through appendValue and appendQuoted, so invalid
 * UTF-8 let in by the parser leaves as replacement characters. The plain field helpers turn a
 * missing or wrongly typed field into an empty result, while JsonFieldReader also records each
 * type mismatch and leaves the caller's variable unchanged.
 */
#include "agent/platform/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace vantle {

namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// utf8SequenceLength: the length of the well-formed UTF-8 sequence starting at s[i]
// (shortest form, no surrogates, at most U+10FFFF), or 0 when the byte there starts none.
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  // Checks the bound itself, so a sequence cut off by the end of the text counts as malformed and
  // is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Starts at C2 because C0 and C1 could only begin overlong forms. For example C3 A9 gives (3 <<
  // 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(i + 1)) return 0;
    *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    *cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    *cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
          (b(i + 3) & 0x3Fu);
    return 4;
  }
  // ASCII bytes land here too, so the caller has to deal with those before asking; stray
  // continuation bytes and F5 to FF also give 0.
  return 0;
}

// Writes `s` as a JSON string, quotes included. The output is valid UTF-8 whatever bytes `s`
// holds. Each pass of the loop takes one plain run, one escaped ASCII byte or one multi-byte
// sequence, and moves `i` forward by at least one.
void appendQuoted(std::string& out, std::string_view s, JsonEscape esc) {
  out.push_back('"');
  // Must agree with the escapes below: a byte accepted here is copied without reaching the switch.
  auto plain = [esc](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           (esc != JsonEscape::kHtmlSafe || (c != '<' && c != '>' && c != '&'));
  };
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand as themselves goes in at once.
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (esc == JsonEscape::kHtmlSafe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      // Each byte that starts no valid sequence becomes one replacement character.
      out += "\\ufffd";
      // Moves on by one byte only, so a valid sequence right after a bad byte is still found. A
      // cut-off E2 82 gives two replacement characters.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end lines in JavaScript source; keep them escaped.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// appendDouble: shortest round-trip digits, in plain notation for magnitudes in [1e-6, 1e21)
// and exponent notation otherwise, with a one-digit negative exponent unpadded ("1e-7").
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no form for these; null keeps the output parseable.
    out += "null";
    return;
  }
  // 64 bytes are enough because fixed notation is used only below 1e21, and shortest digits for
  // small values stay near 25 characters. Fixed notation for 1e300 would need 301 digits.
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the small range, otherwise it would be written as "0e+00".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out.append(text);
  if (sci) {
    size_t n = out.size();
    // to_chars pads the exponent to two digits, so "1e-07" becomes "1e-7". "1e-10" has no zero
    // there and stays, as does a positive exponent such as "1e+21".
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
}

// Starts a new line with two spaces for each level of depth.
void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes `v` and, by recursion, all it contains; `depth` matters only for indentation. Stack use
// grows with the nesting of the value, which for parsed input is bounded by max_depth in
// parseOptions. Object members come out in the order the object holds them, so a caller wanting a
// stable order sorts with sortedKeysDeep first.
void appendValue(std::string& out, const json::value& v, JsonEscape esc, bool indent, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: appendQuoted(out, v.get_string(), esc); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) appendIndent(out, depth + 1);
        appendValue(out, e, esc, indent, depth + 1);
      }
      // The closing bracket gets its own line only when there were elements, so an empty array
      // stays "[]".
      if (indent && !a.empty()) appendIndent(out, depth);
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) appendIndent(out, depth + 1);
        appendQuoted(out, kv.key(), esc);
        out += indent ? ": " : ":";
        appendValue(out, kv.value(), esc, indent, depth + 1);
      }
      if (indent && !o.empty()) appendIndent(out, depth);
      out.push_back('}');
      break;
    }
  }
}

// PreciseHandler builds values like Boost's own parser, except that floating-point
// numbers are converted from their text with correct rounding (Boost 1.81's conversion can
// be off by one unit in the last place, which breaks round trips).
struct PreciseHandler {
  // basic_parser reads these four limits from its handler and reports an error when the input
  // exceeds one.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Finished values wait here until the array or object around them ends and takes them in.
  json::value_stack st;
  // Text of the number being read, gathered over several callbacks. Each callback that ends a
  // number must clear it, or its digits would run into the next number.
  std::string number;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // Folds the top `n` key and value pairs into one object, which then counts as a single element
  // of whatever encloses it.
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  // `s` is only the last piece of the key; push_key joins it to the characters stored by
  // on_key_part. on_string works the same way with on_string_part.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // Integers are exact already, so the gathered text is thrown away.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // Ignores Boost's `d` when the full text converts: `s` is the final piece, and adding it to
  // `number` completes the digits that from_chars needs.
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range (huge exponents) keeps Boost's value (infinity or zero).
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options parseOptions() {
  json::parse_options opt;
  // Limits nesting, and with it the recursion of appendValue and sortedKeysDeep on parsed values.
  opt.max_depth = 10000;
  // Strings with invalid UTF-8 are accepted; the writers replace the bad bytes.
  opt.allow_invalid_utf8 = true;
  return opt;
}

// Parses `text` as exactly one document. On failure `ec` is set and `out` keeps its old value,
// which lets jsonParse try again with the same variable.
bool parseOnce(std::string_view text, json::value* out, json::error_code* ec) {
  json::basic_parser<PreciseHandler> p(parseOptions(), json::storage_ptr());
  p.reset();
  // The value stack has to be reset before a value is built on it.
  p.handler().st.reset();
  // The false says that no more input follows, so a text that ends early is an error and not a
  // wait for more.
  size_t n = p.write_some(false, text.data(), text.size(), *ec);
  if (*ec) return false;
  // The parser stops after the first complete document, so unread input means something follows
  // it, as in "1 2".
  if (n != text.size()) {
    *ec = json::error::extra_data;
    return false;
  }
  *out = p.handler().st.release();
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// escapeAt: the code unit of a "\uXXXX" escape at text[i] (i at the backslash), or -1.
int escapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// replaceLoneSurrogates: `text` with every \u escape of an unpaired surrogate turned into
// \ufffd. JavaScript writers produce these when a string is cut inside a pair; the JSON
// grammar allows them and they decode as the replacement character.
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escapes only have meaning inside strings, so text outside them is copied untouched.
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the very last character is copied like any other; the parser then rejects the
    // text.
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    int u = escapeAt(text, i);
    if (u < 0) {  // another escape: copy it whole so an escaped quote is not misread
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = escapeAt(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace

std::string jsonEncode(const json::value& v, JsonEscape esc) {
  std::string out;
  appendValue(out, v, esc, false, 0);
  return out;
}

std::string jsonEncodeIndented(const json::value& v, JsonEscape esc) {
  std::string out;
  appendValue(out, v, esc, true, 0);
  return out;
}

std::string jsonQuote(std::string_view s, JsonEscape esc) {
  std::string out;
  appendQuoted(out, s, esc);
  return out;
}

// Encodes `o` compactly, but writes `rawJson` as it stands in place of the value stored under
// `rawKey`. The key must already be in `o`, since its entry fixes the position; without it
// `rawJson` is not written. The text is not parsed or escaped, so it has to be one complete JSON
// value; empty text becomes null.
std::string jsonEncodeWithRaw(const json::object& o, std::string_view rawKey,
                              std::string_view rawJson, JsonEscape esc) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, kv.key(), esc);
    out.push_back(':');
    if (std::string_view(kv.key()) == rawKey) {
      out.append(rawJson.empty() ? std::string_view("null") : rawJson);
    } else {
      appendValue(out, kv.value(), esc, false, 0);
    }
  }
  out.push_back('}');
  return out;
}

// Returns a copy of `o` with its own keys in byte order; nested objects keep theirs. Sorting
// pointers avoids moving values, and they stay valid because `o` is not changed here.
json::object sortedKeys(const json::object& o) {
  std::vector<const json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  json::object out(o.storage());
  out.reserve(items.size());
  for (const auto* kv : items) out.emplace(kv->key(), kv->value());
  return out;
}

// Sorts the keys of objects at every level, including those inside arrays. Arrays keep their
// element order, because there the order is part of the data.
json::value sortedKeysDeep(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(sortedKeysDeep(e));
    return out;
  }
  if (!v.is_object()) return v;
  json::object sorted = sortedKeys(v.get_object());
  for (auto& kv : sorted) kv.value() = sortedKeysDeep(kv.value());
  return sorted;
}

Result<json::value> jsonParse(std::string_view text) {
  json::value v;
  json::error_code ec;
  if (parseOnce(text, &v, &ec)) return v;
  // Unpaired surrogates can surface as any of these three errors; others cannot be cured by the
  // repair. The second parse is skipped when the repair changed nothing.
  if (ec == json::error::illegal_leading_surrogate ||
      ec == json::error::illegal_trailing_surrogate || ec == json::error::syntax) {
    std::string fixed = replaceLoneSurrogates(text);
    if (fixed != text) {
      json::error_code ec2;
      if (parseOnce(fixed, &v, &ec2)) return v;
    }
  }
  // Reports the first error, which describes the caller's text and not the repaired copy.
  return fail("invalid JSON: " + ec.message());
}

// Integers beyond 2^53 may be rounded, since a double cannot hold all of them.
std::optional<double> jsonNumber(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return v.get_double();
    default: return std::nullopt;
  }
}

// Converts without failing: values out of range are clamped to the nearest limit, fractions are
// cut toward zero (-2.7 gives -2), and null pointers, other kinds and malformed strings give 0.
int64_t toInt64(const json::value* v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::kind::int64: return v->get_int64();
    case json::kind::uint64:
      return v->get_uint64() > static_cast<uint64_t>(kMax) ? kMax
                                                           : static_cast<int64_t>(v->get_uint64());
    case json::kind::double_: {
      double d = std::trunc(v->get_double());
      if (std::isnan(d)) return 0;
      // The literal is 2^63, one above kMax, which a double cannot represent. Casting a value this
      // large would be undefined, so the test includes equality; -2^63 itself fits, so the lower
      // test does not.
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);
    }
    case json::kind::string: {
      std::string_view s = v->get_string();
      bool neg = false;
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
      }
      if (s.empty()) return 0;
      uint64_t mag = 0;
      bool over = false;
      for (char c : s) {
        // A single non-digit voids the whole string: "12a", "1.5" and " 12" all give 0.
        if (c < '0' || c > '9') return 0;
        // After an overflow the loop goes on only to look for non-digits, so a huge number
        // followed by a letter still gives 0 and not a limit.
        if (!over) {
          // Tests before multiplying, because unsigned arithmetic would wrap around silently: mag
          // * 10 + digit fits exactly when mag is at most (max - digit) / 10.
          if (mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
            over = true;
          } else {
            mag = mag * 10 + static_cast<uint64_t>(c - '0');
          }
        }
      }
      if (neg) {
        if (over || mag > static_cast<uint64_t>(kMax) + 1) return kMin;
        // The magnitude 2^63 has no positive int64_t counterpart to negate, so kMin is returned
        // directly.
        return mag == static_cast<uint64_t>(kMax) + 1 ? kMin : -static_cast<int64_t>(mag);
      }
      if (over || mag > static_cast<uint64_t>(kMax)) return kMax;
      return static_cast<int64_t>(mag);
    }
    default: return 0;
  }
}

// Gives nullptr for a missing key. The pointer leads into `o`, so it must not be used after `o` is
// changed or destroyed.
const json::value* jsonField(const json::object& o, std::string_view key) {
  return o.if_contains(json::string_view(key.data(), key.size()));
}

// A missing field, a field of another type and an empty string all look the same to the caller;
// JsonFieldReader::str tells them apart.
std::string jsonString(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool jsonBool(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

const json::object* jsonObject(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  return v != nullptr ? v->if_object() : nullptr;
}

const json::array* jsonArray(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  return v != nullptr ? v->if_array() : nullptr;
}

// The wording matches the `want` texts passed to JsonFieldReader::typed, so both halves of a
// mismatch read alike. The three numeric kinds share one name.
const char* jsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

// An empty value leaves `o` as it is, so an entry already under `key` is neither cleared nor
// removed.
void putIfSet(json::object& o, std::string_view key, std::string_view value) {
  if (!value.empty()) o[key] = value;
}

void putIfSet(json::object& o, std::string_view key, int64_t value) {
  if (value != 0) o[key] = value;
}

// An explicit null counts as absent, so it never becomes a mismatch.
const json::value* JsonFieldReader::find(std::string_view key) const {
  const json::value* v = jsonField(o_, key);
  return (v && v->is_null()) ? nullptr : v;
}

void JsonFieldReader::mismatch(std::string_view key, std::string_view want,
                               const json::value& got) {
  mismatchDescribed(key, want, jsonKindName(got));
}

// Only records the mismatch, so the caller can read the remaining fields and report all problems
// together.
void JsonFieldReader::mismatchDescribed(std::string_view key, std::string_view want,
                                        std::string got) {
  mismatches_.push_back({std::string(key), std::string(want), std::move(got)});
}

// Common step of the typed readers: gives the field when `is` accepts it. Both an absent and a
// wrongly typed field give nullptr, but only the latter is recorded.
const json::value* JsonFieldReader::typed(std::string_view key, bool (*is)(const json::value&),
                                          std::string_view want) {
  const json::value* v = find(key);
  if (v && !is(*v)) {
    mismatch(key, want, *v);
    return nullptr;
  }
  return v;
}

// Writes `out` only on success, so a default set beforehand survives a missing or mistyped field.
// The other readers with an `out` parameter do the same.
bool JsonFieldReader::str(std::string_view key, std::string& out) {
  const json::value* v =
      typed(key, [](const json::value& x) { return x.is_string(); }, "a string");
  if (v) out = std::string(v->get_string());
  return v != nullptr;
}

bool JsonFieldReader::boolean(std::string_view key, bool& out) {
  const json::value* v =
      typed(key, [](const json::value& x) { return x.is_bool(); }, "a boolean");
  if (v) out = v->get_bool();
  return v != nullptr;
}

namespace {
bool isNumber(const json::value& x) { return jsonNumber(x).has_value(); }
}  // namespace

bool JsonFieldReader::integer(std::string_view key, int64_t& out) {
  const json::value* v = typed(key, isNumber, "a number");
  // Strings were already refused by isNumber, so toInt64's parsing of digits in strings does not
  // apply here; 3.9 gives 3.
  if (v) out = toInt64(v);
  return v != nullptr;
}

bool JsonFieldReader::number(std::string_view key, double& out) {
  const json::value* v = typed(key, isNumber, "a number");
  if (v) out = *jsonNumber(*v);
  return v != nullptr;
}

// The pointer refers to the object inside the one being read, not to a copy.
const json::object* JsonFieldReader::object(std::string_view key) {
  const json::value* v =
      typed(key, [](const json::value& x) { return x.is_object(); }, "an object");
  return v ? &v->get_object() : nullptr;
}

const json::array* JsonFieldReader::array(std::string_view key) {
  const json::value* v =
      typed(key, [](const json::value& x) { return x.is_array(); }, "an array");
  return v ? &v->get_array() : nullptr;
}

}  // namespace vantle
