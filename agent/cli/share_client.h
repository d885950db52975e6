// share_client.h: the client of the gateway's build API (upload, list, revoke), walking
// the gateway's endpoints the way the tunnel does, and the texts a share prints.
//
// Each call tries the endpoints in order: a network failure or a refusal of a
// content-delivery network in front of the gateway (an HTML 413, 502-504 or 520-530) moves
// on to the next one, any reply of the gateway itself is final, and the caller's deadline
// ends the walk. A build is streamed from its file through the cipher; when the file
// changes while it is read, the upload stops at once with "<path>: file changed" instead
// of trying every other endpoint with a body that can no longer be right.
//
//   ShareClient client = newShareClient();          // ends the process when not logged in
//   auto resp = client.Do(deadlineIn(30s), "GET", "/api/builds", {}, {});
//   auto result = client.upload(deadlineIn(45min), path, stamp, meta, key, 12h);
#pragma once

#include <stop_token>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/platform/error.h"
#include "agent/platform/net/http_client.h"
#include "agent/share/build_cipher.h"
#include "agent/share/build_meta.h"

namespace vantle::cli {

class ProgressMeter;

using Deadline = std::chrono::steady_clock::time_point;

// deadlineIn: now plus `d`.
Deadline deadlineIn(std::chrono::steady_clock::duration d);

// fatalf: the formatted line on standard error, then exit status 1.
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
  std::exit(1);
}

// FileStamp: the identity of a build file when it was inspected; a read that finds the
// file otherwise fails with "file changed".
struct FileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
};

// fileStamp: the stamp of the file at `path` now.
Result<FileStamp> fileStamp(const std::string& path);

// RequestBody: one fresh body of an attempt, and where a failure of the local source
// (rather than of the network) is recorded.
struct RequestBody {
  std::unique_ptr<BodyReader> reader{};
  int64_t length = 0;
  std::shared_ptr<std::optional<Error>> localFailure{};
};
using BodyMaker = std::function<Result<RequestBody>()>;

// ShareQuota: the gateway's refusal for lack of storage.
struct ShareQuota {
  struct Build {
    std::string id{};
    int64_t size = 0;
    std::string createdAt{};
  };
  int64_t used = 0, limit = 0;
  std::vector<Build> oldest{};
  // message: "storage quota exceeded: <used> of <limit> in use".
  std::string message() const;
};

// ShareResult: the outcome of an upload, also the `--json` output.
struct ShareResult {
  std::string url{}, id{}, expiresAt{};
  int64_t size = 0;
  share::BuildMeta meta{};
  std::vector<std::string> warnings{};
};
boost::json::object shareResultJSON(const ShareResult& r);

// UploadFailure: why an upload failed; `quota` for the storage refusal.
struct UploadFailure {
  Error error{};
  std::optional<ShareQuota> quota{};
};

struct ShareClient {
  std::string wsURL{}, token{}, agentID{};

  // origin: the gateway's HTTP origin, the origin of install links.
  std::string origin() const;
  // Do: one request over the endpoints (see the top of this file). The headers are the
  // standard ones (Authorization, User-Agent, X-Agent-Id when known), then `extra`.
  Result<std::unique_ptr<ClientResponse>> Do(Deadline deadline, const std::string& method, const std::string& path,
                                             const BodyMaker& body, const Headers& extra,
                                             std::stop_token stop = {}) const;
  // upload: PUT /api/builds with the encrypted build and metadata record; `meter` (when
  // given) is told of every piece the gateway takes, and its stall ends the upload.
  std::expected<ShareResult, UploadFailure> upload(Deadline deadline, const std::string& path, const FileStamp& stamp,
                                                   const share::BuildMeta& meta, share::BuildKey& key,
                                                   std::chrono::seconds ttl, ProgressMeter* meter = nullptr) const;
};

// newShareClient: the configured gateway URL (VANTLE_GATEWAY_URL replaces it whenever set),
// the login token and the agent ID; ends the process (status 1) when either of the first
// two is missing.
ShareClient newShareClient();

// cdnRefusal: whether a reply is a content-delivery network's refusal rather than the
// gateway's: not JSON, and status 413, 502, 503, 504 or 520 to 530.
bool cdnRefusal(int status, std::string_view contentType);

// readReply: at most 1 MiB of the reply; a read error ends it.
std::string readReply(ClientResponse& resp);

// gatewayErrorText: the reply's JSON "error" when it has a non-empty one, else the reply
// trimmed; without control characters (withoutControls), as every text of the gateway's
// that a share prints.
std::string gatewayErrorText(std::string_view reply);

// humanBytes: "1023 B", "1 KB", "1.0 MB", "1.00 GB" (binary multiples).
std::string humanBytes(int64_t n);

// localMinute: an RFC 3339 time in the local zone as "2026-12-15 16:04"; nullopt for
// other text.
std::optional<std::string> localMinute(std::string_view rfc3339Text);

// describeBuild: "MyApp 1.2 (45) · com.example.myapp · iOS 16.0+ · 12.3 MB ·
// development, 1 device · link expires 2026-12-15 16:04".
std::string describeBuild(const share::BuildMeta& meta, std::string_view expiresAt);

// escapePathSegment: `s` percent-encoded so that it stays one path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace vantle::cli
