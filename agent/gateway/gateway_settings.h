// gateway_settings.h: the build's own addresses of the gateway and the hosted web app, and
// where the gateway can be reached besides the configured URL.
//
// When the configured tunnel URL names the build's gateway domain, the agent also knows a
// relay host and fixed ("pinned") edge and origin addresses for networks on which the
// first way is blocked. These are settings of the build; the built-in values below are
// placeholders under a reserved name and address range until the service has real ones
// (such an address counts as not configured: placeholder_host.h). VANTLE_GATEWAY_DOMAIN
// names another domain, which then has only the fallbacks that the variables give.
// VANTLE_GATEWAY_RELAY, VANTLE_GATEWAY_EDGE_ADDRS and VANTLE_GATEWAY_ORIGIN_ADDR override
// them, also when set to the empty value (which turns that fallback off).
//
//   GatewaySettings s = builtinGatewaySettings();
//   std::string relay = relayHost(s);              // env override, else s.relayHost
//   logf("[tunnel] open on your phone: {}", pairingPage(config.appURL));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::gateway {

// kProductDomain: the build's gateway domain: the gateway, its relay and the download
// site live under it.
inline constexpr std::string_view kProductDomain = "gateway.vantle.invalid";

// kHostedWebApp: the build's address of the phone's hosted web app.
inline constexpr std::string_view kHostedWebApp = "https://app.vantle.invalid";

// EnvLookup: reads one environment variable; nullopt when unset (set-but-empty gives "").
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// processEnv: the real environment.
std::optional<std::string> processEnv(const char* name);

struct GatewaySettings {
  // domain: the build's gateway domain; only URLs on it get the fallbacks.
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

// gatewayDomain: VANTLE_GATEWAY_DOMAIN trimmed when not blank, else the setting.
std::string gatewayDomain(const GatewaySettings& s);

// relayHost: VANTLE_GATEWAY_RELAY trimmed when set, else the setting; may be "". The
// settings' relay, edges and origin belong to their domain: under another gatewayDomain
// only the variables give them.
std::string relayHost(const GatewaySettings& s);

// edgeAddrs: VANTLE_GATEWAY_EDGE_ADDRS split at ",", pieces trimmed, empty ones dropped,
// when set; else the setting. May be empty.
std::vector<std::string> edgeAddrs(const GatewaySettings& s);

// originAddrOverride: VANTLE_GATEWAY_ORIGIN_ADDR trimmed when set, else the setting.
std::string originAddrOverride(const GatewaySettings& s);

// productDomain: the gateway domain in force (gatewayDomain of the built-in settings).
std::string productDomain();

// hostedWebApp: the hosted web app's address setting (core::appURLSetting: VANTLE_APP_URL,
// else config.json's appURL) without its trailing slashes when not blank, else
// kHostedWebApp. pairingPage: its "/login" page, which the pairing link opens.
std::string hostedWebApp(std::string_view setting);
std::string pairingPage(std::string_view setting);

// remoteAccessNeeds: the line that says which settings remote access still needs, for a
// gateway and/or a hosted web app address that is missing or a placeholder.
std::string remoteAccessNeeds(bool gateway, bool webApp);

}  // namespace vantle::gateway
