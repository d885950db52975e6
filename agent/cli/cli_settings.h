// cli_settings.h: the built-in addresses of the command-line manager, settings of the build.
//
// The values are placeholders under a reserved name until the service has real ones; the
// environment overrides each where the command that uses it says so.
//
//   fmt::print("  Tunnel: {}\n", kHostedWebApp);
#pragma once

#include <string_view>

namespace vantle::cli {

// kProductHost: the product site's host name (gateway and download site), printed without
// a scheme in the help text.
inline constexpr std::string_view kProductHost = "gateway.vantle.invalid";

// kHostedWebApp: the phone's hosted web app, the default origin of the login.
inline constexpr std::string_view kHostedWebApp = "https://app.vantle.invalid";

// kBuiltinGatewayURL: the gateway's tunnel, written to config.json after a login.
inline constexpr std::string_view kBuiltinGatewayURL = "wss://gateway.vantle.invalid/tunnel";

// kBuiltinDownloadBase: where meta.json and the release assets are published.
inline constexpr std::string_view kBuiltinDownloadBase = "https://gateway.vantle.invalid/dl";

}  // namespace vantle::cli
