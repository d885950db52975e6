/*
 * Calls the blob handler directly with a recorded reply, without a running server, over a
 * temporary folder that holds one stored upload and a transcript. The fixture's lookup opens the
 * transcript at each request, so a test first writes the file, or points the fixture at another
 * path, and then asks for blobs. The endpoint tests check status and body together with the cache
 * header, since errors must stay uncached. The media type helpers are tested by themselves.
 */
#include "agent/server/blobs.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/claude/transcript.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"
#include "agent/server/message_api_test_util.h"

namespace vantle::server {
namespace {

using ::vantle::testing::TempDir;

// Gives one transcript record ending in a newline, so several can be joined into a file. The
// arguments are pasted in without JSON escaping, so they must hold no quotes or backslashes;
// base64 text never does.
std::string imageLine(const std::string& mediaType, const std::string& b64) {
  return R"({"type":"user","uuid":"i","message":{"content":[{"type":"image","source":{"type":"base64","media_type":")" +
         mediaType + R"(","data":")" + b64 + "\"}}]}}\n";
}

// `dir` comes first because the paths below are built from it. The lookup captures `this`, so a
// fixture must not be copied or moved.
struct BlobFixture {
  TempDir dir;
  std::string uploads = dir / ".uploads";
  std::string transcript = dir / "t.jsonl";
  // The images of "s1" are those of `transcript`, as the Claude backend reads them.
  BlobSources sources{.uploadsDir = uploads,
                      .blobFor = [this](std::string_view id, std::string_view blob) -> Result<core::HistoryBlob> {
                        if (id != "s1") return core::HistoryBlob{};
                        // Reads the member at call time, which lets a test change `transcript`
                        // after construction.
                        auto found = claude::ExtractCLIBlob(transcript, blob);
                        if (!found) return fail(found.error());
                        return core::HistoryBlob{.mediaType = found->mediaType, .data = found->data};
                      }};
  BlobFixture() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(mkdirAll(uploads, 0755));
    EXPECT_TRUE(writeFileInPlace(joinPath(uploads, "a.png"), "PNGDATA", 0644));
  }
  ResponseRecorder get(std::string_view id, std::string_view blob) {
    ResponseRecorder w;
    // The handler takes both IDs as arguments, so "upload-x/a.png" reaches it whole instead of
    // being split by a router.
    auto r = testing::getRequest("/v2/sessions/" + std::string(id) + "/blobs/" + std::string(blob));
    handleV2Blob(sources, *r, w, id, blob);
    return w;
  }
};

TEST(BlobEndpoint, UploadsAreServedByPlainNameAndOnlySuccessIsCached) {
  BlobFixture f;
  struct Case {
    const char* name;
    std::string id, blob;
    int status;
    bool cached;
  } cases[] = {
      {"stored upload, any session", "whatever", "upload-a.png", 200, true},
      {"missing upload", "s1", "upload-b.png", 404, false},
      {"upload- alone", "s1", "upload-", 404, false},
      {"dotted name", "s1", "upload-..a.png", 404, false},
      {"slash in the name", "s1", "upload-x/a.png", 404, false},
      {"empty id", "s1", "", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.get(c.id, c.blob);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.get("Cache-Control"), c.cached ? kImmutableCache : "") << w.body;
    // The expected texts end in a newline that the handler's own strings lack; the plain error
    // writer adds it.
    const char* body = c.status == 200 ? "PNGDATA" : c.status == 404 ? "404 page not found\n"
                                                                    : "missing blob id\n";
    EXPECT_EQ(w.body, body);
  }
}

TEST(BlobEndpoint, TranscriptImagesWithTheirTypeAndDisposition) {
  BlobFixture f;
  // The encoded text is kept because it is both what the transcript stores and what blobIdOf
  // takes.
  const std::string png = base64Encode("png bytes"), svg = base64Encode("<svg/>"),
                    bare = base64Encode("no type");
  // All three images share one file, so each lookup has to pick its own record, not just the
  // first.
  ASSERT_TRUE(writeFileInPlace(f.transcript,
                               imageLine("image/png; charset=binary", png) +
                                   imageLine("image/svg+xml", svg) + imageLine("", bare),
                               0644));
  struct Case {
    const char* name;
    std::string blob;
    std::string type, disposition, body;
  } cases[] = {
      {"png with a parameter is inline", claude::blobIdOf(png), "image/png; charset=binary", "",
       "png bytes"},
      {"svg is an attachment", claude::blobIdOf(svg), "image/svg+xml", "attachment", "<svg/>"},
      {"no type", claude::blobIdOf(bare), "application/octet-stream", "attachment", "no type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.get("s1", c.blob);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.get("Content-Disposition"), c.disposition);
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Cache-Control"), kImmutableCache);
    // Counts decoded bytes: "png bytes" is 9, though its base64 text is 12 characters.
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.body.size()));
  }
  // Two ways to miss: an ID that matches no image in a known session, and a real image's ID asked
  // of a session the lookup does not know.
  for (auto [id, blob] : {std::pair{"s1", std::string(64, 'a')}, std::pair{"s2", claude::blobIdOf(png)}}) {
    auto w = f.get(id, blob);
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.headers.get("Cache-Control"), "");
  }
  // A directory in the file's place makes the read itself fail, whichever user runs the test, so
  // the result is an error and not an empty blob.
  ASSERT_TRUE(mkdirAll(f.dir / "unreadable.jsonl", 0755));
  f.transcript = f.dir / "unreadable.jsonl";
  auto w = f.get("s1", claude::blobIdOf(png));
  EXPECT_EQ(w.code, 500);
  EXPECT_TRUE(testing::replyError(w).starts_with("blob read: "));
}

TEST(BlobBaseType, TrimsParametersAndCase) {
  // The space before the ";" is left at the end once the parameters are cut, so this also covers
  // trimming after the cut.
  EXPECT_EQ(blobBaseType(" Image/PNG ; q=1"), "image/png");
  EXPECT_EQ(blobBaseType("image/x-icon"), "image/x-icon");
  EXPECT_TRUE(inlineBlobMIMEs("image/vnd.microsoft.icon"));
  EXPECT_FALSE(inlineBlobMIMEs("image/svg+xml"));
  EXPECT_FALSE(inlineBlobMIMEs("text/html"));
}

}  // namespace
}  // namespace vantle::server
