// cli_version.h: finding a coding CLI, reading and comparing its version.
//
// Each backend finds its own CLI (its folder's *_program.h) with these helpers. A version
// is the first run of three dotted decimal numbers in the CLI's text, such as "2.1.347" in
// "2.1.347 (Claude Code)".
//
//   DetectedCli codex{.bin = findNpmCLI("codex")};
//   codex.version = detectCLIVersion(codex.bin);                   // "" on any failure
//   if (cliVersionAtLeast(claude.version, 2, 1, 269)) useNewFlag();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::core {

// DetectedCli: a backend's CLI as start-up found it.
struct DetectedCli {
  std::string bin{};      // a path or a bare name; "" when none was found
  std::string version{};  // "" when the CLI reported none
};

// cliFound: whether `bin` names a program that can be run (lookPath finds it).
bool cliFound(const std::string& bin);

// describeDetectedCli: the start-up log's words for `program`: "<bin> (version <v>)",
// "<bin> (no version reported)", or, for one cliFound refuses, "not found (install
// it on PATH or set <setting>)".
std::string describeDetectedCli(const DetectedCli& program, std::string_view setting);

// settingFromEnv: the environment variable `name` when it is not empty, else `fileValue`.
std::string settingFromEnv(const char* name, const std::string& fileValue);

// firstRegularFile: the first of `candidates` (cleaned, repeats skipped) that is a regular
// file; "" when none is.
std::string firstRegularFile(const std::vector<std::string>& candidates);

// findNpmCLI: `name` on PATH, else the first regular file among <home>/.npm-global/bin/<name>,
// <home>/.local/bin/<name> and /usr/local/bin/<name> (npm's user and system prefixes and
// the native installer's folder); "" when none.
std::string findNpmCLI(std::string_view name);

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
