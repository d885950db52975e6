#include "agent/gateway/replay.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include "agent/gateway/binary_sender.h"
#include "agent/gateway/request_checks.h"
#include "agent/gateway/tunnel_path.h"
#include "agent/platform/encoding.h"
#include "agent/platform/log.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/text.h"

namespace vantle::gateway {

namespace {

// neverCopied: headers whose framing the replay sets itself, and the hop-by-hop ones.
bool neverCopied(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Host", "Content-Length", "Transfer-Encoding", "Trailer", "Connection", "Keep-Alive", "Proxy-Connection", "TE",
      "Upgrade", "Proxy-Authorization", "Proxy-Authenticate", "X-Vantle-E2E", kTunnelledHeader};
  for (std::string_view h : kNames) {
    if (equalsIgnoreCase(name, h)) return true;
  }
  return false;
}

std::optional<uint64_t> declaredLength(const TunnelRequest& r) {
  auto it = r.headers.find("Content-Length");
  if (it == r.headers.end()) return std::nullopt;
  uint64_t n = 0;
  const auto& v = it->second;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// UploadReader: a streamed request body; counts what it gives and turns an end before the
// declared length into an error, so a cut-off upload never passes as a short body.
class UploadReader final : public BodyReader {
 public:
  UploadReader(BodyReader& inner, std::optional<uint64_t> declared) : inner_(inner), declared_(declared) {}
  Result<size_t> read(char* data, size_t size) override {
    auto n = inner_.read(data, size);
    if (!n) {
      failed_ = true;
      return n;
    }
    got_ += *n;
    if (*n == 0 && declared_ && got_ < *declared_) {
      failed_ = true;
      return fail("upload ended early");
    }
    return n;
  }
  bool failed() const { return failed_; }
  uint64_t got() const { return got_; }

 private:
  BodyReader& inner_;
  std::optional<uint64_t> declared_;
  uint64_t got_ = 0;
  bool failed_ = false;
};

// Borrowed: hands a reader that outlives the request to the client, which wants to own one.
class Borrowed final : public BodyReader {
 public:
  explicit Borrowed(BodyReader& r) : r_(r) {}
  Result<size_t> read(char* data, size_t size) override { return r_.read(data, size); }

 private:
  BodyReader& r_;
};

bool refused(const Error& e) {
  return e.sysErrno() == ECONNREFUSED || e.message().find("refused") != std::string::npos;
}

void sendStatus(TunnelConn& conn, const std::string& id, int status) {
  (void)conn.sendText(encodeTunnelResponse({.id = id, .status = status}), kWriteTimeout);
}

// tooLarge: a reply over the bound of a whole reply, answered 502 with a plain-text reason.
void tooLarge(TunnelConn& conn, const std::string& id) {
  logf("[tunnel] {} reply over {} MiB: answered 502", id, kWholeReplyLimit >> 20);
  TunnelResponse r{.id = id, .status = 502, .body = "reply too large to relay whole (over 16 MiB)\n"};
  r.headers["Content-Type"] = "text/plain; charset=utf-8";
  (void)conn.sendText(encodeTunnelResponse(r), kWriteTimeout);
}

}  // namespace

bool streamBody(std::stop_token stop, TunnelConn& conn, const std::string& id, BodyReader& body,
                const E2ESession* e2e) {
  std::vector<char> buf(kChunkSize);
  std::string carry;  // the start of a UTF-8 character cut at the last chunk's end
  auto sendDone = [&] { (void)conn.sendText(encodeTunnelResponse({.id = id, .done = true}), kWriteTimeout); };
  auto sendChunk = [&](std::string_view bytes) -> bool {
    std::string chunk;
    if (e2e) {
      auto sealed = e2e->Encrypt(bytes);
      if (!sealed) {
        logf("[tunnel:e2e] encrypt chunk failed: {}", sealed.error().message());
        sendDone();
        return false;
      }
      chunk = envelopeJson(*sealed);
    } else {
      chunk.assign(bytes);
    }
    return static_cast<bool>(conn.sendText(encodeTunnelResponse({.id = id, .chunk = std::move(chunk)}), kWriteTimeout));
  };
  for (;;) {
    auto n = body.read(buf.data(), buf.size() - carry.size());
    if (n && *n > 0) {
      if (e2e) {
        if (!sendChunk(std::string_view(buf.data(), *n))) return false;
      } else {
        carry.append(buf.data(), *n);
        const size_t cut = completeUTF8Prefix(carry);
        if (cut > 0) {
          if (!sendChunk(std::string_view(carry).substr(0, cut))) return false;
          carry.erase(0, cut);
        }
      }
    }
    if (!n || *n == 0) {
      // What is left can never complete; it goes as it is (and reads as U+FFFD).
      if (!carry.empty() && !sendChunk(carry)) return false;
      sendDone();
      return true;
    }
    // A cancel that lands while a chunk is on its way ends the stream like one that ends
    // the read: the gateway waits for the done frame either way.
    if (stop.stop_requested()) {
      sendDone();
      return true;
    }
  }
}

namespace {

// RequestBody: a request's body: a streamed upload, or one held in the frame.
struct RequestBody {
  std::optional<std::string> held;
  std::shared_ptr<RecvBody> upload;
  std::optional<UploadReader> streamed;
};

// takeBody: fills `body` from the request; the status to answer when it cannot, else 0.
int takeBody(TunnelRequestTask& task, RequestBody& body) {
  const TunnelRequest& req = task.request;
  if (req.bodyStream) {
    body.upload = task.client->bodies().lookupBody(req.id);
    if (!body.upload) return 400;  // it already failed: never an empty body
    body.streamed.emplace(*body.upload->pipe(), declaredLength(req));
  } else if (!req.bodyBase64.empty()) {
    if (auto d = base64Decode(req.bodyBase64)) body.held = std::move(*d);
  } else if (!req.body.empty()) {
    body.held = req.body;
  }
  return 0;
}

// openSealedBody: replaces an end-to-end sealed body with its plain text; the status to
// answer when it cannot, else 0.
int openSealedBody(const E2ESession& session, RequestBody& body) {
  if (!body.held && !body.streamed) return 0;
  std::string sealed;
  if (body.streamed) {
    auto all = readAll(*body.streamed, kE2EBodyLimit);
    if (!all) return all.error().is(kTooLarge) ? 413 : 400;
    sealed = std::move(*all);
  } else {
    if (body.held->size() > kE2EBodyLimit) return 413;
    sealed = std::move(*body.held);
  }
  auto plain = e2eDecryptBody(session, sealed);
  if (!plain) {
    logf("[tunnel:e2e] decrypt request failed: {}", plain.error().message());
    return 400;
  }
  body.held = std::move(*plain);
  body.streamed.reset();
  return 0;
}

// localHeaders: the request's headers for the local server, with its token and the mark
// of a tunnelled request.
Headers localHeaders(const TunnelRequest& req, const TunnelOptions& o) {
  Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (neverCopied(name)) continue;
    headers.set(canonicalHeaderKey(name), value);
  }
  headers.set("Authorization", "Bearer " + o.localToken);
  headers.set(std::string(kTunnelledHeader), "1");
  return headers;
}

// sendLocally: forwards the request to the local server; a refused IPv4 loopback is tried
// again on IPv6 while no byte of the body has gone.
Result<std::unique_ptr<ClientResponse>> sendLocally(TunnelRequestTask& task, const Headers& headers,
                                                    RequestBody& body) {
  const TunnelRequest& req = task.request;
  const TunnelOptions& o = task.client->options();
  const std::string target = escapePath(req.path) + (req.query.empty() ? "" : "?" + req.query);
  auto sendTo = [&](const std::string& addr) {
    ClientRequest local{.method = req.method, .url = "http://" + addr + target, .headers = headers};
    if (body.held) {
      local.body = *body.held;
    } else if (body.streamed) {
      local.bodyReader = std::make_unique<Borrowed>(*body.streamed);
      local.contentLength = declaredLength(req);
    }
    local.stop = task.stop;
    return task.client->localClient().send(std::move(local));
  };
  auto resp = sendTo(o.localAddr);
  if (!resp && refused(resp.error()) && (!body.streamed || body.streamed->got() == 0)) {
    const size_t colon = o.localAddr.rfind(':');
    if (colon != std::string::npos && o.localAddr.starts_with("127.0.0.1:")) {
      resp = sendTo("[::1]" + o.localAddr.substr(colon));
    }
  }
  return resp;
}

// replyHead: the tunnel response's head for the local reply.
TunnelResponse replyHead(const std::string& id, const ClientResponse& reply, bool e2e) {
  TunnelResponse head{.id = id, .status = reply.status};
  for (const auto& [name, value] : reply.headers) {
    if (equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection")) continue;
    // A sealed body has another length than the local reply's.
    if (e2e && equalsIgnoreCase(name, "Content-Length")) continue;
    head.headers.emplace(canonicalHeaderKey(name), value);  // the first value wins
  }
  // Moved in whole: g++ 12 at -O3 misreads an assignment of the literal as an overlapping copy.
  if (e2e) head.headers.insert_or_assign(std::string(kE2EMarker), std::string("1"));
  return head;
}

// sendWholeReply: the reply's body read whole into one frame, sealed for `sealing` when
// set. It is held in memory (and again as base64 or an envelope in its frame), so it has
// a bound; the gateway's binary frames, or a stream, carry larger ones.
void sendWholeReply(TunnelConn& conn, ClientResponse& reply, TunnelResponse head, const E2ESession* sealing) {
  if (reply.contentLength && *reply.contentLength > kWholeReplyLimit) return tooLarge(conn, head.id);
  auto body = reply.readAll(kWholeReplyLimit);
  if (!body) return body.error().is(kTooLarge) ? tooLarge(conn, head.id) : sendStatus(conn, head.id, 502);
  if (sealing) {
    auto sealed = sealing->Encrypt(*body);
    if (!sealed) {
      logf("[tunnel:e2e] encrypt response failed: {}", sealed.error().message());
      return sendStatus(conn, head.id, 500);
    }
    head.body = envelopeJson(*sealed);
  } else if (validUTF8(*body)) {
    head.body = std::move(*body);
  } else {
    head.bodyBase64 = base64Encode(*body);
  }
  (void)conn.sendText(encodeTunnelResponse(head), kWriteTimeout);
}

}  // namespace

void handleRequest(TunnelRequestTask& task) {
  const TunnelRequest& req = task.request;
  TunnelConn& conn = *task.conn;
  TunnelClient& client = *task.client;
  const TunnelOptions& o = client.options();
  const E2ESession* session = o.e2e.get();
  const bool e2e = isE2ERequest(session, req);

  if (auto ok = checkReplayable(req); !ok) return sendStatus(conn, req.id, 400);
  RequestBody body;
  if (int status = takeBody(task, body)) return sendStatus(conn, req.id, status);
  if (e2e) {
    if (int status = openSealedBody(*session, body)) return sendStatus(conn, req.id, status);
  }
  // A method that is no HTTP token is the sender's fault, like a bad path or header.
  if (!isHttpToken(req.method)) return sendStatus(conn, req.id, 400);

  auto resp = sendLocally(task, localHeaders(req, o), body);
  if (!resp) return sendStatus(conn, req.id, body.streamed && body.streamed->failed() ? 400 : 502);
  ClientResponse& reply = **resp;
  TunnelResponse head = replyHead(req.id, reply, e2e);

  const bool eventStream = reply.headers.get("Content-Type").starts_with("text/event-stream");
  // Binary frames name the request in 1 to 255 bytes; other IDs take the chunk path.
  const bool binary = client.binaryOK() && !e2e && !req.id.empty() && req.id.size() <= 255;
  if (!binary && !eventStream) return sendWholeReply(conn, reply, std::move(head), e2e ? session : nullptr);
  head.streaming = true;
  (void)conn.sendText(encodeTunnelResponse(head), kWriteTimeout);
  if (binary) {
    (void)streamBinaryBody(task.stop, conn, client.windows(), req.id, reply,
                           {.stallTimeout = o.timings.stallTimeout});
  } else {
    (void)streamBody(task.stop, conn, req.id, reply, e2e ? session : nullptr);
  }
}

}  // namespace vantle::gateway
