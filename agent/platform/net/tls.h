// tls.h: the TLS settings of outgoing connections (HTTP client and WebSocket client).
//
// Every TLS connection verifies the peer's certificate chain against the system's trust
// store (or the PEM file `caFile`), sends SNI and checks that the certificate names the
// URL's host, also when a pinned address is dialed instead of resolving the host.
//
//   auto contexts = std::make_shared<net::TlsContexts>();   // one per process start-up
//   HttpClient client({.tls = {.caFile = "/tmp/test-ca.pem", .contexts = contexts}});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/platform/error.h"

namespace boost::asio::ssl {
class context;
}

namespace vantle {

namespace net {
class TlsContexts;
}

// TlsOptions: which certificates a TLS client trusts.
struct TlsOptions {
  // caFile: a PEM file of trusted certificates; empty means the system store.
  std::string caFile{};
  // contexts: the loaded trust stores to share; null: an HTTP client keeps its own, a
  // WebSocket dial loads the store anew.
  std::shared_ptr<net::TlsContexts> contexts{};
};

namespace net {

// TlsContexts: the TLS client contexts loaded so far, one per trust store (loading the
// system store costs milliseconds, so connections share them). Thread-safe.
class TlsContexts {
 public:
  TlsContexts();

  // client: the context for `options.caFile`, loaded on first use; a failed load is
  // not kept, so the next call tries again.
  Result<std::shared_ptr<boost::asio::ssl::context>> client(const TlsOptions& options);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> byCaFile_;
};

}  // namespace net

}  // namespace vantle
