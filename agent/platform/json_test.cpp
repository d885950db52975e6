/*
 * Pins down the exact text the JSON writers produce and how the readers treat odd input. Most
 * tests run a table of cases through one function and compare strings, so a change of a single
 * byte in the output shows up. Several parse first and encode the result again, which makes them
 * depend on both jsonParse and jsonEncode.
 */
#include "agent/platform/json.h"

#include <array>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace vantle {
namespace {

namespace json = boost::json;

TEST(Json, Examples) {
  json::object o;
  o["name"] = "a<b>&c";
  o["n"] = 1.5;
  o["count"] = 3;
  o["list"] = json::array{1, "x", nullptr, true};
  // The members come out as they were inserted, not sorted, and the integer 3 prints without a
  // point.
  EXPECT_EQ(jsonEncode(o), R"({"name":"a\u003cb\u003e\u0026c","n":1.5,"count":3,"list":[1,"x",null,true]})");
  EXPECT_EQ(jsonEncode(o, JsonEscape::kRaw), R"({"name":"a<b>&c","n":1.5,"count":3,"list":[1,"x",null,true]})");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;
    std::string raw;
  };
  // Columns are the input, the kHtmlSafe text and the kRaw text. The control character case passes
  // a length of 4 because its first byte is NUL, which would otherwise end the string at once.
  // Byte 0x7f is written as it is, unlike those below 0x20. The literal "a\xff" "b" is split since
  // a hex escape would take the b as another digit.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")", R"("<>&")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\"", "\"é€😀\""},
      // Invalid UTF-8: every byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},              // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuote(c.in), c.html) << c.in;
    EXPECT_EQ(jsonQuote(c.in, JsonEscape::kRaw), c.raw) << c.in;
  }
  // Keys are escaped the same way.
  json::object o;
  o["<k>"] = "v";
  EXPECT_EQ(jsonEncode(o), R"({"\u003ck\u003e":"v"})");
}

TEST(Json, NumberForms) {
  struct Case {
    json::value v;
    std::string text;
  };
  // The cases sit on both sides of the points where the form changes: 1e20 is written out but 1e21
  // has an exponent, and 1e-6 is written out but 1e-7 is not. NaN and infinity have no JSON form
  // and become null. The largest uint64 would be rounded to 2^64 if integers went through double,
  // so its exact digits show that they do not.
  const Case cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {-2.5e-8, "-2.5e-8"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {json::value(int64_t{-42}), "-42"},
      {json::value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json::value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEncode(c.v), c.text) << c.text;
}

TEST(Json, DoublesRoundTripExactly) {
  // A fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    // Random bits taken as a double reach all magnitudes, including subnormals, which a uniform
    // range of values would hardly touch.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity are written as null and could not be read back as numbers.
    if (!std::isfinite(d)) continue;
    std::string text = jsonEncode(json::value(d));
    auto back = jsonParse(text);
    ASSERT_TRUE(back) << text;
    // Integral values print without a point and read back as integers; either way the
    // number is the same.
    ASSERT_EQ(jsonNumber(*back), d) << text;
  }
}

