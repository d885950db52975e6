/*
 * Checks the base64 and hexadecimal coders against fixed pairs, then feeds the decoders malformed
 * text, which must come back as an error.
 */
#include "agent/platform/encoding.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(Encoding, Base64RoundTrips) {
  struct Case {
    std::string raw;
    std::string std;
    std::string url;
  };
  // Lengths 0 to 4 go through each padding form; the last row, 62 63 63 62 in six-bit groups,
  // gives only characters on which the two alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.std);
    EXPECT_EQ(base64URLEncode(c.raw), c.url);
    EXPECT_EQ(base64Decode(c.std).value(), c.raw) << c.std;
    EXPECT_EQ(base64URLDecode(c.url).value(), c.raw) << c.url;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
  EXPECT_EQ(base64URLDecode(base64URLEncode(all)).value(), all);
}

TEST(Encoding, Base64DecodeIsStrict) {
  // "Zh==" fails on its trailing bits: h is 33, binary 100001, and its low four bits must be zero
  // when a single byte is coded.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm 9v",
                               "Zm9v=", "Zg==Zg==", "-_8=", "Zm9vY", "====", "Zm=v"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  for (std::string_view bad : {"Zg==", "Zh", "Zm9", "+/8", "Zm9vY", "Zm9v\n", "Z"}) {
    EXPECT_FALSE(base64URLDecode(bad)) << bad;
  }
}

TEST(Encoding, Hex) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hexDecode("00abFF").value(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hexDecode("").value(), "");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode("0x"));
}

}  // namespace
}  // namespace vantle
