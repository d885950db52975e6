// simd_fields.h: typed readers of simdjson On-Demand values, shared by every fast scan of a
// JSON-lines file (the Claude transcripts and the usage logs).
//
// null reads as the empty value; a value of another type throws WrongJSONType, which the
// caller turns into "this line (or this member) does not decode". Any JSON number is read
// where a number is expected: 30, 30.0 and 3e1 all read as 30.
//
//   try {
//     for (od::field f : doc.get_object()) {
//       if (f.key() == "count") n = readJSONInt(f.value());
//     }
//   } catch (const WrongJSONType&) { /* skip the line */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace vantle {

// WrongJSONType: a member holds a value of another type than the one its reader wants.
struct WrongJSONType {};

// isJSONNull: whether `v` is null.
bool isJSONNull(simdjson::ondemand::value& v);

// readJSONString: a string's text (a view into the line or the parser's buffer).
std::string_view readJSONString(simdjson::ondemand::value v);

bool readJSONBool(simdjson::ondemand::value v);

// readJSONInt: any JSON number as a 64-bit integer, its fraction dropped and saturated at
// the ends of the range.
int64_t readJSONInt(simdjson::ondemand::value v);

// readJSONDouble: any JSON number as a double.
double readJSONDouble(simdjson::ondemand::value v);

// objectOrNull: the object, or nullopt for null.
std::optional<simdjson::ondemand::object> objectOrNull(simdjson::ondemand::value v);

}  // namespace vantle
