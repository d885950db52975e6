// The kept copy of a backend's history reads back as it was written.
#include "agent/core/store/kept_history.h"

#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::core {
namespace {

TEST(KeptHistory, ReadsBackWhatWasWritten) {
  vantle::testing::TempDir dir;
  const std::string path = dir / "s.history.jsonl";
  // Chosen for what could break a line-based copy: line breaks and quotes in a text and in a tool
  // result, an input whose numbers must come back as spelled, and fields left at zero or empty,
  // which are not written and have to read back as such.
  const std::vector<Message> messages = {
      {.msgSeq = 1, .role = "user", .status = "complete", .ts = 1700000000000,
       .content = {{.type = "text", .text = "line <1>\nline \"2\" \u2028"}}, .cliUuid = "u1", .clientId = "c1"},
      {.msgSeq = 2, .role = "assistant", .status = "complete", .ts = 1700000001000, .tsDone = 1700000002000,
       .content = {{.type = "thinking", .text = "hm"},
                   {.type = "tool_use", .id = "t1", .name = "Bash", .input = R"({"command":"ls","n":[1,2.5]})",
                    .result = ToolResult{.content = {{.type = "text", .text = "a\nb"}}, .isError = true}},
                   {.type = "image", .blobId = "upload-x.png", .mediaType = "image/png"}},
       .model = "m", .usage = Usage{.in = 3, .out = 4, .cacheRead = 5}, .stopReason = "end_turn"},
      {.msgSeq = 3, .role = "user", .status = "complete", .ts = 5, .isCompactSummary = true, .origin = "command",
       .command = "/compact", .txnId = "t"},
  };
  ASSERT_TRUE(writeKeptHistory(path, messages));
  auto read = readKeptHistory(path);
  ASSERT_TRUE(read);
  // Compares the receipt too, which is not stored, so the messages above must leave it at 0.
  EXPECT_EQ(*read, messages);

  // Replacing the copy with no messages must read back as an empty list, distinct from the null of
  // a missing copy.
  ASSERT_TRUE(writeKeptHistory(path, {}));
  read = readKeptHistory(path);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(KeptHistory, NoCopyWhenTheFileIsMissingOrDoesNotRead) {
  vantle::testing::TempDir dir;
  EXPECT_EQ(readKeptHistory(dir / "none.history.jsonl"), nullptr);
  EXPECT_EQ(readKeptHistory(""), nullptr);
  // The first line decodes and the second breaks off inside a key, so a reader that kept the good
  // line would return one message here instead of null.
  ASSERT_TRUE(writeFileInPlace(dir / "torn.history.jsonl",
                               R"({"msgSeq":1,"role":"user","status":"complete","ts":1,"content":[]})"
                               "\n{\"msgSeq\":2,\"ro",
                               0600));
  EXPECT_EQ(readKeptHistory(dir / "torn.history.jsonl"), nullptr);
}

}  // namespace
}  // namespace vantle::core
