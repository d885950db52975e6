/*
 * Checks the typed readers against small JSON objects parsed in place. One test runs a table of
 * number spellings through both numeric readers; the other reads strings, flags and objects from a
 * single document, with null and mismatched types among them.
 */
#include "agent/platform/simd_fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vantle {
namespace {

namespace od = simdjson::ondemand;

// Every way a count may be written, as both fast scans read it.
TEST(SimdFields, AnyJSONNumberReadsWhereANumberIsExpected) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // When ok is false the reader must throw, and the two expected numbers go unused.
  // 18446744073709551615 is 2^64 - 1, so it takes the unsigned branch and saturates.
  struct Case {
    std::string json;
    bool ok;
    int64_t asInt;
    double asDouble;
  } cases[] = {
      {"30", true, 30, 30},
      {"30.0", true, 30, 30},
      {"3e1", true, 30, 30},
      {"30.9", true, 30, 30.9},
      {"1e30", true, kMax, 1e30},
      {"-1e30", true, kMin, -1e30},
      {"-7", true, -7, -7},
      {"-7.5", true, -7, -7.5},
      {"18446744073709551615", true, kMax, 18446744073709551615.0},
      {"null", true, 0, 0},
      {"\"30\"", false, 0, 0},
      {"true", false, 0, 0},
      {"[30]", false, 0, 0},
  };
  od::parser parser;
  for (const Case& c : cases) {
    // Each reader gets a freshly parsed line, because an On-Demand value is meant to be consumed
    // once.
    for (bool asInt : {true, false}) {
      std::string line = R"({"n":)" + c.json + "}";
      // simdjson may read past the end of the text, so the buffer needs this spare capacity.
      line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
      od::document doc = parser.iterate(line.data(), line.size(), line.capacity());
      try {
        od::value v = doc["n"].value();
        if (asInt) {
          EXPECT_EQ(readJSONInt(v), c.asInt) << c.json;
        } else {
          EXPECT_DOUBLE_EQ(readJSONDouble(v), c.asDouble) << c.json;
        }
        // Reached only when the reader did not throw, so together with the catch it checks ok both
        // ways.
        EXPECT_TRUE(c.ok) << c.json;
      } catch (const WrongJSONType&) {
        EXPECT_FALSE(c.ok) << c.json;
      }
    }
  }
}

TEST(SimdFields, TextsAndFlagsReadNullAsEmptyAndRefuseOtherTypes) {
  od::parser parser;
  std::string line = R"({"s":"a\nb","z":null,"b":true,"n":1,"o":{"k":1}})";
  line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  od::document doc = parser.iterate(line.data(), line.size(), line.capacity());
  od::object o = doc.get_object();
  // The line holds a backslash and an n; the reader returns the unescaped newline.
  EXPECT_EQ(readJSONString(o["s"].value()), "a\nb");
  EXPECT_EQ(readJSONString(o["z"].value()), "");
  EXPECT_FALSE(readJSONBool(o["z"].value()));
  EXPECT_TRUE(readJSONBool(o["b"].value()));
  EXPECT_THROW(readJSONString(o["n"].value()), WrongJSONType);
  EXPECT_THROW(readJSONBool(o["s"].value()), WrongJSONType);
  EXPECT_TRUE(objectOrNull(o["o"].value()).has_value());
  EXPECT_FALSE(objectOrNull(o["z"].value()).has_value());
  EXPECT_THROW(objectOrNull(o["n"].value()), WrongJSONType);
}

}  // namespace
}  // namespace vantle