TEST(Json, IndentedLayout) {
  json::object o;
  o["a"] = 1;
  o["b"] = json::array{1, json::object{{"c", "<"}}};
  o["e"] = json::object{};
  o["f"] = json::array{};
  EXPECT_EQ(jsonEncodeIndented(o),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"\\u003c\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(jsonEncodeIndented(json::array{}), "[]");
  // A scalar at the top has no members to lay out, so it looks the same as in compact form.
  EXPECT_EQ(jsonEncodeIndented("x"), "\"x\"");
}

TEST(Json, SortedKeys) {
  json::object o;
  o["b"] = 1;
  o["B"] = 2;
  o["a"] = json::object{{"z", 1}, {"y", 2}};
  o["\xc3\xa9"] = 3;  // bytes above ASCII sort last
  // Bytes decide the order: "B" is 0x42, "a" 0x61, "b" 0x62, and "é" begins with 0xC3. The object
  // under "a" keeps z before y here, and only the deep variant swaps them.
  EXPECT_EQ(jsonEncode(sortedKeys(o)), R"({"B":2,"a":{"z":1,"y":2},"b":1,"é":3})");
  EXPECT_EQ(jsonEncode(sortedKeysDeep(o)), R"({"B":2,"a":{"y":2,"z":1},"b":1,"é":3})");
}

TEST(Json, EncodeWithRawRelaysTextUnchanged) {
  json::object o;
  o["type"] = "stream";
  o["data"] = nullptr;
  o["seq"] = 4;
  // Chosen so that encoding it again would show: 1.50 would shrink to 1.5 and "<b>" would be
  // escaped.
  std::string raw = R"({"x":1.50,"y":"<b>"})";
  // "seq" still follows the raw text, so the value is put in the key's own place and not appended.
  EXPECT_EQ(jsonEncodeWithRaw(o, "data", raw),
            R"({"type":"stream","data":{"x":1.50,"y":"<b>"},"seq":4})");
  // Without the null, nothing would stand after the colon and the line would not be JSON.
  EXPECT_EQ(jsonEncodeWithRaw(o, "data", ""), R"({"type":"stream","data":null,"seq":4})");
}

TEST(Json, Parse) {
  auto v = jsonParse(R"( {"a": [1, 2.5, "x"], "b": {"c": null}} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonEncode(*v), R"({"a":[1,2.5,"x"],"b":{"c":null}})");

  // In turn: no value at all, an unclosed object, a trailing comma, text after the value, a
  // literal cut short and single quotes.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}"}) {
    auto r = jsonParse(bad);
    ASSERT_FALSE(r) << bad;
    // Only the prefix is compared; the reason after it is left free to vary.
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }

  // Deep nesting beyond Boost's default limit of 32 is fine.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(jsonParse(deep));
}

TEST(Json, ParseLoneSurrogatesAsReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"(["\ud800"])", "[\"\uFFFD\"]"},
      {R"(["a\udc00b"])", "[\"a\uFFFDb\"]"},
      {R"(["\ud83d\ude00"])", "[\"😀\"]"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash, no escape at all
      {R"(["\ud800\u0041"])", "[\"\uFFFDA\"]"},
  };
  for (const auto& c : cases) {
    auto v = jsonParse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(jsonEncode(*v), c.out) << c.in;
  }
}

TEST(Json, ParseKeepsInvalidUtf8ForTheWriterToReplace) {
  // The byte 0xff is never valid in UTF-8, yet parsing succeeds; the replacement appears only once
  // the value is encoded.
  auto v = jsonParse("[\"a\xff\"]");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonEncode(*v), R"(["a\ufffd"])");
}

TEST(Json, ToInt64) {
  struct Case {
    std::string json;  // a one-element array holding the value
    int64_t want;
  };
  // Numbers beyond the int64 range stop at the nearer limit, and fractions are cut towards zero,
  // so -3.99 gives -3 and not -4. A string counts only if the whole of it is an integer: "+5" is
  // accepted, while "12a", "1.5" and " 1" give 0 instead of their leading digits.
  const Case cases[] = {
      {"[42]", 42},
      {"[-7]", -7},
      {"[9223372036854775807]", INT64_MAX},
      {"[18446744073709551615]", INT64_MAX},
      {"[3.99]", 3},
      {"[-3.99]", -3},
      {"[1e30]", INT64_MAX},
      {"[-1e30]", INT64_MIN},
      {"[\"123\"]", 123},
      {"[\"+5\"]", 5},
      {"[\"-9223372036854775808\"]", INT64_MIN},
      {"[\"99999999999999999999\"]", INT64_MAX},
      {"[\"-99999999999999999999\"]", INT64_MIN},
      {"[\"1.5\"]", 0},
      {"[\"12a\"]", 0},
      {"[\"\"]", 0},
      {"[\" 1\"]", 0},
      {"[true]", 0},
      {"[null]", 0},
      {"[{}]", 0},
  };
  for (const auto& c : cases) {
    auto v = jsonParse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(toInt64(&v->as_array()[0]), c.want) << c.json;
  }
  // Accepting nullptr lets a jsonField result be passed straight in, whether or not the field
  // exists.
  EXPECT_EQ(toInt64(nullptr), 0);
  // JSON text has no way to write NaN, so this value is built directly instead of parsed.
  json::value nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(toInt64(&nan), 0);
}

