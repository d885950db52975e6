// tls.h: the TLS settings of outgoing connections (HTTP client and WebSocket client).
//
// Every TLS connection verifies the peer's certificate chain against the system's trust
// store (or the PEM file `caFile`), sends SNI and checks that the certificate names the
// URL's host, also when a pinned address is dialed instead of resolving the host.
//
//   HttpClient client({.tls = {.caFile = "/tmp/test-ca.pem"}});
#pragma once

#include <string>

namespace vantle {

// TlsOptions: which certificates a TLS client trusts.
struct TlsOptions {
  // caFile: a PEM file of trusted certificates; empty means the system store.
  std::string caFile{};
};

}  // namespace vantle
