// The texts and argument rules of `vantle share` that need no gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/cli/share_client.h"
#include "agent/cli/share_command.h"
#include "agent/platform/test_support.h"

namespace vantle::cli {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of each change of unit. Kilobytes are cut, not rounded: 1048575 /
// 1024 is 1023.999 and must read "1023 KB", never "1024 KB". Megabytes carry one decimal (12897485
// / 1048576 is 12.30) and gigabytes two.
TEST(ShareTexts, HumanBytes) {
  struct Case {
    int64_t n;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1 KB"},
                                         {1048575, "1023 KB"},
                                         {1048576, "1.0 MB"},
                                         {12897485, "12.3 MB"},
                                         {1073741824, "1.00 GB"}}) {
    EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
  }
}

TEST(ShareTexts, DescribeBuild) {
  vantle::testing::ScopedEnv env;
  // The expiry is shown in the local zone, so the expected minutes hold only with a fixed one. The
  // tzset call makes the C library take up the new value.
  env.set("TZ", "UTC");
  ::tzset();
  share::BuildMeta ios{.platform = "ios", .filename = "MyApp.ipa", .size = 12897485, .name = "MyApp",
                       .bundleId = "com.example.myapp", .version = "1.2", .build = "45", .minOS = "16.0",
                       .signing = share::BuildSigning{.kind = "development", .devices = 1}};
  EXPECT_EQ(describeBuild(ios, "2026-12-15T16:04:59Z"),
            "MyApp 1.2 (45) · com.example.myapp · iOS 16.0+ · 12.3 MB · development, 1 device · link expires "
            "2026-12-15 16:04");
  ios.signing = share::BuildSigning{.kind = "ad-hoc", .devices = 3};
  ios.build.clear();
  // "soon" is not an RFC 3339 time, so the part about the expiry is left out. The cleared build
  // number takes its parentheses with it.
  EXPECT_EQ(describeBuild(ios, "soon"), "MyApp 1.2 · com.example.myapp · iOS 16.0+ · 12.3 MB · ad-hoc, 3 devices");
  ios.signing->kind = "appstore";
  // The device count is still 3 from above, so this ending shows that the kind decides the wording
  // and not the count.
  EXPECT_THAT(describeBuild(ios, ""), ::testing::EndsWith("App Store profile (no devices!)"));
  ios.signing->kind = "enterprise";
  EXPECT_THAT(describeBuild(ios, ""), ::testing::EndsWith("enterprise-signed"));
  share::BuildMeta bare{.platform = "android", .filename = "app-debug.apk", .size = 2048};
  // Without a name the file name takes its place, and missing parts leave no empty separators.
  // 18:30 at +02:00 is 16:30 in UTC.
  EXPECT_EQ(describeBuild(bare, "2026-12-15T18:30:00+02:00"), "app-debug.apk · 2 KB · link expires 2026-12-15 16:30");
  share::BuildMeta apk{.platform = "android", .filename = "a.apk", .size = 5, .name = "Demo", .minOS = "26",
                       .packageName = "com.example.demo", .versionCode = "7", .versionName = "0.7"};
  // An Android build takes its version from versionName and versionCode, and its minimum is worded
  // as an API level.
  EXPECT_EQ(describeBuild(apk, ""), "Demo 0.7 (7) · com.example.demo · Android API 26+ · 5 B");
  EXPECT_EQ(localMinute("2026-01-02T03:04:05Z"), "2026-01-02 03:04");
  EXPECT_EQ(localMinute("yesterday"), std::nullopt);
}

