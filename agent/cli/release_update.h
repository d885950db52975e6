// release_update.h: the release metadata of the download site, the verified download of
// this system's asset, and the `upgrade` command.
//
// The site is reached over https only (plain http only on a loopback address, for local
// testing). An asset is downloaded only when meta.json states its SHA-256; the file is
// written without execute permission and made executable (and given its final name) only
// after its size and digest matched.
//
//   auto meta = fetchUpdateMeta();
//   auto path = meta ? downloadRelease(*meta) : ...;
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle::cli {

// kReleaseAsset: the asset name of this system in meta.json.
inline constexpr std::string_view kReleaseAsset = "vantle-linux-amd64";

struct UpdateFile {
  int64_t size = 0;    // 0: not stated
  std::string sha256;  // lower-case hex
};

struct UpdateMeta {
  std::string version;
  std::map<std::string, UpdateFile, std::less<>> files;
};

// updateBaseURL: VANTLE_UPDATE_URL without its trailing slashes when non-empty, else the
// built-in download base.
std::string updateBaseURL();

// isSafeVersion: whether a version may become part of a file name: 1 to 64 of
// [0-9A-Za-z._-], and not "." or "..".
bool isSafeVersion(std::string_view version);

// fetchUpdateMeta: GET <base>/meta.json within 30 s.
Result<UpdateMeta> fetchUpdateMeta();

// downloadRelease: the verified download "vantle-update-<version>" in the install folder.
Result<std::string> downloadRelease(const UpdateMeta& meta);

// runUpgrade: the `upgrade` command.
int runUpgrade();

}  // namespace vantle::cli
