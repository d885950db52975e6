/*
 * Uploads an encrypted build through the gateway and turns the reply into a link that can be
 * shared. upload encrypts the metadata and hands Do a function that makes the request body, and Do
 * tries the endpoints in turn under one deadline, with a new body for each attempt. The body is a
 * chain of readers: the file, checked against its stamp at every read, then the encrypter, then
 * optionally a progress meter. A failure in the file itself travels back through a shared slot, so
 * that Do can tell it from a network failure and stop. The key is placed after the # of the link,
 * a part that browsers do not send to the server.
 */
#include "agent/cli/share_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "agent/cli/cli_settings.h"
#include "agent/cli/progress_meter.h"
#include "agent/core/config/config.h"
#include "agent/core/config/identity.h"
#include "agent/gateway/endpoints.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/paths.h"
#include "agent/platform/text.h"
#include "agent/platform/time_util.h"
#include "agent/server/version.h"
#include "agent/share/build_cipher.h"

namespace vantle::cli {

namespace {

// 1 << 20 is 1048576 bytes, the most that readReply keeps of a reply.
constexpr size_t kReplyLimit = 1 << 20;

FileStamp stampOf(const struct stat& st) {
  // Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020. The cast
  // comes before the multiplication so that it is done in 64 bits.
  return {.size = static_cast<int64_t>(st.st_size),
          .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          .inode = static_cast<uint64_t>(st.st_ino)};
}

bool sameStamp(const FileStamp& a, const FileStamp& b) {
  // The inode catches a file replaced by another of the same size and time, and the time catches
  // an edit in place that keeps the size.
  return a.size == b.size && a.mtimeNs == b.mtimeNs && a.inode == b.inode;
}

// FileBody: the build file, read from its start; every read first checks that the file is
// still the one inspected, and a change is recorded as the attempt's local failure.
class FileBody final : public BodyReader {
 public:
  // Takes ownership of fd, which the destructor closes. The path serves only for error messages,
  // as reads go through the descriptor.
  FileBody(int fd, std::string path, FileStamp stamp, std::shared_ptr<std::optional<Error>> failure)
      : fd_(fd), path_(std::move(path)), stamp_(stamp), failure_(std::move(failure)) {}
  ~FileBody() override { ::close(fd_); }

  Result<size_t> read(char* data, size_t size) override {
    // The check uses the open descriptor. It thus covers both a file swapped between the
    // inspection and the open, whose inode differs, and one written to during the upload.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !sameStamp(stampOf(st), stamp_)) return record(Error(path_ + ": file changed"));
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      // 0 means the end of the file and is passed on as a normal result.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return record(Error::fromErrno("read " + path_, errno));
    }
  }

