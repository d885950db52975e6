/*
 * Fetches the release metadata and downloads the executable it describes. fetchUpdateMeta turns
 * meta.json into an UpdateMeta, which downloadRelease takes to find the asset, its size and its
 * digest. Both send their requests through get, which checks the URL's transport first. The
 * download goes to a ".part" file that is hashed as it is written, and it gets its final name only
 * after the checks pass, so the order of the last steps in downloadRelease matters.
 */
#include "agent/server/release_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/gateway/gateway_settings.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/paths.h"
#include "agent/server/updates.h"
#include "agent/server/version.h"

namespace vantle::server {

namespace {

using namespace std::chrono_literals;

// kMaxAssetBytes: the largest release executable accepted.
constexpr size_t kMaxAssetBytes = size_t{1} << 30;

// checkTransport: https, or http to a loopback host.
Status checkTransport(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(fmt::format("invalid update URL {}", url));
  const std::string scheme(parsed->scheme());
  if (scheme == "https") return {};
  const std::string host(parsed->host());
  // The parsed host comes without the port, and an IPv6 literal keeps its brackets, hence "[::1]".
  const bool loopback = host == "localhost" || host.starts_with("127.") || host == "[::1]";
  if (scheme == "http" && loopback) return {};
  return fail(fmt::format("refusing {}: the update site must use https", url));
}

Result<std::unique_ptr<ClientResponse>> get(const UpdateSite& site, const std::string& url,
                                             std::chrono::milliseconds timeout, std::stop_token stop = {}) {
  if (auto st = checkTransport(url); !st) return fail(st.error());
  const HttpClient client({.tls = {.caFile = site.caFile, .contexts = site.tlsContexts}});
  ClientRequest req{.url = url, .timeout = timeout, .stop = std::move(stop)};
  req.headers.set("User-Agent", kUserAgent);
  return client.send(std::move(req));
}

}  // namespace

std::string updateBaseURL(std::string_view setting) {
  // A setting ending in "/dl//" is cut to "/dl", because the callers append "/meta.json" or "/"
  // and the asset name.
  std::string base(setting);
  if (base.empty()) return fmt::format("https://{}/dl", gateway::productDomain());
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string updateSiteNeeds() {
  return fmt::format("updates need VANTLE_UPDATE_URL (the download site's https:// address): {}", kPlaceholderNote);
}

bool isSafeVersion(std::string_view version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (unsigned char c : version) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  // The stamps are compared as text, which gives the right order only while they have a fixed
  // width: as text, "10" sorts before "9". Equal stamps are not newer.
  return isReleaseVersion(candidate) && isReleaseVersion(current) && candidate > current;
}

Result<UpdateMeta> fetchUpdateMeta(const UpdateSite& site) {
  auto resp = get(site, site.baseURL + "/meta.json", 30s);
  if (!resp) return fail(resp.error());
  if ((*resp)->status != 200) return fail(fmt::format("update server returned {}", (*resp)->status));
  // The metadata is read up to 1 MiB (1 << 20 bytes).
  auto text = (*resp)->readAll(1 << 20);
  if (!text) return fail(text.error().wrap("invalid metadata"));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return fail("invalid metadata: not a JSON object");
  UpdateMeta meta;
  const auto& o = v.as_object();
  if (const auto* ver = o.if_contains("version"); ver && ver->is_string()) {
    meta.version = std::string(ver->as_string());
  }
  if (meta.version.empty()) return fail("invalid metadata: no version");
  if (const auto* files = o.if_contains("files"); files && files->is_object()) {
    for (const auto& [name, entry] : files->as_object()) {
      // An entry of the wrong shape is skipped rather than failing the whole file, so other assets
      // stay usable. A missing size or digest keeps its default, and downloadRelease decides what
      // that means.
      if (!entry.is_object()) continue;
      UpdateFile f;
      if (const auto* size = entry.as_object().if_contains("size"); size && size->is_number()) {
        // A number that int64_t cannot hold exactly, such as 1.5, yields 0, so the size then
        // counts as not stated.
        f.size = size->to_number<int64_t>(ec);
      }
      if (const auto* sha = entry.as_object().if_contains("sha256"); sha && sha->is_string()) {
        f.sha256 = std::string(sha->as_string());
      }
      meta.files.emplace(std::string(name), std::move(f));
    }
  }
  return meta;
}

Result<std::string> downloadRelease(const UpdateMeta& meta, const UpdateSite& site,
                                    const std::string& folder, const DownloadHooks& hooks) {
  auto it = meta.files.find(kReleaseAsset);
  if (it == meta.files.end()) return fail(fmt::format("no release asset {} in meta.json", kReleaseAsset));
  const UpdateFile& entry = it->second;
  // Only a stated digest proves that the file is the release; nothing unverified is run.
  if (entry.sha256.empty()) {
    return fail(fmt::format("release asset {} has no sha256 in meta.json", kReleaseAsset));
  }
  // The version becomes part of the file name below, so it must be checked before the path is
  // joined: a slash in it would lead to another folder.
  if (!isSafeVersion(meta.version)) {
    return fail("release version is not usable as a file name");
  }
  // A stated size over the cap is refused before anything is fetched; a stated size is the
  // most that is read.
  if (entry.size > 0 && static_cast<uint64_t>(entry.size) > kMaxAssetBytes) {
    return fail(fmt::format("release asset of {} bytes is larger than {} bytes", entry.size, kMaxAssetBytes));
  }
  // A stated size of 5000 gives a limit of 5000 bytes; a size of 0 or less counts as not stated
  // and gives the 1 GiB cap.
  const uint64_t limit = entry.size > 0 ? static_cast<uint64_t>(entry.size) : kMaxAssetBytes;
  const auto tooMuch = [&] {
    return entry.size > 0 ? fail(fmt::format("download: the site sent more than the {} bytes meta.json states", entry.size))
                          : fail(fmt::format("download: release asset larger than {} bytes", kMaxAssetBytes));
  };
  const std::string dir = folder.empty() ? installDir() : folder;
  if (auto st = mkdirAll(dir, 0755); !st) return fail(st.error());
  auto resp = get(site, site.baseURL + "/" + std::string(kReleaseAsset), 10min, hooks.stop);
  if (!resp) return fail(resp.error());
  if ((*resp)->status != 200) return fail(fmt::format("download: server returned {}", (*resp)->status));
  // An early way out when the header already announces too much. A reply without the header is
  // still held to the limit by the read loop.
  if ((*resp)->contentLength && *(*resp)->contentLength > limit) return tooMuch();
  // Streamed to a file beside its final name while it is hashed: the executable is large.
  const std::string path = joinPath(dir, std::string(kUpdateFilePrefix) + meta.version);
  const std::string partial = path + ".part";
  // O_TRUNC drops what an earlier broken download left behind, and O_NOFOLLOW makes the open fail
  // if the partial name is a symbolic link, instead of writing to the link's target.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("create " + partial, errno));
  Sha256Stream digest;
  uint64_t got = 0;
  std::string buf(size_t{1} << 16, '\0');
  // st keeps the first failure. Each later step runs only while it is good, so the file is closed
  // and the partial removed on every path from here on.
  Status st;
  for (;;) {
    auto n = (*resp)->read(buf.data(), buf.size());
    if (!n) {
      st = fail(n.error().wrap("download"));
      break;
    }
    if (*n == 0) break;
    if (hooks.progress) hooks.progress(*n);
    got += *n;
    // Tested before the piece is written: with a limit of 100000, a second full piece of 65536
    // brings got to 131072 and never reaches the disk.
    if (got > limit) {
      st = tooMuch();
      break;
    }
    const std::string_view piece(buf.data(), *n);
    digest.update(piece);
    if (st = writeFully(fd, piece, partial); !st) break;
  }
  // Synced before the rename, so that a crash does not leave the final name on a file whose data
  // was never stored.
  if (st && ::fsync(fd) != 0) st = fail(Error::fromErrno("sync " + partial, errno));
  ::close(fd);
  // Too many bytes already ended the loop, so a mismatch here means the reply stopped short, such
  // as 900 bytes of a stated 1000.
  if (st && entry.size >= 1 && got != static_cast<uint64_t>(entry.size)) {
    st = fail(fmt::format("download: size mismatch (got {}, want {})", got, entry.size));
  }
  // A text comparison, so the digest in meta.json must use the same letter case as hexDigest.
  if (st && digest.hexDigest() != entry.sha256) st = fail("download: sha256 mismatch");
  // Verified: only now does it become an executable under its own name.
  if (st && ::chmod(partial.c_str(), 0755) != 0) st = fail(Error::fromErrno("chmod " + partial, errno));
  if (st) st = renameFile(partial, path);
  if (!st) {
    (void)removeFile(partial);
    return fail(st.error());
  }
  return path;
}

}  // namespace vantle::server
