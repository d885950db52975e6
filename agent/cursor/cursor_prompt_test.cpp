// A Cursor prompt's blocks: which attachments go as images and which as a note in the text.
#include "agent/cursor/cursor_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "agent/core/session/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using vantle::testing::TempDir;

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

core::queuedTurn turnWith(std::string prompt, std::vector<std::string> paths) {
  core::queuedTurn t;
  t.prompt = std::move(prompt);
  for (std::string& p : paths) t.images.push_back(json::object{{"path", p}});
  return t;
}

TEST(CursorPrompt, OnlyStoredUploadsAreInlinedAndEverythingElseIsANote) {
  TempDir dir;
  const std::string uploads = dir / "data/.uploads";
  ASSERT_TRUE(mkdirAll(uploads, 0755));
  ASSERT_TRUE(mkdirAll(dir / "project", 0755));
  ASSERT_TRUE(writeFileInPlace(uploads + "/a.png", "PNG!", 0644));
  // An image outside the uploads folder is never read by the server, however it is named.
  ASSERT_TRUE(writeFileInPlace(dir / "project/secret.png", "SECRET", 0644));
  ASSERT_EQ(::symlink((dir / "project/secret.png").c_str(), (uploads + "/link.png").c_str()), 0);
  const std::string note = "The user attached 1 file(s). Use your Read tool to view them:\n";

  struct Case {
    std::string name;
    bool acceptsImages;
    core::queuedTurn turn;
    std::vector<std::string> want;
  } cases[] = {
      {"an upload", true, turnWith("look", {uploads + "/a.png"}), {"text: look", "image image/png UE5HIQ=="}},
      {"only an image, no text", true, turnWith("", {uploads + "/a.png"}), {"image image/png UE5HIQ=="}},
      {"outside the uploads", true, turnWith("look", {dir / "project/secret.png"}),
       {"text: " + note + dir / "project/secret.png" + "\n\nlook"}},
      {"climbing out of the uploads", true, turnWith("look", {uploads + "/../../project/secret.png"}),
       {"text: " + note + uploads + "/../../project/secret.png\n\nlook"}},
      {"a link in the uploads", true, turnWith("look", {uploads + "/link.png"}),
       {"text: " + note + uploads + "/link.png\n\nlook"}},
      {"a missing upload", true, turnWith("look", {uploads + "/gone.png"}),
       {"text: " + note + uploads + "/gone.png\n\nlook"}},
      {"not an image", true, turnWith("look", {uploads + "/notes.txt"}),
       {"text: " + note + uploads + "/notes.txt\n\nlook"}},
      {"an agent without images", false, turnWith("look", {uploads + "/a.png"}),
       {"text: " + note + uploads + "/a.png\n\nlook"}},
      {"no attachments", true, turnWith("", {}), {"text: "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape(cursorPrompt(c.acceptsImages, c.turn, uploads)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantle::cursor
