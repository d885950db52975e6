// http_client.h: the blocking HTTP/1.1 client.
//
// send() dials (the URL's host, or a pinned address), runs TLS for https URLs (see tls.h:
// the certificate is checked against the URL's host even when a pinned address is
// dialed), writes the request with its body streamed from a reader, and returns once the
// reply's header has arrived; the body is then read as a stream. Redirects are never
// followed: a 3xx reply is returned as it is. The whole exchange, body reading included,
// is bounded by the request's timeout and its stop token. Each request uses a connection
// of its own, unless the client has a keep-alive pool (keepalive_pool.h). A client with
// proxy settings (proxy.h) and no pinned address sends through the proxy they name.
//
//   HttpClient client;
//   ClientRequest req{.method = "POST", .url = "https://example.com/api/x"};
//   req.headers.set("Content-Type", "application/json");
//   req.body = R"({"a":1})";
//   req.timeout = std::chrono::seconds(10);
//   auto resp = client.send(std::move(req));
//   if (!resp) return fail(resp.error().wrap("post x"));
//   auto text = (*resp)->readAll(1 << 20);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/net/io_pool.h"
#include "agent/platform/net/keepalive_pool.h"
#include "agent/platform/net/proxy.h"
#include "agent/platform/net/tls.h"

namespace vantle {

namespace net {
struct UrlParts;
}

// ClientOptions: time-outs, TLS and dialling of an HttpClient.
struct ClientOptions {
  TlsOptions tls{};
  // pinnedAddress: "1.2.3.4:443" to dial for every request instead of the URL's host.
  std::string pinnedAddress{};
  // proxy: where connections go through; not used with a pinned address.
  ProxySettings proxy{};
  // dialTimeout, tlsTimeout: bounds of the TCP connect and the TLS handshake.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds tlsTimeout{std::chrono::seconds(10)};
  IoPool* pool = nullptr;
  // keepAlive: where plain-HTTP connections wait for the next request (keepalive_pool.h);
  // null: each request has a connection of its own.
  std::shared_ptr<KeepAlivePool> keepAlive{};
};

// ClientRequest: one request to send.
struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  // headers: sent as given, except Host, Content-Length and Transfer-Encoding, which the
  // client sets.
  Headers headers{};
  // body: the request body when bodyReader is null.
  std::string body{};
  // bodyReader: a streamed body; contentLength declares its length (nullopt: chunked).
  // A reader that gives another number of bytes than declared fails the request.
  std::unique_ptr<BodyReader> bodyReader{};
  std::optional<uint64_t> contentLength{};
  // timeout: bounds the whole exchange, reading the reply body included; 0 for none.
  std::chrono::milliseconds timeout{0};
  // stop: stopping it aborts the exchange (the connection is closed).
  std::stop_token stop{};
};

// ClientResponse: a reply whose body is read as a stream. Destroying it closes the
// connection.
class ClientResponse : public BodyReader {
 public:
  ~ClientResponse() override;
  int status = 0;
  Headers headers;
  // contentLength: the declared body length, nullopt when not declared.
  std::optional<uint64_t> contentLength;

  // read: the next piece of the body; 0 at its end. Bounded by the request's timeout.
  Result<size_t> read(char* data, size_t size) override;
  // readAll: the rest of the body; more than `limit` bytes fails with kTooLarge.
  Result<std::string> readAll(size_t limit) { return vantle::readAll(*this, limit); }

  struct Session;
  std::shared_ptr<Session> session;
};

// HttpClient: sends requests; see the top of this file.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  // send: performs one request; fails on dial, TLS, write or header-read errors, with the
  // code kTimeout or kCanceled when the timeout or the stop token ended it.
  Result<std::unique_ptr<ClientResponse>> send(ClientRequest request) const;

  const ClientOptions& options() const { return options_; }

 private:
  Result<std::shared_ptr<ClientResponse::Session>> dial(const ClientRequest& req, const net::UrlParts& url,
                                                        const std::optional<ProxyHop>& hop,
                                                        const std::string& op) const;
  // connection: a kept connection for `key` unless `fresh` (`reused` then says so), else
  // a new one, kept after its response when `keep`.
  Result<std::shared_ptr<ClientResponse::Session>> connection(const ClientRequest& req, const net::UrlParts& url,
                                                              const std::optional<ProxyHop>& hop,
                                                              const std::string& op, const std::string& key,
                                                              bool keep, bool fresh, bool& reused) const;
  static void watchStop(ClientResponse::Session& s, const std::stop_token& stop);

  ClientOptions options_;
};

}  // namespace vantle
