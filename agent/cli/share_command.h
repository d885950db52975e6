// share_command.h: `vantle share`: its options, the link lifetime, and its five jobs
// (usage, recipes, list, revoke, share one file).
//
// Results go to standard output (the install link, or JSON with --json); progress,
// warnings and errors to standard error. Errors exit with status 1, option and usage
// errors with status 2. A link lives at most 24 hours and at least one second.
//
//   return runShare({"app.apk", "--ttl", "12h"});
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/platform/error.h"

namespace vantle::cli {

// runShare: the arguments after the word `share`; returns 0 or ends the process.
int runShare(const std::vector<std::string>& args);

// SplitArgs: the option arguments (with the values of --ttl, --name and --revoke) and the
// file arguments.
struct SplitArgs {
  std::vector<std::string> options{}, files{};
};
SplitArgs splitShareArgs(const std::vector<std::string>& args);

// parseShareTTL: "1d" (whole days above 0) or a duration such as 30m, 1.5h or 2h45m.
// Errors: "--ttl \"x\": want a number of days like 1d", "--ttl \"x\": want 30m, 12h or 1d",
// and "--ttl \"x\": a link must live at least 1s" for a duration under one second.
Result<std::chrono::nanoseconds> parseShareTTL(const std::string& text);

// parseDurationText: reads what durationText writes, and more: one or more decimal numbers
// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), with an optional sign; "0"
// alone is zero.
Result<std::chrono::nanoseconds> parseDurationText(std::string_view text);

// printShareRecipes: how to produce an installable build; "ios" or "android" narrows it.
void printShareRecipes(const std::string& platform);

}  // namespace vantle::cli
