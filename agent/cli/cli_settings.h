// cli_settings.h: the built-in addresses of the command-line manager, settings of the build.
//
// The values are placeholders under a reserved name until the service has real ones; the
// product's own domain is the gateway's (gateway_settings.h). The environment overrides
// each where the command that uses it says so.
//
//   fmt::print("  Tunnel: {}\n", kHostedWebApp);
#pragma once

#include <string>
#include <string_view>

#include "agent/gateway/gateway_settings.h"

namespace vantle::cli {

// kHostedWebApp: the phone's hosted web app, the default origin of the login.
inline constexpr std::string_view kHostedWebApp = "https://app.vantle.invalid";

// builtinGatewayURL: the gateway's tunnel on the product domain, written to config.json
// after a login.
inline std::string builtinGatewayURL() {
  return "wss://" + std::string(gateway::kProductDomain) + "/tunnel";
}

}  // namespace vantle::cli
