#include "agent/core/config/host_hint.h"

namespace vantle::core {

namespace {

// Sharing a build goes through the gateway, so this part is offered only with one.
constexpr std::string_view kShareHint =
    "You are running inside Vantle: the user reads your replies on a phone. When they want "
    "an app build (.ipa or .apk) on that phone, run `$VANTLE_BIN share <file>` (VANTLE_BIN is "
    "set in your environment) and reply with the printed link as a markdown link plus its "
    "one-line description. `$VANTLE_BIN share --recipes` explains how to produce an "
    "installable build.";

// The card reference is U+E200 "visualize" U+E202 <json> U+E201; the web app recognises a
// line holding only that and opens the file through the signed file view.
constexpr std::string_view kVisualizationHint =
    "Vantle supports interactive HTML visualization cards. When creating an interactive "
    "visualization, save a self-contained .html file inside the session's project/worktree "
    "(for example output/visualization-lab/chart.html), then put this reference on its own "
    "line in your reply: "
    "\uE200visualize\uE202{\"path\":\"/absolute/project/path/chart.html\",\"title\":\"Chart "
    "title\"}\uE201"
    ". Use the actual absolute file path; files outside the project, including /tmp, cannot "
    "be opened on the phone. The card opens in the app's file viewer with JavaScript enabled.";

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

std::string hostSystemHintFor(std::string_view gatewayURL) {
  if (isBlank(gatewayURL)) return std::string(kVisualizationHint);
  std::string out(kShareHint);
  out += "\n\n";
  out += kVisualizationHint;
  return out;
}

}  // namespace vantle::core
