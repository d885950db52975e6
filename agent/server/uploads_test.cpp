/*
 * Checks how stored uploads are served over HTTP and how a file extension is read from a path. The
 * first test fills a temporary folder with real files, sends one request per table row through
 * handleUploads, and compares status, headers and body. The second calls the extension helpers
 * directly, without a request or a disk.
 */
#include "agent/server/uploads.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

// Files that exist but must not be served are created on purpose, so their 404 comes from the
// shape of the name and not from a missing file.
TEST(Uploads, ServesPlainNamesOnlyImagesInline) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(writeAtomicFile(dir / "a.png", "PNG", 0644));
  // The upper-case extension belongs to no inline image, so this file must come back as an
  // attachment.
  ASSERT_TRUE(writeAtomicFile(dir / "b.PDF", "%PDF", 0644));
  ASSERT_TRUE(writeAtomicFile(dir / "plain", "x", 0644));
  ASSERT_TRUE(mkdirAll(dir / "sub", 0755));
  ASSERT_TRUE(writeAtomicFile(dir / "sub/x", "x", 0644));
  // A name that starts with two dots is an ordinary file on disk, yet the table expects 404 for
  // it.
  ASSERT_TRUE(writeAtomicFile(dir / "..x", "x", 0644));
  struct Case {
    std::string_view path;
    int status;
    // The empty text stands for a reply without this header, which is what an inline image and a
    // 404 both give.
    std::string_view disposition;
  } cases[] = {
      {"/uploads/a.png", 200, ""},
      {"/uploads/b.PDF", 200, "attachment"},
      {"/uploads/plain", 200, "attachment"},
      {"/uploads/sub/x", 404, ""},
      {"/uploads/..x", 404, ""},
      {"/uploads/..\\x", 404, ""},
      {"/uploads/sub", 404, ""},  // a folder
      {"/uploads/missing.png", 404, ""},
      {"/uploads/", 404, ""},
  };
  for (const Case& c : cases) {
    Request r;
    ASSERT_TRUE(r.setTarget(c.path));
    ResponseRecorder w;
    handleUploads(dir.path(), r, w);
    EXPECT_EQ(w.code, c.status) << c.path;
    EXPECT_EQ(w.headers.get("Content-Disposition"), c.disposition) << c.path;
    if (c.status == 200) {
      // The header stops a browser from guessing another type from the bytes, so it is required on
      // images and downloads alike.
      EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << c.path;
    } else {
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
    }
  }
}

TEST(Uploads, ExtensionIsTheLastDotOfTheLastElement) {
  // Two rules meet here: the last dot wins over the earlier one, and the result is lower-cased, so
  // "a.B.JPEG" gives "jpeg".
  EXPECT_EQ(uploadExt("/d/a.B.JPEG"), "jpeg");
  EXPECT_EQ(uploadExt("/d.x/name"), "");
  // A backslash ends a path element as a slash does; otherwise the dot in the folder "d.x" would
  // give "x\name".
  EXPECT_EQ(uploadExt("c:\\d.x\\name"), "");
  EXPECT_TRUE(isInlineImageExt("webp"));
  EXPECT_FALSE(isInlineImageExt("svg"));  // scripts can hide in SVG: served as a download
}

}  // namespace
}  // namespace vantle::server
