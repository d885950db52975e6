// cli_version.h: reading and comparing the version of a coding CLI.
//
// A version is the first run of three dotted decimal numbers in the CLI's text, such as
// "2.1.347" in "2.1.347 (Claude Code)".
//
//   config.codexVersion = detectCLIVersion(config.codexBin);       // "" on any failure
//   if (cliVersionAtLeast(config.claudeVersion, 2, 1, 269)) useNewFlag();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantle::core {

// kCLIVersionLimit: how long `<cli> --version` may run.
inline constexpr std::chrono::milliseconds kCLIVersionLimit{5000};

// firstVersion: the first match of (\d+)\.(\d+)\.(\d+) in `text`; "" when there is none.
std::string firstVersion(std::string_view text);

// detectCLIVersion: runs `program --version` (a bare name is looked up on PATH) and gives
// the first version in its standard output. Empty when the program cannot start, exits
// non-zero, prints no version, or is still running at `limit`; at the limit its whole
// process group is killed and reading stops, even when a grandchild holds the output open.
std::string detectCLIVersion(const std::string& program,
                             std::chrono::milliseconds limit = kCLIVersionLimit);

// cliVersionAtLeast: whether the first version in `text` is at least major.minor.patch,
// comparing the numbers in order (2.10.0 is newer than 2.9.9). False for text without a
// version.
bool cliVersionAtLeast(std::string_view text, uint64_t major, uint64_t minor, uint64_t patch);

}  // namespace vantle::core
