// gateway_settings.h: where the gateway can be reached besides the configured URL.
//
// When the configured tunnel URL names the product's own domain, the agent also knows a
// relay host and fixed ("pinned") edge and origin addresses for networks on which the
// first way is blocked. These are settings of the build; the built-in values below are
// placeholders under a reserved name and address range until the service has real ones.
// VANTLE_GATEWAY_RELAY, VANTLE_GATEWAY_EDGE_ADDRS and VANTLE_GATEWAY_ORIGIN_ADDR override
// them, also when set to the empty value (which turns that fallback off).
//
//   GatewaySettings s = builtinGatewaySettings();
//   std::string relay = relayHost(s);              // env override, else s.relayHost
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::gateway {

// kProductDomain: the product's own host name: the gateway, its relay and the download
// site live under it.
inline constexpr std::string_view kProductDomain = "gateway.vantle.invalid";

// EnvLookup: reads one environment variable; nullopt when unset (set-but-empty gives "").
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// processEnv: the real environment.
std::optional<std::string> processEnv(const char* name);

struct GatewaySettings {
  // domain: the product's own host name; only URLs on it get the fallbacks.
  std::string domain{};
  // relayHost: a host of the same domain that forwards to the gateway.
  std::string relayHost{};
  // edgeAddrs: the gateway's edge addresses ("a.b.c.d:443"), tried in order.
  std::vector<std::string> edgeAddrs{};
  // originAddr: the gateway's origin server ("a.b.c.d:443").
  std::string originAddr{};
  // env: where the overrides are read; every call reads afresh.
  EnvLookup env = processEnv;
};

// builtinGatewaySettings: the build's values (placeholders: kProductDomain and
// addresses of the documentation range 192.0.2.0/24).
GatewaySettings builtinGatewaySettings();

// relayHost: VANTLE_GATEWAY_RELAY trimmed when set, else the setting; may be "".
std::string relayHost(const GatewaySettings& s);

// edgeAddrs: VANTLE_GATEWAY_EDGE_ADDRS split at ",", pieces trimmed, empty ones dropped,
// when set; else the setting. May be empty.
std::vector<std::string> edgeAddrs(const GatewaySettings& s);

// originAddrOverride: VANTLE_GATEWAY_ORIGIN_ADDR trimmed when set, else the setting.
std::string originAddrOverride(const GatewaySettings& s);

}  // namespace vantle::gateway
