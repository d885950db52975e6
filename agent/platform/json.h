// json.h: Boost.JSON helpers for the system's JSON writers and readers.
//
// The writers produce compact (or indented, one member per line) text with objects in
// insertion order, doubles in their shortest round-trip form ("1.5", "1e+21", never
// "1.5E0") and invalid UTF-8 replaced by U+FFFD. Two escape modes exist: most writers
// escape <, > and & as \u003c, \u003e and \u0026 (kHtmlSafe); writeJSON and the hub write
// them as they are (kRaw). Maps are written with sorted keys: pass them through sortedKeys
// first.
// Readers accept any JSON number where a number is expected.
//
//   boost::json::object o{{"name", "a<b"}, {"n", 1.5}};
//   std::string text = jsonEncode(o);                 // {"name":"a\u003cb","n":1.5}
//   auto v = jsonParse(R"({"n": 3.9})");
//   if (v && v->is_object()) int64_t n = toInt64(jsonField(v->as_object(), "n"));  // 3
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle {

// JsonEscape: whether <, > and & are escaped (kHtmlSafe) or written as they are (kRaw).
// Both modes escape U+2028 and U+2029 and control characters.
enum class JsonEscape { kHtmlSafe, kRaw };

// jsonEncode: compact JSON text of `v`, objects in insertion order, no trailing newline.
std::string jsonEncode(const boost::json::value& v, JsonEscape esc = JsonEscape::kHtmlSafe);

// jsonEncodeIndented: the same value laid out with two blanks per level, one member per
// line, ": " after keys; "{}" and "[]" stay on one line. No trailing newline.
std::string jsonEncodeIndented(const boost::json::value& v,
                               JsonEscape esc = JsonEscape::kHtmlSafe);

// jsonQuote: `s` as a JSON string literal (with its quotes), invalid UTF-8 replaced.
std::string jsonQuote(std::string_view s, JsonEscape esc = JsonEscape::kHtmlSafe);

// jsonEncodeWithRaw: `o` encoded compactly, except that the value of `rawKey` (which must be
// present in `o`, normally holding null as a placeholder) is `rawJson` written verbatim.
// For relaying a CLI's already-encoded line without re-encoding it. `rawJson` is trusted to
// be valid JSON; an empty `rawJson` writes null.
std::string jsonEncodeWithRaw(const boost::json::object& o, std::string_view rawKey,
                              std::string_view rawJson, JsonEscape esc = JsonEscape::kHtmlSafe);

// sortedKeys: a copy of `o` whose keys are in byte-wise ascending order (this level only).
boost::json::object sortedKeys(const boost::json::object& o);

// sortedKeysDeep: `v` with the keys of every object inside it sorted byte-wise.
boost::json::value sortedKeysDeep(const boost::json::value& v);

// jsonParse: parses one JSON text (surrounding white space allowed, nothing else after it).
// Errors read "invalid JSON: <reason>".
Result<boost::json::value> jsonParse(std::string_view text);

// jsonNumber: the value of any JSON number (int64, uint64 or double); nullopt otherwise.
std::optional<double> jsonNumber(const boost::json::value& v);

// toInt64: a JSON-decoded number as a 64-bit integer: int64 unchanged; uint64 saturated at
// INT64_MAX; a double truncated toward zero (saturated at the limits, NaN gives 0); a
// string holding a base-10 integer parsed (saturated at the limits when out of range, 0
// when it is no integer); anything else, and nullptr, gives 0.
int64_t toInt64(const boost::json::value* v);

// jsonField: the value under `key` in `o`, or nullptr when absent.
const boost::json::value* jsonField(const boost::json::object& o, std::string_view key);

// jsonString: the string under `key`; "" when absent or not a string.
std::string jsonString(const boost::json::object& o, std::string_view key);

// jsonBool: the boolean under `key`; false when absent or not a boolean.
bool jsonBool(const boost::json::object& o, std::string_view key);

// jsonObject: the object under `key`, or nullptr when absent or not an object.
const boost::json::object* jsonObject(const boost::json::object& o, std::string_view key);

// jsonArray: the array under `key`, or nullptr when absent or not an array.
const boost::json::array* jsonArray(const boost::json::object& o, std::string_view key);

// jsonKindName: "null", "a boolean", "a number", "a string", "an array" or "an object",
// for error messages.
const char* jsonKindName(const boost::json::value& v);

// putIfSet: the one "write this field only when it is set" encoder: adds (or replaces)
// `key` with `value` in `o` when the text is not empty or the number is not zero;
// nothing otherwise.
void putIfSet(boost::json::object& o, std::string_view key, std::string_view value);
void putIfSet(boost::json::object& o, std::string_view key, int64_t value);

// JsonFieldReader: type-checked reads of one JSON object's fields. An absent field and a
// null one leave the output untouched; a field of another type leaves it untouched too
// and is recorded as a Mismatch, so a decoder reads every field and then reports the
// first mismatch or all of them, in its own words.
//
//   JsonFieldReader r(o);
//   r.str("name", cfg.name);
//   r.boolean("e2e", cfg.e2e);
//   if (!r.mismatches().empty()) return fail(describe(r.mismatches().front()));
class JsonFieldReader {
 public:
  // Mismatch: a field of the wrong type: its key, what was wanted ("a string"...) and
  // what was found (jsonKindName, or the caller's own description).
  struct Mismatch {
    std::string key;
    std::string want;
    std::string got;
  };

  explicit JsonFieldReader(const boost::json::object& o) : o_(o) {}

  // find: the field, or nullptr when absent or null.
  const boost::json::value* find(std::string_view key) const;

  // str, boolean, integer (any JSON number, through toInt64), number: read one field
  // into `out`; true when it was read.
  bool str(std::string_view key, std::string& out);
  bool boolean(std::string_view key, bool& out);
  bool integer(std::string_view key, int64_t& out);
  bool number(std::string_view key, double& out);

  // object, array: the field when it has that kind; nullptr otherwise (a mismatch when
  // present with another kind).
  const boost::json::object* object(std::string_view key);
  const boost::json::array* array(std::string_view key);

  // mismatch: records a field of the wrong type found by the caller's own rule;
  // mismatchDescribed records it with the caller's own description of what was found.
  void mismatch(std::string_view key, std::string_view want, const boost::json::value& got);
  void mismatchDescribed(std::string_view key, std::string_view want, std::string got);

  const std::vector<Mismatch>& mismatches() const { return mismatches_; }

 private:
  // typed: the field when present and `is` holds for it; a mismatch when it does not.
  const boost::json::value* typed(std::string_view key, bool (*is)(const boost::json::value&),
                                  std::string_view want);

  const boost::json::object& o_;
  std::vector<Mismatch> mismatches_;
};

}  // namespace vantle
