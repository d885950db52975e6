// release_download.h: the release metadata of the download site and the verified download
// of this system's asset, shared by the `upgrade` command and the server's auto-updater.
//
// The site is reached over https only (plain http only on a loopback address, for local
// testing). An asset is downloaded only when meta.json states its SHA-256; the file is
// written without execute permission and made executable (and given its final name) only
// after its size and digest matched.
//
//   const UpdateSite site{.baseURL = updateBaseURL(core::updateURLSetting(file))};
//   auto meta = fetchUpdateMeta(site);
//   auto path = meta ? downloadRelease(*meta, site) : ...;
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/net/tls.h"

namespace vantle::server {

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

// updateBaseURL: the download base setting (core::updateURLSetting: VANTLE_UPDATE_URL,
// else config.json's updateURL) without its trailing slashes when non-empty, else the
// built-in download base (the gateway domain's "/dl").
std::string updateBaseURL(std::string_view setting);

// updateSiteNeeds: the line for a download base on a placeholder host, which is never
// asked (placeholder_host.h): updates need VANTLE_UPDATE_URL.
std::string updateSiteNeeds();

// UpdateSite: where releases come from (updateBaseURL), and the trust store for its
// certificate ("" for the system's, which honours SSL_CERT_FILE), and the loaded trust
// stores to share (null: each request loads its own).
struct UpdateSite {
  std::string baseURL{};
  std::string caFile{};
  std::shared_ptr<net::TlsContexts> tlsContexts{};
};

// isSafeVersion: whether a version may become part of a file name: 1 to 64 of
// [0-9A-Za-z._-], and not "." or "..".
bool isSafeVersion(std::string_view version);

// isNewerVersion: true exactly when both are release stamps and `candidate` is the later.
bool isNewerVersion(std::string_view candidate, std::string_view current);

// fetchUpdateMeta: GET <base>/meta.json within 30 s.
Result<UpdateMeta> fetchUpdateMeta(const UpdateSite& site);

// DownloadHooks: what a caller watching the download gives it: a token that aborts it
// (the partial file is removed) and a function told of every piece that arrived.
struct DownloadHooks {
  std::stop_token stop{};
  std::function<void(uint64_t bytes)> progress{};
};

// downloadRelease: the verified download "vantle-update-<version>" in `dir` (created
// 0755 when missing), the install folder by default. A size stated in meta.json over the
// cap of 1 GiB is refused before anything is fetched, and no more than the stated size is
// read.
Result<std::string> downloadRelease(const UpdateMeta& meta, const UpdateSite& site,
                                    const std::string& dir = "", const DownloadHooks& hooks = {});

}  // namespace vantle::server
