// proxy.h: the outgoing proxies named by the environment, as the usual tools read them.
//
// HTTPS_PROXY is used for https:// and wss:// URLs, HTTP_PROXY for http:// and ws:// ones,
// ALL_PROXY for either when the first is empty (each name also in lower case, the upper
// case one first). A proxy is an "http://host:port" URL (the scheme may be left out; the
// port defaults to 80; "user:password@" becomes a Basic Proxy-Authorization). NO_PROXY is a
// comma-separated list of hosts reached directly: "*" for all, a name (matching itself and
// every name under it; ".name" only those under it), an IP address or a CIDR range, each
// optionally with ":port". "localhost" and loopback addresses are always reached directly.
//
// TLS and WebSocket connections go through a CONNECT tunnel; a plain HTTP request is sent
// to the proxy with the whole URL as its target.
//
//   ProxySettings p = ProxySettings::fromEnvironment();
//   auto hop = p.hopFor(url);   // nullopt: connect directly
//   if (!hop) return fail(hop.error());
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/platform/error.h"

namespace vantle {

namespace net {
struct UrlParts;
}

// ProxyHop: the proxy one connection goes through.
struct ProxyHop {
  std::string host{};         // without brackets
  std::string port{};
  std::string authorization{};  // the Proxy-Authorization value, or empty
};

// ProxySettings: the proxy variables as read; all empty means every connection is direct.
struct ProxySettings {
  std::string httpsProxy{}, httpProxy{}, allProxy{}, noProxy{};

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // fromEnvironment: the variables read through `env` (the process environment by default).
  static ProxySettings fromEnvironment(const Lookup& env = {});

  bool operator==(const ProxySettings&) const = default;

  // hopFor: the proxy for a connection to `url`, nullopt when it goes directly; fails when
  // the proxy's URL does not parse or names a scheme other than http.
  Result<std::optional<ProxyHop>> hopFor(const net::UrlParts& url) const;
};

}  // namespace vantle