 private:
  std::unexpected<Error> record(Error e) {
    // The first failure is kept, so a later read cannot replace the cause.
    if (!*failure_) *failure_ = e;
    return std::unexpected(std::move(e));
  }
  int fd_;
  std::string path_;
  FileStamp stamp_;
  // Shared with the RequestBody, because the reader is moved into the request while Do still has
  // to look at the failure after the send.
  std::shared_ptr<std::optional<Error>> failure_;
};

// The casts to unsigned char are needed because std::isspace is undefined for negative values,
// which bytes above 127 can be where char is signed.
std::string trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// memberAnyCase: the member whose name equals `key` without regard to letter case.
const boost::json::value* memberAnyCase(const boost::json::object& o, std::string_view key) {
  // An exact match wins over one that differs in case. Among several of the latter, the first in
  // the object's order is returned.
  if (const auto* exact = o.if_contains(key)) return exact;
  for (const auto& kv : o) {
    if (equalsIgnoreCase(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

std::optional<ShareQuota> quotaOf(const std::string& reply) {
  auto v = jsonParse(reply);
  // Only a JSON object whose error is "quota" counts. Anything else gives nullopt, and upload then
  // reports the reply as an ordinary HTTP error.
  if (!v || !v->is_object() || jsonString(v->as_object(), "error") != "quota") return std::nullopt;
  const auto& o = v->as_object();
  ShareQuota q{.used = toInt64(memberAnyCase(o, "used")), .limit = toInt64(memberAnyCase(o, "limit"))};
  if (const auto* oldest = memberAnyCase(o, "oldest"); oldest && oldest->is_array()) {
    for (const auto& b : oldest->as_array()) {
      // Entries that are not objects are skipped, so one odd entry does not lose the rest of the
      // list.
      if (!b.is_object()) continue;
      q.oldest.push_back({.id = withoutControls(jsonString(b.as_object(), "id")),
                          .size = toInt64(jsonField(b.as_object(), "size")),
                          .createdAt = withoutControls(jsonString(b.as_object(), "createdAt"))});
    }
  }
  return q;
}

}  // namespace

Deadline deadlineIn(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links just as open does, so this stamp describes the same file that
  // FileBody later checks with fstat.
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return stampOf(st);
}

std::string ShareQuota::message() const {
  return fmt::format("storage quota exceeded: {} of {} in use", humanBytes(used), humanBytes(limit));
}

boost::json::object shareResultJSON(const ShareResult& r) {
  boost::json::object o{{"url", r.url}, {"id", r.id}, {"expiresAt", r.expiresAt}, {"size", r.size},
                        {"meta", share::buildMetaJSON(r.meta)}};
  // The warnings member is left out when there are none, so a reader of the JSON must not expect
  // an empty array.
  if (!r.warnings.empty()) {
    boost::json::array w;
    for (const auto& s : r.warnings) w.emplace_back(s);
    o["warnings"] = std::move(w);
  }
  return o;
}

namespace {

// MeteredBody: a body that tells `meter` of every piece taken from it; once it has all
// been taken, the wait for the reply is watched afresh.
class MeteredBody : public BodyReader {
 public:
  // Owns the inner reader but only refers to the meter, which must outlive the body.
  MeteredBody(std::unique_ptr<BodyReader> inner, ProgressMeter& meter) : inner_(std::move(inner)), meter_(meter) {}
  Result<size_t> read(char* data, size_t size) override {
    auto n = inner_->read(data, size);
    if (n && *n > 0) meter_.advance(*n);
    // A read of 0 bytes is the end of the body. Restarting the clock keeps the time spent sending
    // from counting against the wait for the reply.
    if (n && *n == 0) meter_.restartClock();
    return n;
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  ProgressMeter& meter_;
};

}  // namespace

std::string ShareClient::origin() const { return gateway::gatewayHTTPOrigin(wsURL); }

Result<std::unique_ptr<ClientResponse>> ShareClient::Do(Deadline deadline, const std::string& method,
                                                        const std::string& path, const BodyMaker& body,
                                                        const Headers& extra, std::stop_token stop) const {
  const auto endpoints = gateway::gatewayEndpoints(wsURL);
  // This text is what the caller sees if the endpoint list is empty. Otherwise the latest failure
  // replaces it.
  Error last("no gateway endpoint");
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto& ep = endpoints[i];
    if (i > 0) fmt::print(stderr, "  retrying via {}…\n", ep.label);
    ClientRequest req{.method = method, .url = gateway::gatewayHTTPOrigin(ep.url) + path};
    std::shared_ptr<std::optional<Error>> localFailure;
    if (body) {
      // A body that was partly sent cannot be rewound, so each endpoint gets a new one. If it
      // cannot be made, for example because the file does not open, the whole call ends.
      auto made = body();
      if (!made) return std::unexpected(made.error());
      req.bodyReader = std::move(made->reader);
      req.contentLength = static_cast<uint64_t>(made->length);
      localFailure = std::move(made->localFailure);
    }
    req.headers.set("Authorization", "Bearer " + token);
    req.headers.set("User-Agent", server::kUserAgent);
    if (!agentID.empty()) req.headers.set("X-Agent-Id", agentID);
    for (const auto& [k, v] : extra) req.headers.set(k, v);
    // The deadline covers all attempts together: with 60 s in total and 25 s spent on the first
    // endpoint, the second gets 35 s. Less than a millisecond left rounds to 0 and counts as
    // expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error("deadline exceeded", std::string(kTimeout)));
    req.timeout = left;
    req.stop = stop;
    auto resp = gateway::httpClientFor(ep)->send(std::move(req));
    if (!resp) {
      // Only the caller's own deadline ends the walk: an endpoint's dial or TLS limit
      // (kTimeout too) passes it to the next one.
      if (resp.error().is(kCanceled) || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(resp.error());
      }
      // The file under the upload changed: every other endpoint would read the same file.
      if (localFailure && *localFailure) return std::unexpected(**localFailure);
      fmt::print(stderr, "  {}: {}\n", ep.label, resp.error().message());
      last = resp.error();
      continue;
    }
    // A refusal that did not come from the gateway itself is treated like a failed connection, and
    // the next endpoint is tried.
    if (cdnRefusal((*resp)->status, (*resp)->headers.get("Content-Type"))) {
      last = Error(fmt::format("{} answered HTTP {} before the gateway", ep.label, (*resp)->status));
      // The message above needs the status, so it is built before the response is released.
      resp->reset();
      fmt::print(stderr, "  {}\n", last.message());
      continue;
    }
    // Other HTTP statuses, including errors such as 401, are returned as a success of Do. Judging
    // them is left to the caller.
    return resp;
  }
  return fail(last.wrap("gateway unreachable"));
}

std::expected<ShareResult, UploadFailure> ShareClient::upload(Deadline deadline, const std::string& path,
                                                              const FileStamp& stamp, const share::BuildMeta& meta,
                                                              share::BuildKey& key, std::chrono::seconds ttl,
                                                              ProgressMeter* meter) const {
  // The metadata is encrypted with the same key as the file and sent as base64, since raw
  // encrypted bytes cannot stand in a header.
  auto metaBlob = share::encryptBuildBytes(key, jsonEncode(share::buildMetaJSON(meta)));
  if (!metaBlob) return std::unexpected(UploadFailure{.error = metaBlob.error()});
  Headers extra;
  extra.set("Content-Type", "application/octet-stream");
  extra.set("X-Vantle-Build-Meta", base64Encode(*metaBlob));
  extra.set("X-Vantle-Build-TTL", std::to_string(ttl.count()));
  // The function refers to locals of upload, so it may be called only while upload runs, as Do
  // does.
  const BodyMaker body = [&]() -> Result<RequestBody> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
    auto failure = std::make_shared<std::optional<Error>>();
    // The encrypter is told the plain size, while length below is the size after encryption and
    // becomes the Content-Length.
    auto enc = share::BuildEncrypter::make(key, std::make_unique<FileBody>(fd, path, stamp, failure), meta.size);
    if (!enc) return std::unexpected(enc.error());
    const int64_t length = (*enc)->Len();
    std::unique_ptr<BodyReader> reader = std::move(*enc);
    if (meter) {
      // Set again for each attempt. The meter wraps the encrypter and not the file, so the bytes
      // it counts are of the same kind as this total.
      meter->setTotal(static_cast<uint64_t>(length));
      reader = std::make_unique<MeteredBody>(std::move(reader), *meter);
    }
    return RequestBody{.reader = std::move(reader), .length = length, .localFailure = std::move(failure)};
  };
  // Without a meter the default stop token never asks to stop, so only the deadline limits the
  // request.
  auto resp = Do(deadline, "PUT", "/api/builds", body, extra, meter ? meter->token() : std::stop_token{});
  if (meter) meter->finish();
  // Tested before the general error below, so the user reads that the transfer stalled and for how
  // long, not just that the request ended.
  if (!resp && meter && meter->stalled()) {
    return std::unexpected(UploadFailure{
        .error = Error(fmt::format("the gateway took nothing for {} s — giving up", meter->stall().count()))});
  }
  if (!resp) return std::unexpected(UploadFailure{.error = resp.error()});
  // Status and text are copied out first, because the reset below frees the response.
  const int status = (*resp)->status;
  const std::string reply = readReply(**resp);
  resp->reset();
  switch (status) {
    case 201: {
      auto v = jsonParse(reply);
      // o points into v, so v has to live as long as o is used.
      const boost::json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
      if (!o || jsonString(*o, "id").empty()) {
        return std::unexpected(UploadFailure{.error = Error("gateway answered 201 without an id: " + withoutControls(reply))});
      }
      // The ID goes into the link as one path segment, whatever the gateway put in it.
      ShareResult r{.url = origin() + "/b/" + escapePathSegment(jsonString(*o, "id")) + "#" + base64URLEncode(key.bytes()),
                    .id = jsonString(*o, "id"),
                    .expiresAt = jsonString(*o, "expiresAt"),
                    .size = toInt64(jsonField(*o, "size")),
                    .meta = meta};
      return r;
    }
    case 401:
      return std::unexpected(
          UploadFailure{.error = Error("the gateway rejected this machine's token — run `vantle login` again")});
    // 429 has two meanings here. With a quota body the failure carries the figures and the oldest
    // builds, and without one it falls through to the general message.
    case 429:
      if (auto q = quotaOf(reply)) return std::unexpected(UploadFailure{.error = Error(q->message()), .quota = q});
      [[fallthrough]];
    default:
      return std::unexpected(
          UploadFailure{.error = Error(fmt::format("gateway answered HTTP {}: {}", status, gatewayErrorText(reply)))});
  }
}

// Returns only with a gateway address and a token. If one is missing, it prints what to do and
// ends the process, so it suits command-line use only.
ShareClient newShareClient() {
  ShareClient c;
  core::ConfigFile file = core::loadConfigFile();
  c.wsURL = configuredGatewayURL(file);
  // A placeholder never resolves: say what is missing rather than ask the resolver, also
  // when no gateway is set and a login would only save the build's placeholder.
  const bool placeholder = namesPlaceholderHost(remoteGatewayURL(file));
  if (c.wsURL.empty() || placeholder) {
    fmt::print(stderr, "share needs the cloud gateway (the phone downloads from it) and none is configured.\n{}\n",
               placeholder ? RemoteAccess{.gatewayMissing = true}.needs() : "Run `vantle login` first.");
    std::exit(1);
  }
  auto creds = core::loadCredentials();
  // The next line reads creds without a check and so relies on fatalf not returning.
  if (!creds) fatalf("not logged in — run `vantle login` first.");
  c.token = creds->token;
  // The environment variable comes first, then the config file, then the default directory.
  std::string dataDir = getEnv("VANTLE_DATA_DIR");
  if (dataDir.empty()) dataDir = core::expandHome(file.dataDir);
  if (dataDir.empty()) dataDir = core::defaultDataDir();
  // The agent ID is optional: without the file it stays empty and Do leaves out its header. Blanks
  // are trimmed because a trailing newline cannot be part of a header value.
  if (auto id = readFile(joinPath(dataDir, core::kAgentIDFileName))) c.agentID = trimBlanks(*id);
  return c;
}

bool cdnRefusal(int status, std::string_view contentType) {
  // JSON is taken as the gateway's own answer. A 413 with JSON therefore goes back to the caller,
  // while a 413 with an HTML page makes Do try the next endpoint.
  if (contentType.starts_with("application/json")) return false;
  return status == 413 || status == 502 || status == 503 || status == 504 || (status >= 520 && status <= 530);
}

std::string readReply(ClientResponse& resp) {
  std::string out;
  char buf[16384];
  while (out.size() < kReplyLimit) {
    // Each read asks for no more than the room left, so the result never exceeds the limit. A read
    // error ends the loop like the end of the reply does, and what has arrived is returned.
    auto n = resp.read(buf, std::min(sizeof buf, kReplyLimit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string gatewayErrorText(std::string_view reply) {
  if (auto v = jsonParse(reply); v && v->is_object()) {
    // The error member is preferred. If it is missing or empty, or the reply is not a JSON object,
    // the trimmed reply itself is the message.
    if (std::string e = jsonString(v->as_object(), "error"); !e.empty()) return withoutControls(e);
  }
  return withoutControls(trimBlanks(reply));
}

std::string humanBytes(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n >= kGiB) return fmt::format("{:.2f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return fmt::format("{} B", n);
  // Kilobytes are cut by integer division, so 1536 gives "1 KB", while larger units keep decimals:
  // 1572864 gives "1.5 MB".
  return fmt::format("{} KB", n / kKiB);
}

std::optional<std::string> localMinute(std::string_view text) {
  auto t = parseRFC3339(text);
  if (!t) return std::nullopt;
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm local{};
  // localtime_r fills our own struct, where localtime would use storage shared by the whole
  // process.
  if (!::localtime_r(&secs, &local)) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf);
}

std::string describeBuild(const share::BuildMeta& m, std::string_view expiresAt) {
  // Every platform other than "ios" is described with the Android fields.
  const bool ios = m.platform == "ios";
  std::string title = m.name.empty() ? m.filename : m.name;
  const std::string& version = ios ? m.version : m.versionName;
  const std::string& build = ios ? m.build : m.versionCode;
  // The build number appears only next to a version: "Demo", "1.2" and "34" give "Demo 1.2 (34)",
  // but without the version just "Demo".
  if (!version.empty()) {
    title += " " + version;
    if (!build.empty()) title += " (" + build + ")";
  }
  std::vector<std::string> parts{title};
  const std::string& id = ios ? m.bundleId : m.packageName;
  if (!id.empty()) parts.push_back(id);
  if (!m.minOS.empty()) parts.push_back((ios ? "iOS " : "Android API ") + m.minOS + "+");
  parts.push_back(humanBytes(m.size));
  if (m.signing) {
    if (m.signing->kind == "enterprise") {
      parts.push_back("enterprise-signed");
    } else if (m.signing->kind == "appstore") {
      parts.push_back("App Store profile (no devices!)");
    } else {
      parts.push_back(fmt::format("{}, {} device{}", m.signing->kind, m.signing->devices,
                                  m.signing->devices == 1 ? "" : "s"));
    }
  }
  // An expiry that cannot be parsed, an empty one included, is left out of the line.
  if (auto when = localMinute(expiresAt)) parts.push_back("link expires " + *when);
  std::string out;
  for (const auto& p : parts) {
    // The title is empty when name, filename and version all are. Skipping it avoids a leading
    // separator.
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that the shift below gives an index from 0 to 15 for bytes
  // above 127 too.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: '/' is 0x2F, so 2 and 15 give "%2F".
      // Characters of several bytes are escaped byte by byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vantle::cli
