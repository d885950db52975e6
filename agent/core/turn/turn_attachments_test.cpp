// The one rule for the images a turn sends: only regular files of the uploads folder,
// never through a link, never blocking, never over the cap.
#include "agent/core/turn/turn_attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/core/turn/attachment_cases_test_util.h"

namespace vantle::core {
namespace {

namespace json = boost::json;
using core::testing::AttachmentCases;

// Both modes must reach the same verdict on every case; only the bytes of an accepted image may
// differ.
TEST(TurnAttachments, EachKindOfAttachment) {
  AttachmentCases cases;
  for (ImageBytes mode : {ImageBytes::kRead, ImageBytes::kCheckOnly}) {
    for (const auto& c : cases.all) {
      // Each case is sorted by itself, so the expected lists hold one entry or none.
      TurnAttachments sorted = sortAttachments(c.attachments(), cases.uploads, mode);
      if (c.accepted()) {
        ASSERT_EQ(sorted.images.size(), 1u) << c.name;
        EXPECT_EQ(sorted.images[0].path, c.path);
        EXPECT_EQ(sorted.images[0].mimeType, "image/png");
        EXPECT_EQ(sorted.images[0].bytes, mode == ImageBytes::kRead ? core::testing::kImageBytes : "");
        EXPECT_TRUE(sorted.kept.empty()) << c.name;
        EXPECT_TRUE(sorted.refused.empty()) << c.name;
      } else {
        EXPECT_TRUE(sorted.images.empty()) << c.name;
        // A refused entry must come back whole in the note, besides giving exactly one reason.
        EXPECT_EQ(sorted.kept, c.attachments()) << c.name;
        EXPECT_THAT(sorted.refused, ::testing::ElementsAre(c.refusedText())) << c.name;
      }
    }
  }
}

TEST(TurnAttachments, OtherAttachmentsGoToTheNoteUnchecked) {
  AttachmentCases cases;
  // Five entries cover three outcomes: an acceptable image, a document outside the uploads folder,
  // and three that are skipped because they are not an object, have an empty path, or have a path
  // that is a number.
  const json::array attachments{json::object{{"path", cases.uploads + "/ok.png"}},
                                json::object{{"path", "/anywhere/doc.pdf"}},
                                "not an object",
                                json::object{{"path", ""}},
                                json::object{{"path", 3}}};
  TurnAttachments sorted = sortAttachments(attachments, cases.uploads, ImageBytes::kRead);
  EXPECT_EQ(sorted.images.size(), 1u);
  // The document is kept though it lies elsewhere, since the folder rule applies only to image
  // types.
  EXPECT_EQ(sorted.kept, (json::array{json::object{{"path", "/anywhere/doc.pdf"}}}));
  EXPECT_TRUE(sorted.refused.empty());

  // A CLI without images gets every attachment as a note, and no refusal.
  TurnAttachments noImages = sortAttachments(attachments, cases.uploads, ImageBytes::kRead, false);
  EXPECT_TRUE(noImages.images.empty());
  // The two are ok.png and doc.pdf; the malformed entries are skipped here as well.
  EXPECT_EQ(noImages.kept.size(), 2u);
  EXPECT_TRUE(noImages.refused.empty());

  // Without an uploads folder nothing is read.
  TurnAttachments noFolder = sortAttachments(attachments, "", ImageBytes::kRead);
  EXPECT_TRUE(noFolder.images.empty());
  // Only ok.png is refused, because the document never reaches the folder check.
  EXPECT_EQ(noFolder.refused.size(), 1u);
}

TEST(TurnAttachments, TheCapIsInclusive) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "a.png", "12345", 0644));
  // The file holds 5 bytes, and only a size above the cap is refused, so a cap of 5 accepts it.
  EXPECT_TRUE(inlineUpload(dir / "a.png", dir.path(), ImageBytes::kRead, 5));
  // With a cap of 4 the size from fstat already refuses it, before any read.
  auto over = inlineUpload(dir / "a.png", dir.path(), ImageBytes::kRead, 4);
  ASSERT_FALSE(over);
  // The cap is not a whole number of mebibytes, so the message gives it in bytes.
  EXPECT_EQ(over.error().message(), "it is larger than 4 bytes");
}

}  // namespace
}  // namespace vantle::core
