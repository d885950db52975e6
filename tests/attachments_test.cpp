// End-to-end: the images a send names reach the real Claude CLI only when they are regular
// files of the uploads folder within the size cap; anything else is refused at once with a
// clear error, and the turn runs and ends as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agent/platform/encoding.h"
#include "agent/platform/json.h"
#include "e2e_support.h"
#include "running_server.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

// kPixel: a 1x1 PNG.
const std::string kPixel = base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                               .value_or("");

// lastUserContent: the content of the last user message the CLI sent the model.
std::string lastUserContent(const testing::FakeModelServer& model) {
  auto sent = model.messageRequests();
  if (sent.empty()) return "";
  const json::array& messages = sent.back()["messages"].as_array();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].at("role") == "user") return jsonEncode(messages[i].at("content"));
  }
  return "";
}

TEST(Attachments, OnlyUploadedImagesWithinTheCapReachTheCli) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  Running s(sandbox, claudeServerEnv(sandbox, model));
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(mkdirAll(s.projects + "/app", 0755));
  const std::string uploads = sandbox.dataDir() + "/.uploads";
  ASSERT_TRUE(writeFileInPlace(uploads + "/ok.png", kPixel, 0644));
  ASSERT_TRUE(writeFileInPlace(sandbox.dir / "secret.png", kPixel, 0644));
  ASSERT_TRUE(writeFileInPlace(uploads + "/big.png", "", 0644));
  ASSERT_EQ(::truncate((uploads + "/big.png").c_str(), (int64_t{20} << 20) + 1), 0);
  ASSERT_EQ(::mkfifo((uploads + "/fifo.png").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((sandbox.dir / "secret.png").c_str(), (uploads + "/link.png").c_str()), 0);
  const std::string id = s.session("app");
  ASSERT_FALSE(id.empty());
  Events events(s.port, s.token);
  ASSERT_TRUE(events.next("hello"));

  struct Case {
    std::string path;
    std::string refusal;  // "" when the image is sent
  } cases[] = {
      {uploads + "/big.png", "it is larger than 20 MiB"},
      {uploads + "/fifo.png", "it is not a regular file"},
      {uploads + "/link.png", "it is a link"},
      {sandbox.dir / "secret.png", "it is not a file uploaded to the agent"},
      {uploads + "/ok.png", ""},  // last: the history of later turns would hold it
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string send = R"({"txnId": "t)" + std::to_string(++n) + R"(", "text": "look", "images": [{"path": ")" +
                             c.path + R"("}]})";
    ASSERT_EQ(s.post("/v2/sessions/" + id + "/send", send).status, 200) << c.path;
    if (!c.refusal.empty()) {
      auto error = events.next("stream", "was not sent");
      ASSERT_TRUE(error) << c.path << s.server.err();
      EXPECT_THAT(*error, HasSubstr("Image " + c.path + " was not sent: " + c.refusal)) << c.path;
    }
    // The turn runs and ends whatever was attached.
    auto done = events.next("turn_done", id);
    ASSERT_TRUE(done) << c.path << s.server.err();
    EXPECT_THAT(*done, HasSubstr(R"("outcome":"ok")")) << c.path;
    const std::string content = lastUserContent(model);
    if (c.refusal.empty()) {
      EXPECT_THAT(content, HasSubstr(R"("media_type":"image/png")")) << c.path;
    } else {
      EXPECT_THAT(content, Not(HasSubstr(R"("type":"image")"))) << c.path;
      // The CLI is told of the file by its path, to read with its own tools if at all.
      EXPECT_THAT(content, HasSubstr("Use your Read tool to view them:\\n" + c.path)) << c.path;
    }
  }
}

}  // namespace
}  // namespace vantle
