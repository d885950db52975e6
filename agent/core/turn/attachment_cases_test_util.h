// attachment_cases_test_util.h: (tests) an uploads folder with one attachment of each kind
// the attachment rule tells apart, for the tables of the rule and of every backend's
// content builder. Header-only.
//
//   core::testing::AttachmentCases cases;
//   for (const auto& c : cases.all) {
//     auto sorted = core::sortAttachments(c.attachments(), cases.uploads, core::ImageBytes::kRead);
//     ... c.accepted ? an image with kImageBytes : a note naming c.path
//   }
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/turn/turn_attachments.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

// kImageBytes: the content of the one valid upload; its base64 is kImageBase64.
inline constexpr std::string_view kImageBytes = "PNG!";
inline constexpr std::string_view kImageBase64 = "UE5HIQ==";

struct AttachmentCase {
  std::string name;
  std::string path;
  std::string refusal;  // the reason the rule gives; "" when it accepts the image

  bool accepted() const { return refusal.empty(); }
  boost::json::array attachments() const { return {boost::json::object{{"path", path}}}; }
  // refusedText: what the user is shown for it.
  std::string refusedText() const { return "Image " + path + " was not sent: " + refusal; }
};

struct AttachmentCases {
  vantle::testing::TempDir dir;
  std::string uploads = dir / "data/.uploads";
  std::vector<AttachmentCase> all;

  AttachmentCases() {
    EXPECT_TRUE(mkdirAll(uploads, 0755));
    EXPECT_TRUE(mkdirAll(dir / "project", 0755));
    EXPECT_TRUE(writeFileInPlace(uploads + "/ok.png", std::string(kImageBytes), 0644));
    EXPECT_TRUE(writeFileInPlace(dir / "project/secret.png", "SECRET", 0644));
    // One byte over the cap, sparse: no disk is spent on it.
    EXPECT_TRUE(writeFileInPlace(uploads + "/big.png", "", 0644));
    EXPECT_EQ(::truncate((uploads + "/big.png").c_str(), kMaxInlineImageBytes + 1), 0);
    EXPECT_EQ(::mkfifo((uploads + "/fifo.png").c_str(), 0644), 0);
    EXPECT_EQ(::symlink((dir / "project/secret.png").c_str(), (uploads + "/link.png").c_str()), 0);
    EXPECT_TRUE(mkdirAll(uploads + "/folder.png", 0755));
    all = {
        {"a valid upload", uploads + "/ok.png", ""},
        {"a file over the cap", uploads + "/big.png", "it is larger than 20 MiB"},
        {"a FIFO", uploads + "/fifo.png", "it is not a regular file"},
        {"a link in the uploads", uploads + "/link.png", "it is a link"},
        {"a folder", uploads + "/folder.png", "it is not a regular file"},
        {"outside the uploads", dir / "project/secret.png", "it is not a file uploaded to the agent"},
        {"climbing out of the uploads", uploads + "/../../project/secret.png",
         "it is not a file uploaded to the agent"},
        {"a missing upload", uploads + "/gone.png", "it cannot be opened: No such file or directory"},
    };
  }

  // note: the attachment note of `path` before `prompt`.
  static std::string note(const std::string& path, const std::string& prompt) {
    return "The user attached 1 file(s). Use your Read tool to view them:\n" + path + "\n\n" + prompt;
  }
};

}  // namespace vantle::core::testing
