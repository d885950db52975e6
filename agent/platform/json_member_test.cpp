/*
 * Checks the scanner on texts held in memory and readTopLevelMember on real files. The scan helper
 * turns each outcome into a string, so one table can hold values, absence and errors alike.
 */
#include "agent/platform/json_member.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using testing::TempDir;

// scan: the member of `text` as found when fed in pieces of `piece` bytes; "<none>" when
// absent, "<error>" on an error.
std::string scan(std::string_view text, size_t piece, size_t maxValue = 1 << 20) {
  TopLevelMemberScanner scanner("mcpServers", maxValue);
  // Empty text never enters the loop, so finish alone has to report the error.
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!scanner.feed(text.substr(at, piece))) return "<error>";
  }
  auto found = scanner.finish();
  if (!found) return "<error>";
  // The first star opens the Result, the second the optional inside it.
  return *found ? **found : "<none>";
}

TEST(TopLevelMemberScanner, FindsTheMemberWhateverThePieces) {
  struct Case {
    std::string_view name, text, want;
  } cases[] = {
      {"object value", R"({"a":1,"mcpServers":{"x":{"command":"y"}},"b":[1,2]})", R"({"x":{"command":"y"}})"},
      {"first member, spaced", "{ \"mcpServers\" :\n {\"x\": [1, {\"y\": \"}\"}]} \n}", R"({"x": [1, {"y": "}"}]})"},
      {"absent", R"({"a":{"mcpServers":{"deep":1}},"b":"mcpServers"})", "<none>"},
      {"the last one wins, as in JSON.parse", R"({"mcpServers":{"a":1},"mcpServers":{"b":2}})", R"({"b":2})"},
      {"a longer or shorter key is another key", R"({"mcpServersX":1,"mcpServer":2})", "<none>"},
      {"quotes and backslashes in strings", R"({"p":"a\"},{\\","mcpServers":{"k\"":"v\\"},"q":"\\"})", R"({"k\"":"v\\"})"},
      {"an escaped key is compared as written", R"({"mcp\u0053ervers":{"a":1}})", "<none>"},
      {"a scalar value", R"({"mcpServers":null})", "null"},
      {"empty object", "{}", "<none>"},
      {"truncated", R"({"mcpServers":{"a":1})", "<error>"},
      {"truncated in a string", R"({"x":"abc)", "<error>"},
      {"an array is no object", R"([{"mcpServers":{}}])", "<error>"},
      {"no colon", R"({"mcpServers" {}})", "<error>"},
      {"empty input", "", "<error>"},
  };
  for (const Case& c : cases) {
    // One-byte pieces split every key, escape and bracket from its neighbour; the largest size
    // feeds each text whole and exercises the skipping of runs.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{1} << 20}) {
      EXPECT_EQ(scan(c.text, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(TopLevelMemberScanner, BoundsTheValueNotWhatIsPassedOver) {
  std::string big = std::string(R"({"projects":")") + std::string(100'000, 'x') +
                    R"(","mcpServers":{"a":1}})";
  // The 100,000 bytes passed over do not count towards the limit of 16; the wanted value has only
  // 7.
  EXPECT_EQ(scan(big, 4096, 16), R"({"a":1})");
  // This value is 24 bytes long, so capturing fails at the 17th.
  EXPECT_EQ(scan(R"({"mcpServers":{"a":"0123456789abcdef"}})", 4096, 16), "<error>");
}

TEST(ReadTopLevelMember, ReadsFilesUnderTheirBounds) {
  TempDir dir;
  const std::string path = dir / "config.json";
  std::string text = R"({"history":[)";
  // Each entry is 52 bytes, about 2.6 million in all, which is more than one read buffer holds.
  // The escaped quotes and the braces inside strings would upset a scanner that miscounted either.
  for (int i = 0; i < 50'000; ++i) text += R"({"display":"a prompt with \"quotes\" and {braces}"},)";
  // The 0 takes the place after the last comma, keeping the array valid JSON.
  text += R"(0],"mcpServers":{"srv":{"command":"run"}}})";
  ASSERT_TRUE(writeAtomicFile(path, text, 0644));

  auto found = readTopLevelMember(path, "mcpServers");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->value_or("<none>"), R"({"srv":{"command":"run"}})");

  // One byte under the file's size, so the size check refuses it before reading.
  auto tooBig = readTopLevelMember(path, "mcpServers", {.maxFileBytes = text.size() - 1});
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().is(kTooLarge));

  auto missing = readTopLevelMember(dir / "none.json", "mcpServers");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

}  // namespace
}  // namespace vantle
