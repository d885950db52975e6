// host_hint.h: the instruction text appended to every Claude and Codex turn's system prompt.
//
// It tells the CLI that its replies are read on a phone, how to share an app build (only
// when a gateway is configured) and how to show an HTML file as an interactive card.
//
//   args.push_back("--append-system-prompt");
//   args.push_back(hostSystemHintFor(config.gatewayURL));
#pragma once

#include <string>
#include <string_view>

namespace vantle::core {

// hostSystemHintFor: the build-sharing hint, a blank line and the visualization-card hint
// when `gatewayURL` holds anything but white space; the visualization-card hint alone
// otherwise. Never empty.
std::string hostSystemHintFor(std::string_view gatewayURL);

}  // namespace vantle::core
