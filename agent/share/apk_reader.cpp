// The Android half of build inspection: the packaging tool's badging output.
#include <zip.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/platform/run_capped.h"
#include "agent/platform/time_util.h"
#include "agent/share/build_reader.h"

namespace vantle::share {

namespace {

// hasManifest: whether `path` is a ZIP archive, and whether AndroidManifest.xml is at its root.
std::optional<bool> hasManifest(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  // An empty result means that the file could not be opened as a ZIP, which inspectAPK words
  // differently from an archive that lacks the manifest.
  if (!za) return std::nullopt;
  // No flag asks to ignore folders, so the whole entry name has to match and a manifest inside a
  // subfolder does not count.
  const bool found = zip_name_locate(za, "AndroidManifest.xml", ZIP_FL_ENC_RAW) >= 0;
  zip_discard(za);
  return found;
}

}  // namespace

// A leading dash would make the tool read the path as an option, so -x.apk becomes ./-x.apk.
std::string toolArgument(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

void applyAaptBadging(std::string_view badging, BuildMeta& meta) {
  static const RE2 package("(?m)^package: name='([^']*)' versionCode='([^']*)' versionName='([^']*)'");
  // Accepts application-label, application-label-en and forms such as application-label-en-GB, and
  // the first such line in the output wins. Labels in other languages do not match.
  static const RE2 label("(?m)^application-label(?:-en(?:-[A-Z]+)?)?:'([^']*)'");
  static const RE2 sdk("(?m)^sdkVersion:'([^']*)'");
  const re2::StringPiece text(badging.data(), badging.size());
  std::string name, code, version;
  if (RE2::PartialMatch(text, package, &name, &code, &version)) {
    meta.packageName = name;
    meta.versionCode = code;
    meta.versionName = version;
  }
  // A name already in meta is kept; the label only fills an empty one.
  if (std::string found; RE2::PartialMatch(text, label, &found) && meta.name.empty()) meta.name = found;
  if (std::string found; RE2::PartialMatch(text, sdk, &found)) meta.minOS = found;
}

std::string findAapt() {
  for (const char* tool : {"aapt2", "aapt"}) {
    if (std::string found = lookPath(tool); !found.empty()) return found;
  }
  std::vector<std::string> roots;
  for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (std::string root = getEnv(var); !root.empty()) roots.push_back(root);
  }
  if (std::string home = homeDir(); !home.empty()) {
    roots.push_back(joinPath(home, "Library/Android/sdk"));
    roots.push_back(joinPath(home, "Android/Sdk"));
  }
  for (const std::string& root : roots) {
    const std::string tools = joinPath(root, "build-tools");
    auto entries = listDir(tools);
    if (!entries) continue;
    // The folders are sorted by name and walked backwards, so 34.0.0 is tried before 33.0.2, and
    // inside each folder aapt2 before aapt.
    std::sort(entries->begin(), entries->end());
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      for (const char* tool : {"aapt2", "aapt"}) {
        const std::string candidate = joinPath(joinPath(tools, *it), tool);
        if (pathExists(candidate)) return candidate;
      }
    }
  }
  return "";
}

// Returns warnings for the user; an empty list means that the tool ran and its output was applied.
// meta is written only in that last step, so after a warning it still holds what the caller put
// there.
std::vector<std::string> inspectAPK(const std::string& path, BuildMeta& meta, const AaptLimits& limits) {
  auto manifest = hasManifest(path);
  if (!manifest) return {"not a zip archive — is this really an APK?"};
  if (!*manifest) return {"no AndroidManifest.xml inside — is this really an APK?"};
  const std::string aapt = findAapt();
  if (aapt.empty()) {
    return {"aapt not found (Android SDK build-tools): package name and version will not be shown on the install "
            "page; pass --name to set a title"};
  }
  auto run = runCapped({.argv = {aapt, "dump", "badging", toolArgument(path)}}, limits.timeout, limits.maxOutput);
  if (!run) return {"aapt dump badging failed: " + run.error().message()};
  // Both limits are checked before the exit status, so that the message names the limit that was
  // hit, and output cut short is not parsed.
  if (run->run.timedOut) return {"aapt dump badging failed: no answer within " + durationText(limits.timeout)};
  if (run->truncated) return {fmt::format("aapt dump badging failed: output over {} bytes", limits.maxOutput)};
  if (run->run.exitCode != 0) return {fmt::format("aapt dump badging failed: exit status {}", run->run.exitCode)};
  applyAaptBadging(run->run.out, meta);
  return {};
}

}  // namespace vantle::share