TEST(ShareTexts, ArgumentsSplitWhereverTheFileStands) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> options, files;
  };
  for (const Case& c : std::vector<Case>{
           {{"app.ipa", "--ttl", "12h", "--json"}, {"--ttl", "12h", "--json"}, {"app.ipa"}},
           {{"--ttl", "12h", "--json", "app.ipa"}, {"--ttl", "12h", "--json"}, {"app.ipa"}},
           {{"--json", "app.ipa"}, {"--json"}, {"app.ipa"}},
           {{"--name", "-weird-", "a.apk"}, {"--name", "-weird-"}, {"a.apk"}},
           {{"--ttl=1d", "a.apk"}, {"--ttl=1d"}, {"a.apk"}},
           {{"-", "--", "--json", "x"}, {}, {"-", "--json", "x"}},
           {{"a.apk", "--revoke"}, {"--revoke"}, {"a.apk"}}}) {
    SplitArgs got = splitShareArgs(c.args);
    // The first argument labels a failure, so each row needs at least one argument.
    EXPECT_EQ(got.options, c.options) << c.args.front();
    EXPECT_EQ(got.files, c.files) << c.args.front();
  }
}

TEST(ShareTexts, LinkLifetimes) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds ttl;  // 0: refused with `error`
    std::string error = "";
  };
  // The day rows accept a sign and surrounding spaces. The one with 23 digits would overflow an
  // integer, and passes because the count is never converted to a number.
  for (const Case& c : std::vector<Case>{
           {" 1d ", 24h},
           {"+1d", 24h},
           {"2d", 48h},
           {"99999999999999999999999d", 48h},
           {"30m", 30min},
           {"1.5h", 90min},
           {"2h45m", 165min},
           {"1s", 1s},
           {"1500ms", 1500ms},
           {"0d", 0ns, "--ttl \"0d\": want a number of days like 1d"},
           {"-1d", 0ns, "--ttl \"-1d\": want a number of days like 1d"},
           {"1.5d", 0ns, "--ttl \"1.5d\": want a number of days like 1d"},
           {"0", 0ns, "--ttl \"0\": want 30m, 12h or 1d"},
           {"12", 0ns, "--ttl \"12\": want 30m, 12h or 1d"},
           {"-5m", 0ns, "--ttl \"-5m\": want 30m, 12h or 1d"},
           {"5 m", 0ns, "--ttl \"5 m\": want 30m, 12h or 1d"},
           {"999ms", 0ns, "--ttl \"999ms\": a link must live at least 1s"}}) {
    auto got = parseShareTTL(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test here on a refusal, so the value is not read from a result that
      // holds an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      // In this table 48h stands for "anything over the cap": the parser does not keep the exact
      // number of days, so only the comparison with 24 hours is checked.
      if (c.ttl == 48h) {
        EXPECT_GT(*got, std::chrono::nanoseconds(24h)) << c.text;
      } else {
        EXPECT_EQ(*got, c.ttl) << c.text;
      }
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ShareTexts, RefusalsOfTheCdnAndErrorTexts) {
  for (int status : {413, 502, 503, 504, 520, 525, 530}) {
    EXPECT_TRUE(cdnRefusal(status, "text/html")) << status;
    // A JSON reply counts as the gateway's own even with one of these statuses, and the charset
    // after the type does not change that.
    EXPECT_FALSE(cdnRefusal(status, "application/json; charset=utf-8")) << status;
  }
  // 519 and 531 lie just outside the range 520 to 530 and pin both of its ends.
  for (int status : {200, 201, 401, 404, 429, 500, 519, 531}) EXPECT_FALSE(cdnRefusal(status, "text/html")) << status;
  // The type is matched by case, so this spelling does not count as JSON.
  EXPECT_TRUE(cdnRefusal(502, "Application/JSON"));
  EXPECT_EQ(gatewayErrorText(R"({"error":"quota full"})"), "quota full");
  // An empty "error" says nothing, so the whole reply is used instead, trimmed of the surrounding
  // space.
  EXPECT_EQ(gatewayErrorText(" {\"error\":\"\"} \n"), "{\"error\":\"\"}");
  EXPECT_EQ(gatewayErrorText("\n<html>bad gateway</html>\n"), "<html>bad gateway</html>");
  // The percent sign itself must be escaped, or the segment would decode to something else; '.'
  // and '~' stay as they are.
  EXPECT_EQ(escapePathSegment("a/b?c#d%e f~g.h"), "a%2Fb%3Fc%23d%25e%20f~g.h");
}

}  // namespace
}  // namespace vantle::cli
