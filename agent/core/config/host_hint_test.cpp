/*
 * Spells out both hint texts a second time and compares them whole with what hostSystemHintFor
 * returns for blank and filled gateway addresses. Because the texts are copies, any change of
 * wording in the hints has to be made here as well.
 */
#include "agent/core/config/host_hint.h"

#include <gtest/gtest.h>

namespace vantle::core {
namespace {

// The private-use characters of the card reference, spelled as their UTF-8 bytes.
constexpr const char* kCardOpen = "\xEE\x88\x80";   // U+E200
// U+E202 splits into the bits 1110, 001000 and 000010, which UTF-8 stores as EE 88 82; the three
// marks differ only in the last byte.
constexpr const char* kCardSep = "\xEE\x88\x82";    // U+E202
constexpr const char* kCardClose = "\xEE\x88\x81";  // U+E201

std::string visualizationText() {
  return std::string(
             "Vantle supports interactive HTML visualization cards. When creating an interactive "
             "visualization, save a self-contained .html file inside the session's "
             "project/worktree (for example output/visualization-lab/chart.html), then put this "
             "reference on its own line in your reply: ") +
         kCardOpen + "visualize" + kCardSep +
         R"({"path":"/absolute/project/path/chart.html","title":"Chart title"})" + kCardClose +
         ". Use the actual absolute file path; files outside the project, including /tmp, "
         "cannot be opened on the phone. The card opens in the app's file viewer with "
         "JavaScript enabled.";
}

const std::string kShareText =
    "You are running inside Vantle: the user reads your replies on a phone. When they want an "
    "app build (.ipa or .apk) on that phone, run `$VANTLE_BIN share <file>` (VANTLE_BIN is set "
    "in your environment) and reply with the printed link as a markdown link plus its one-line "
    "description. `$VANTLE_BIN share --recipes` explains how to produce an installable build.";

TEST(HostSystemHintFor, Table) {
  struct Case {
    const char* gateway;
    bool withShareHint;
  };
  // White space alone counts as no gateway, while an address with spaces around it still counts as
  // one.
  const Case cases[] = {
      {"", false},
      {" \t\n ", false},
      {"wss://gateway.example/tunnel", true},
      {"  wss://gateway.example  ", true},
  };
  for (const Case& c : cases) {
    std::string want =
        c.withShareHint ? kShareText + "\n\n" + visualizationText() : visualizationText();
    EXPECT_EQ(hostSystemHintFor(c.gateway), want) << "gateway \"" << c.gateway << "\"";
  }
}

}  // namespace
}  // namespace vantle::core