TEST(Json, Readers) {
  auto v = jsonParse(R"({"s":"x","n":2,"u":18446744073709551615,"d":0.5,"b":true,"o":{},"a":[]})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  EXPECT_EQ(jsonString(o, "s"), "x");
  // A number is not converted to text; the wrong kind reads the same as a missing field.
  EXPECT_EQ(jsonString(o, "n"), "");
  EXPECT_EQ(jsonString(o, "missing"), "");
  EXPECT_TRUE(jsonBool(o, "b"));
  EXPECT_FALSE(jsonBool(o, "s"));
  EXPECT_EQ(jsonNumber(*jsonField(o, "n")), 2.0);
  EXPECT_EQ(jsonNumber(*jsonField(o, "d")), 0.5);
  // A double cannot hold this number exactly. The literal and the converted value both round to
  // 2^64, so they compare equal.
  EXPECT_EQ(jsonNumber(*jsonField(o, "u")), 18446744073709551615.0);
  EXPECT_EQ(jsonNumber(*jsonField(o, "s")), std::nullopt);
  EXPECT_EQ(jsonField(o, "missing"), nullptr);
  EXPECT_NE(jsonObject(o, "o"), nullptr);
  EXPECT_EQ(jsonObject(o, "a"), nullptr);
  EXPECT_NE(jsonArray(o, "a"), nullptr);
}

TEST(Json, PutIfSetWritesOnlySetValues) {
  json::object o;
  putIfSet(o, "a", "");
  putIfSet(o, "b", "x");
  putIfSet(o, "c", int64_t{0});
  // Negative numbers count as set; only zero is left out.
  putIfSet(o, "d", int64_t{-3});
  EXPECT_EQ(jsonEncode(o), R"({"b":"x","d":-3})");
}

TEST(Json, FieldReaderReadsTypedFieldsAndRecordsMismatches) {
  auto v = jsonParse(
      R"({"s":"x","n":2.9,"b":true,"nul":null,"o":{"k":1},"a":[1],"bad":5,"worse":"t"})");
  ASSERT_TRUE(v);
  // The reader keeps a reference to the object, so v has to outlive r.
  JsonFieldReader r(v->as_object());
  std::string s = "kept";
  int64_t n = 0;
  double d = 0;
  bool b = false;
  EXPECT_TRUE(r.str("s", s));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(r.integer("n", n));
  EXPECT_EQ(n, 2);  // any JSON number, truncated
  // The same field is read again as a double. Reads consume nothing, and the fraction that integer
  // dropped is still there.
  EXPECT_TRUE(r.number("n", d));
  EXPECT_EQ(d, 2.9);
  EXPECT_TRUE(r.boolean("b", b));
  EXPECT_TRUE(b);
  ASSERT_NE(r.object("o"), nullptr);
  ASSERT_NE(r.array("a"), nullptr);
  // Absent and null leave the output alone and are no mismatch.
  std::string untouched = "kept";
  EXPECT_FALSE(r.str("missing", untouched));
  EXPECT_FALSE(r.str("nul", untouched));
  EXPECT_EQ(untouched, "kept");
  // Checked before the wrong kinds below, so the four entries counted later can come only from
  // those calls.
  EXPECT_TRUE(r.mismatches().empty());
  // Wrong kinds are recorded in order, the output untouched.
  EXPECT_FALSE(r.str("bad", untouched));
  EXPECT_FALSE(r.integer("worse", n));
  EXPECT_EQ(r.object("s"), nullptr);
  // Nothing is looked up here: "n" was read without complaint above, and the caller's own words
  // are stored as given.
  r.mismatchDescribed("n", "an integer", "2.9");
  EXPECT_EQ(untouched, "kept");
  // Fatal on failure, because the loop below indexes both lists by the same i.
  ASSERT_EQ(r.mismatches().size(), 4u);
  // "worse" was read with integer, yet the wanted kind is "a number", since integer takes
  // fractions too.
  const std::vector<std::array<std::string, 3>> want = {{"bad", "a string", "a number"},
                                                        {"worse", "a number", "a string"},
                                                        {"s", "an object", "a string"},
                                                        {"n", "an integer", "2.9"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& m = r.mismatches()[i];
    EXPECT_EQ((std::array<std::string, 3>{m.key, m.want, m.got}), want[i]) << i;
  }
}

}  // namespace
}  // namespace vantle
