#include "agent/platform/net/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <fmt/format.h>

#include <cstdlib>

#include "agent/platform/encoding.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/net/net_internal.h"

namespace vantle {

namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

bool inRange(const ip::address& a, std::string_view cidr) {
  boost::system::error_code ec;
  if (a.is_v4()) {
    auto net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    auto host = ip::make_network_v4(a.to_v4(), net.prefix_length());
    return host.network() == net.network();
  }
  auto net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto host = ip::make_network_v6(a.to_v6(), net.prefix_length());
  return host.network() == net.network();
}

// splitHostPort: "host", "host:port", "[v6]" or "[v6]:port"; a bare v6 address has no port.
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return {std::string(s), ""};
    std::string_view after = s.substr(close + 1);
    return {std::string(s.substr(1, close - 1)), after.starts_with(':') ? std::string(after.substr(1)) : ""};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return {std::string(s), ""};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// direct: whether NO_PROXY (or the loopback rule) sends a connection to host:port directly.
bool direct(std::string_view noProxy, const std::string& hostIn, const std::string& port) {
  const std::string host = lower(hostIn);
  const auto addr = parseAddress(host);
  if (host == "localhost" || (addr && addr->is_loopback())) return true;
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (addr && inRange(*addr, entry)) return true;
      continue;
    }
    auto [name, wantPort] = splitHostPort(entry);
    if (!wantPort.empty() && wantPort != port) continue;
    if (auto a = parseAddress(name)) {
      if (addr && *a == *addr) return true;
      continue;
    }
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) {
      if (host.ends_with(name)) return true;
    } else if (host == name || host.ends_with("." + name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment(const Lookup& env) {
  auto get = [&](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
      std::optional<std::string> v;
      if (env) {
        v = env(name);
      } else if (const char* p = std::getenv(name)) {
        v = p;
      }
      if (v && !trim(*v).empty()) return std::string(trim(*v));
    }
    return std::string();
  };
  return {.httpsProxy = get("HTTPS_PROXY", "https_proxy"),
          .httpProxy = get("HTTP_PROXY", "http_proxy"),
          .allProxy = get("ALL_PROXY", "all_proxy"),
          .noProxy = get("NO_PROXY", "no_proxy")};
}

Result<std::optional<ProxyHop>> ProxySettings::hopFor(const net::UrlParts& url) const {
  std::string proxy = url.secure ? httpsProxy : httpProxy;
  if (proxy.empty()) proxy = allProxy;
  if (proxy.empty() || direct(noProxy, url.host, url.port)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  const size_t start = proxy.find("://") + 3;
  const std::string scheme = lower(proxy.substr(0, start - 3));
  const std::string authority = proxy.substr(start, proxy.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  // Never the password in a message.
  const std::string shown = scheme + "://" + (at == std::string::npos ? authority : authority.substr(at + 1));
  if (scheme != "http") return fail(fmt::format("proxy {}: scheme {:?} is not supported", shown, scheme));
  auto parts = net::parseUrl(proxy);
  if (!parts) return fail(fmt::format("proxy {}: does not parse", shown));
  ProxyHop hop{.host = parts->host, .port = parts->port, .authorization = ""};
  if (at != std::string::npos) {
    auto user = percentDecode(authority.substr(0, at));
    if (!user) return fail(fmt::format("proxy {}: bad user name", shown));
    hop.authorization = "Basic " + base64Encode(*user);
  }
  return hop;
}

}  // namespace vantle
