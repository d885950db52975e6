// build_reader.h: what `share` learns from an .ipa or .apk before it uploads it, and the
// builds it refuses because a phone cannot install them.
//
// An .ipa is read directly: Payload/<App>.app/Info.plist and the embedded provisioning
// profile, each capped at 4 MiB. An .apk is read through the Android SDK's packaging tool
// (aapt2 or aapt) when one is found; every Android finding is only a warning. The tool is
// an outside program run on a path the user named: it is bounded by a time-out and an
// output cap, and a relative path that starts with "-" is passed as "./-..." so that it
// cannot be read as an option.
//
//   auto found = inspectBuild("build/ipa/MyApp.ipa");
//   if (!found) return fatalf("share: {}", found.error().message());
//   for (auto& w : found->warnings) fmt::print(stderr, "warning: {}\n", w);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"
#include "agent/share/build_meta.h"

namespace vantle::share {

inline constexpr size_t kZipEntryLimit = 4 << 20;

// AaptLimits: the bounds of one run of the packaging tool.
struct AaptLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  size_t maxOutput = 8 << 20;
};

struct Inspection {
  BuildMeta meta{};
  std::vector<std::string> warnings{};
};

// HashProgress: told of every piece of the file the digest has read.
using HashProgress = std::function<void(uint64_t bytes)>;

// inspectBuild: the record and warnings of the file at `path`. Refuses folders, .app,
// .aab and other extensions, and .ipa files without a readable Info.plist and bundle ID.
// `hashed` follows the digest of the whole file, the long part for a large build.
Result<Inspection> inspectBuild(const std::string& path, const AaptLimits& aapt = {}, const HashProgress& hashed = {});

// fileSHA256: 64 lower-case hexadecimal digits of the whole file, streamed.
Result<std::string> fileSHA256(const std::string& path, const HashProgress& hashed = {});

// inspectIPA: fills the iOS fields and signing of `meta`; the warnings, or a refusal.
Result<std::vector<std::string>> inspectIPA(const std::string& path, BuildMeta& meta);

// parseProvisioningProfile: the signing facts of a profile (a signed message around an
// XML property list; the signature is not examined). "no plist inside" when none is found.
Result<BuildSigning> parseProvisioningProfile(std::string_view profile);

// inspectAPK: fills the Android fields of `meta`; at most one warning; never fails.
std::vector<std::string> inspectAPK(const std::string& path, BuildMeta& meta, const AaptLimits& aapt = {});

// applyAaptBadging: package name, version code and name, label (when `meta.name` is still
// empty) and minimum SDK from the tool's `dump badging` output; the first match counts.
void applyAaptBadging(std::string_view badging, BuildMeta& meta);

// findAapt: aapt2, then aapt on PATH; then in the build-tools folders of ANDROID_HOME,
// ANDROID_SDK_ROOT, ~/Library/Android/sdk and ~/Android/Sdk, each visited from the last
// name to the first; "" when none exists.
std::string findAapt();

// toolArgument: `path` as an argument that cannot read as an option ("./" before a
// relative path that starts with "-").
std::string toolArgument(const std::string& path);

}  // namespace vantle::share
