/*
 * Turns the configured gateway URL into an ordered list of ways to connect, and supplies the HTTP
 * origin and client for each. The URL is cut around its host, and only when that host is the
 * gateway domain are fallbacks added. A relay entry changes the host in the URL, while edge and
 * origin entries keep the URL and change the address dialled. Clients without special needs share
 * one instance for the life of the process.
 */
#include "agent/gateway/endpoints.h"

#include <algorithm>
#include <cctype>

namespace vantle::gateway {

namespace {

// UrlPieces: a URL cut around its host: prefix "wss://user@", host, ":port", rest "/p?q".
struct UrlPieces {
  std::string_view prefix;
  std::string_view host;
  std::string_view rest;
};

std::optional<UrlPieces> splitHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  size_t start = sep + 3;
  // The authority ends at the first of these characters, so an @ or colon in the path or query is
  // not taken for a user or port.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hostPort = authority.substr(hostStart);
  std::string_view host = hostPort;
  if (hostPort.starts_with("[")) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Colons inside a bracketed IPv6 address do not start a port, so host runs through the closing
    // bracket.
    host = hostPort.substr(0, close + 1);
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
  }
  return UrlPieces{url.substr(0, start + hostStart), host, url.substr(end)};
}

bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for most negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::vector<GatewayEndpoint> gatewayEndpoints(std::string_view gatewayURL,
                                              const GatewaySettings& settings) {
  std::vector<GatewayEndpoint> out{{.url = std::string(gatewayURL), .pinnedAddr = {}, .label = "cdn"}};
  auto pieces = splitHost(gatewayURL);
  const std::string domain = gatewayDomain(settings);
  if (!pieces || domain.empty() || !sameHost(pieces->host, domain)) return out;
  if (std::string relay = relayHost(settings); !relay.empty()) {
    out.push_back({.url = std::string(pieces->prefix) + relay + std::string(pieces->rest),
                   .pinnedAddr = {},
                   .label = "relay " + relay});
  }
  for (const std::string& addr : edgeAddrs(settings)) {
    out.push_back({.url = std::string(gatewayURL), .pinnedAddr = addr, .label = "edge " + addr});
  }
  if (std::string origin = originAddrOverride(settings); !origin.empty()) {
    out.push_back({.url = std::string(gatewayURL), .pinnedAddr = origin, .label = "origin " + origin});
  }
  return out;
}

std::string gatewayHTTPOrigin(std::string_view url) {
  std::string s(url);
  constexpr std::string_view kTunnel = "/tunnel";
  if (s.size() >= kTunnel.size() && s.ends_with(kTunnel)) s.resize(s.size() - kTunnel.size());
  replaceFirst(s, "wss://", "https://");
  replaceFirst(s, "ws://", "http://");
  return s;
}

const ProxySettings& environmentProxy() {
  // A static local is initialised once even with several threads calling, so later changes to the
  // environment are not seen.
  static const ProxySettings proxy = ProxySettings::fromEnvironment();
  return proxy;
}

std::shared_ptr<const HttpClient> defaultHttpClient() {
  static const auto client = std::make_shared<const HttpClient>(ClientOptions{.proxy = environmentProxy()});
  return client;
}

std::shared_ptr<const HttpClient> httpClientFor(const GatewayEndpoint& endpoint, const TlsOptions& tls,
                                                const ProxySettings& proxy) {
  if (endpoint.pinnedAddr.empty() && tls.caFile.empty() && proxy == environmentProxy()) return defaultHttpClient();
  ClientOptions o;
  o.tls = tls;
  o.pinnedAddress = endpoint.pinnedAddr;
  if (endpoint.pinnedAddr.empty()) o.proxy = proxy;  // a pinned way goes straight to its address
  // These limits also apply to an unpinned way that has its own trust store or proxies.
  o.dialTimeout = std::chrono::seconds(10);
  o.tlsTimeout = std::chrono::seconds(10);
  return std::make_shared<const HttpClient>(std::move(o));
}

}  // namespace vantle::gateway
