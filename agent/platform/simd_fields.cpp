/*
 * Reads simdjson On-Demand values into plain C++ types. Each reader first passes its value through
 * nullOr, which settles null and wrong types, and only then calls the simdjson getter. Peeking at
 * the type does not consume the value, so the getter can still read it. Malformed JSON surfaces as
 * simdjson's own exception, not as WrongJSONType.
 */
#include "agent/platform/simd_fields.h"

#include <cmath>
#include <limits>

namespace vantle {

namespace od = simdjson::ondemand;

namespace {

// nullOr: whether `v` is null; throws when it is neither null nor of type `want`.
bool nullOr(od::value& v, od::json_type want) {
  od::json_type t = v.type();
  if (t == od::json_type::null) return true;
  if (t != want) throw WrongJSONType{};
  return false;
}

// Casting an out-of-range double is undefined, hence the checks first. The upper bound is 2^63
// with >=, since a double cannot hold 2^63 - 1 exactly; -2^63 itself fits and is cast.
int64_t saturate(double d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  d = std::trunc(d);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace

bool isJSONNull(od::value& v) { return v.type() == od::json_type::null; }

std::string_view readJSONString(od::value v) {
  if (nullOr(v, od::json_type::string)) return {};
  return v.get_string();
}

bool readJSONBool(od::value v) {
  if (nullOr(v, od::json_type::boolean)) return false;
  return v.get_bool();
}

int64_t readJSONInt(od::value v) {
  if (nullOr(v, od::json_type::number)) return 0;
  switch (v.get_number_type()) {
    case od::number_type::signed_integer: return v.get_int64();
    case od::number_type::unsigned_integer: {
      uint64_t u = v.get_uint64();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    default: return saturate(v.get_double());
  }
}

double readJSONDouble(od::value v) {
  if (nullOr(v, od::json_type::number)) return 0;
  return v.get_double();
}

std::optional<od::object> objectOrNull(od::value v) {
  if (nullOr(v, od::json_type::object)) return std::nullopt;
  return v.get_object().value();
}

}  // namespace vantle
