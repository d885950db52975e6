/*
 * Locates a command line program, asks it for its version and compares that version with a
 * minimum. Searching falls back from PATH to a few fixed folders. Detection runs the program and
 * extracts the version from its output, while the comparison takes any text and parses it again.
 * Both use one shared pattern, so they agree on what a version is. Failures show up as empty
 * strings or false, not as errors.
 */
#include "agent/core/config/cli_version.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

namespace vantle::core {

namespace {

const RE2& versionPattern() {
  // Compiled once, on first use. The three groups are what cliVersionAtLeast compares, so their
  // number and order matter.
  static const RE2 pattern(R"((\d+)\.(\d+)\.(\d+))");
  return pattern;
}

// toNumber: a run of digits as a number; a run too long for 64 bits saturates, which still
// orders correctly against any minimum a caller can pass.
uint64_t toNumber(std::string_view digits) {
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return n;
}

}  // namespace

bool cliFound(const std::string& bin) { return !bin.empty() && !lookPath(bin).empty(); }

std::string describeDetectedCli(const DetectedCli& program, std::string_view setting) {
  if (!cliFound(program.bin)) {
    return fmt::format("not found (install it on PATH or set {})", setting);
  }
  if (program.version.empty()) return program.bin + " (no version reported)";
  return program.bin + " (version " + program.version + ")";
}

std::string settingFromEnv(const char* name, const std::string& fileValue) {
  if (std::string v = getEnv(name); !v.empty()) return v;
  return fileValue;
}

std::string firstRegularFile(const std::vector<std::string>& candidates) {
  std::vector<std::string> seen;
  for (const std::string& c : candidates) {
    std::string path = cleanPath(c);
    bool repeat = false;
    // Compares cleaned paths, so two spellings that clean to the same path are checked on disk
    // once.
    for (const std::string& s : seen) repeat = repeat || s == path;
    if (repeat) continue;
    seen.push_back(path);
    if (isRegularFile(path)) return path;
  }
  return "";
}

std::string findNpmCLI(std::string_view name) {
  if (std::string found = lookPath(name); !found.empty()) return found;
  std::vector<std::string> candidates;
  std::string home = homeDir();
  // Without a home directory only /usr/local/bin is tried.
  if (!home.empty()) {
    candidates.push_back(joinPath(joinPath(home, ".npm-global/bin"), name));
    candidates.push_back(joinPath(joinPath(home, ".local/bin"), name));
  }
  candidates.push_back(joinPath("/usr/local/bin", name));
  return firstRegularFile(candidates);
}

std::string firstVersion(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // Asking for one submatch yields just the whole match, a view into text that is copied out
  // below.
  if (!versionPattern().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return "";
  return std::string(match.data(), match.size());
}

std::string detectCLIVersion(const std::string& program, std::chrono::milliseconds limit) {
  if (program.empty()) return "";
  SpawnOptions opt;
  opt.argv = {program, "--version"};
  auto run = runWithTimeout(opt, limit);
  // A version printed before a timeout or a non-zero exit is discarded, so output counts only from
  // a run that ended well.
  if (!run || run->timedOut || run->exitCode != 0) return "";
  return firstVersion(run->out);
}

bool cliVersionAtLeast(std::string_view text, uint64_t major, uint64_t minor, uint64_t patch) {
  re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 4> groups;
  // Four slots: the whole match, then major, minor and patch.
  if (!versionPattern().Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(), 4)) {
    return false;
  }
  const std::array<uint64_t, 3> want{major, minor, patch};
  for (size_t i = 0; i < want.size(); ++i) {
    uint64_t have = toNumber(std::string_view(groups[i + 1].data(), groups[i + 1].size()));
    // The first difference decides. For 2.1.269 against 2.0.300 the majors are equal and 1 > 0
    // gives true, so the patch numbers are never compared.
    if (have != want[i]) return have > want[i];
  }
  return true;
}

}  // namespace vantle::core
