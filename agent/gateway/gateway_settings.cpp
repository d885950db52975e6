#include "agent/gateway/gateway_settings.h"

#include <cstdlib>
#include <string_view>

#include "agent/platform/text.h"

namespace vantle::gateway {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

GatewaySettings builtinGatewaySettings() {
  return {.domain = std::string(kProductDomain),
          .relayHost = "relay." + std::string(kProductDomain),
          .edgeAddrs = {"192.0.2.10:443", "192.0.2.11:443"},
          .originAddr = "192.0.2.20:443",
          .env = processEnv};
}

std::string relayHost(const GatewaySettings& s) {
  if (auto v = s.env ? s.env("VANTLE_GATEWAY_RELAY") : std::nullopt) return std::string(trimSpace(*v));
  return s.relayHost;
}

std::vector<std::string> edgeAddrs(const GatewaySettings& s) {
  auto v = s.env ? s.env("VANTLE_GATEWAY_EDGE_ADDRS") : std::nullopt;
  if (!v) return s.edgeAddrs;
  std::vector<std::string> out;
  std::string_view rest = *v;
  for (;;) {
    size_t comma = rest.find(',');
    std::string piece(trimSpace(rest.substr(0, comma)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string originAddrOverride(const GatewaySettings& s) {
  if (auto v = s.env ? s.env("VANTLE_GATEWAY_ORIGIN_ADDR") : std::nullopt) return std::string(trimSpace(*v));
  return s.originAddr;
}

}  // namespace vantle::gateway
