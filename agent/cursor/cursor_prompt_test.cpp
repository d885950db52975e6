// A Cursor prompt's blocks: which attachments go as images and which as a note in the text.
#include "agent/cursor/cursor_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/core/turn/attachment_cases_test_util.h"
#include "agent/platform/json.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using core::testing::AttachmentCases;

// shape: each block as "text: ..." or "image MIME BASE64".
std::vector<std::string> shape(const json::array& blocks) {
  std::vector<std::string> out;
  for (const json::value& b : blocks) {
    const json::object& o = b.as_object();
    if (jsonString(o, "type") == "text") {
      out.push_back("text: " + jsonString(o, "text"));
    } else {
      out.push_back(jsonString(o, "type") + " " + jsonString(o, "mimeType") + " " + jsonString(o, "data"));
    }
  }
  return out;
}

// prompt: the blocks of `text` with attachments at `paths`, sorted as a turn does.
std::vector<std::string> prompt(const AttachmentCases& cases, std::string text, std::vector<std::string> paths,
                                bool acceptsImages = true) {
  json::array images;
  for (std::string& p : paths) images.push_back(json::object{{"path", p}});
  return shape(cursorPrompt(text, core::sortAttachments(images, cases.uploads, core::ImageBytes::kRead, acceptsImages)));
}

TEST(CursorPrompt, OnlyStoredUploadsAreInlinedAndEverythingElseIsANote) {
  AttachmentCases cases;
  const std::string image = "image image/png " + std::string(core::testing::kImageBase64);
  for (const auto& c : cases.all) {
    std::vector<std::string> want = c.accepted() ? std::vector<std::string>{"text: look", image}
                                                 : std::vector<std::string>{"text: " + AttachmentCases::note(c.path, "look")};
    EXPECT_EQ(prompt(cases, "look", {c.path}), want) << c.name;
  }
  const std::string ok = cases.uploads + "/ok.png";
  EXPECT_EQ(prompt(cases, "", {ok}), std::vector<std::string>{image});
  EXPECT_EQ(prompt(cases, "look", {cases.uploads + "/notes.txt"}),
            std::vector<std::string>{"text: " + AttachmentCases::note(cases.uploads + "/notes.txt", "look")});
  EXPECT_EQ(prompt(cases, "look", {ok}, false), std::vector<std::string>{"text: " + AttachmentCases::note(ok, "look")});
  EXPECT_EQ(prompt(cases, "", {}), std::vector<std::string>{"text: "});
}

}  // namespace
}  // namespace vantle::cursor
