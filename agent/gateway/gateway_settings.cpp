/*
 * Works out the gateway's domain, fallback addresses and web app URLs from settings and
 * environment overrides. Variables are looked up afresh on each call. The built-in fallbacks count
 * only while the effective domain is the settings' own.
 */
#include "agent/gateway/gateway_settings.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/text.h"

namespace vantle::gateway {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty must stay distinct, because an empty override switches a fallback off.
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

namespace {

std::optional<std::string> lookup(const GatewaySettings& s, const char* name) {
  return s.env ? s.env(name) : std::nullopt;
}

// ownDomain: the settings' fallbacks apply: no other domain is set.
bool ownDomain(const GatewaySettings& s) { return asciiLower(gatewayDomain(s)) == asciiLower(s.domain); }

}  // namespace

std::string gatewayDomain(const GatewaySettings& s) {
  // Unlike the other overrides, a blank domain counts as unset.
  if (auto v = lookup(s, "VANTLE_GATEWAY_DOMAIN"); v && !trimSpace(*v).empty()) return std::string(trimSpace(*v));
  return s.domain;
}

std::string relayHost(const GatewaySettings& s) {
  // A set variable wins even when blank, and the resulting "" means no relay.
  if (auto v = lookup(s, "VANTLE_GATEWAY_RELAY")) return std::string(trimSpace(*v));
  return ownDomain(s) ? s.relayHost : "";
}

std::vector<std::string> edgeAddrs(const GatewaySettings& s) {
  auto v = lookup(s, "VANTLE_GATEWAY_EDGE_ADDRS");
  if (!v) return ownDomain(s) ? s.edgeAddrs : std::vector<std::string>{};
  std::vector<std::string> out;
  std::string_view rest = *v;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and substr takes all that is left. "a,,b," gives "a", "",
    // "b" and "", of which "a" and "b" are kept.
    std::string piece(trimSpace(rest.substr(0, comma)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string originAddrOverride(const GatewaySettings& s) {
  if (auto v = lookup(s, "VANTLE_GATEWAY_ORIGIN_ADDR")) return std::string(trimSpace(*v));
  return ownDomain(s) ? s.originAddr : "";
}

std::string productDomain() { return gatewayDomain(builtinGatewaySettings()); }

std::string hostedWebApp(std::string_view setting) {
  std::string url(trimSpace(setting));
  if (url.empty()) return std::string(kHostedWebApp);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string pairingPage(std::string_view setting) { return hostedWebApp(setting) + "/login"; }

std::string remoteAccessNeeds(bool gateway, bool webApp) {
  constexpr std::string_view kGateway = "VANTLE_GATEWAY_URL (the gateway's wss://…/tunnel URL)";
  constexpr std::string_view kWebApp = "VANTLE_APP_URL (the hosted web app's https:// address)";
  // When `gateway` is false the web app is named whatever `webApp` says, so callers should pass at
  // least one true.
  const std::string needs = gateway && webApp ? fmt::format("{} and {}", kGateway, kWebApp)
                            : gateway         ? std::string(kGateway)
                                              : std::string(kWebApp);
  return fmt::format("remote access needs {}: {}", needs, kPlaceholderNote);
}

}  // namespace vantle::gateway
