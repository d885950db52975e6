/*
 * Runs parseMultipartForm over hand-built bodies and over a real curl upload, checking where each
 * part ends up and what is left on disk. The hand-built cases share one three-part body and feed
 * it through a Request held in memory; the last case goes through a live HttpServer on loopback.
 * Limits are set tiny so that a few bytes are enough to cross them. Spill files live only as long
 * as the form, so the checks for removal sit outside the scope that holds it.
 */
#include "agent/platform/net/multipart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/platform/fs.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

// The parts carry 11, 5 and 100 bytes, sizes the limits in the tests are chosen around. The folder
// in "dir/a.png" is there to be stripped.
std::string body(const std::string& b) {
  return "preamble\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhello world\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"small\"; filename=\"dir/a.png\"\r\n"
         "Content-Type: image/png\r\n\r\n12345\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.JPG\"\r\n\r\n" +
         std::string(100, 'z') + "\r\n--" + b + "--\r\n";
}

Result<MultipartForm> parse(const std::string& text, const std::string& type, size_t mem, uint64_t max) {
  Request r;
  r.headers().set("Content-Type", type);
  r.setBody(text);
  return parseMultipartForm(r, mem, max);
}

TEST(Multipart, KeepsSmallPartsInMemoryAndSpillsTheRest) {
  std::string tmpPath;
  {
    // With 10 bytes allowed, the 5-byte file stays in memory; the next would make 5 + 100 = 105,
    // so it spills. The 11-byte text passes because text has its own, larger allowance.
    auto form = parse(body("XyZ"), "multipart/form-data; boundary=XyZ", 10, 1 << 20);
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ(form->value("text"), "hello world");
    const FormFile* small = form->file("small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->fileName, "a.png");
    EXPECT_EQ(small->contentType, "image/png");
    EXPECT_EQ(small->data, "12345");
    EXPECT_TRUE(small->tempPath.empty());
    const FormFile* big = form->file("file");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->fileName, "photo.JPG");
    EXPECT_EQ(big->size, 100u);
    ASSERT_FALSE(big->tempPath.empty());
    tmpPath = big->tempPath;
    auto in = big->open();
    ASSERT_TRUE(in);
    EXPECT_EQ(readAll(**in, 1000).value(), std::string(100, 'z'));
  }
  EXPECT_FALSE(std::filesystem::exists(tmpPath));  // removed with the form
}

// A part over the allowance waits in the given folder, and leaves nothing there on any way
// out: the form gone, or the body cut short after the part began to spill.
TEST(Multipart, SpillsIntoTheGivenFolderAndLeavesNothingThere) {
  vantle::testing::TempDir dir;
  const std::string whole = body("XyZ");
  // The closing delimiter and its line break take 11 bytes, so cutting 20 also drops 9 of the z's.
  // The 91 left are still enough to start a spill before the body runs out.
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {{"whole", whole, true}, {"cut short after the spill", whole.substr(0, whole.size() - 20), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Request r;
      r.headers().set("Content-Type", "multipart/form-data; boundary=XyZ");
      r.setBody(c.text);
      // When parsing fails, the form dies inside the call, and the entry added as the spill began
      // lets its destructor unlink the file.
      auto form = parseMultipartForm(r, 10, 1 << 20, dir.path());
      ASSERT_EQ(form.has_value(), c.parses);
      if (form) {
        const FormFile* big = form->file("file");
        ASSERT_NE(big, nullptr);
        EXPECT_TRUE(big->tempPath.starts_with(joinPath(dir.path(), std::string(kMultipartSpillPrefix)))) << big->tempPath;
        EXPECT_EQ(listDir(dir.path()).value_or(std::vector<std::string>{}).size(), 1u);
      }
    }
    // The "?" fallback makes a failed listing count as not empty, so it can't pass for a clean
    // folder.
    EXPECT_TRUE(listDir(dir.path()).value_or(std::vector<std::string>{"?"}).empty());
  }
}

TEST(Multipart, Errors) {
  struct Case {
    std::string body, type;
    uint64_t max;
    bool tooLarge;
  } cases[] = {
      {body("b"), "text/plain", 1 << 20, false},
      {body("b"), "multipart/form-data", 1 << 20, false},  // no boundary
      {body("b"), "multipart/form-data; boundary=b", 50, true},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end", "multipart/form-data; boundary=b",
       1 << 20, false},
  };
  for (const auto& c : cases) {
    auto form = parse(c.body, c.type, 1 << 20, c.max);
    ASSERT_FALSE(form) << c.type;
    EXPECT_EQ(form.error().is(kTooLarge), c.tooLarge) << c.type << ": " << form.error().message();
  }
}

TEST(Multipart, ParsesCurlUploads) {
  testutil::TempDir dir;
  std::ofstream(dir.file("up.bin")) << std::string(300000, 'q');
  std::mutex mu;
  std::string seen;
  // Declared after mu and seen, which the handler uses by reference, so the server is destroyed
  // before them.
  HttpServer server([&](Request& r, ResponseWriter& w) {
    auto form = parseMultipartForm(r, 1024, 1 << 20);
    std::lock_guard lock(mu);
    if (!form) {
      seen = form.error().message();
      return writePlainError(w, 413, "File too large");
    }
    const FormFile* f = form->file("file");
    seen = fmt::format("{} {} {} {}", f ? f->fileName : "-", f ? f->size : 0, f && !f->tempPath.empty(),
                       form->value("note"));
  });
  int port = server.listen("127.0.0.1:0").value();
  auto [out, st] = testutil::run(fmt::format("curl -s -F note=hi -F file=@{} http://127.0.0.1:{}/up",
                                             dir.file("up.bin"), port));
  // Without -f curl exits 0 even on a 413, so a failed parse shows up only in seen, as its error
  // message.
  ASSERT_EQ(st, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "up.bin 300000 true hi");
}

}  // namespace
}  // namespace vantle
