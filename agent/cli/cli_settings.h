// cli_settings.h: the addresses the command-line manager works with, and whether remote
// access has what it needs.
//
// The build's own addresses are settings (gateway_settings.h); until the service has real
// ones they are placeholders under the reserved name "invalid", which count as not
// configured and are never looked up (placeholder_host.h). Each is set by its variable or
// by its key of config.json, which a login saves. The commands that need them (login,
// share, upgrade) say which setting is missing and end with status 1; status and help say
// it too.
//
//   RemoteAccess r = remoteAccessOf(core::loadConfigFile());
//   if (!r.ready()) fmt::print(stderr, "error: {}\n", r.needs());
#pragma once

#include <string>

#include "agent/core/config/config.h"

namespace vantle::cli {

// builtinGatewayURL: the gateway's tunnel on the build's gateway domain, written to
// config.json after a login when VANTLE_GATEWAY_URL is empty.
std::string builtinGatewayURL();

// configuredGatewayURL: the gateway the server and `share` use: VANTLE_GATEWAY_URL
// whenever it is set (even empty), else the file's gatewayURL.
std::string configuredGatewayURL(const core::ConfigFile& file);

// loginGatewayURL: the gateway a login saves: VANTLE_GATEWAY_URL when not empty, else
// builtinGatewayURL().
std::string loginGatewayURL();

// remoteGatewayURL: the gateway remote access goes through, as `status`, `share` and
// `help` judge it: the configured one, else (nothing set anywhere) the one a login would
// save.
std::string remoteGatewayURL(const core::ConfigFile& file);

// RemoteAccess: which of the two addresses of remote access is missing: the gateway
// (empty or a placeholder) and the hosted web app (a placeholder).
struct RemoteAccess {
  bool gatewayMissing = false;
  bool webAppMissing = false;

  bool ready() const { return !gatewayMissing && !webAppMissing; }
  // needs: the line naming what is missing (remoteAccessNeeds).
  std::string needs() const;
};

// remoteAccessOf: remoteGatewayURL and webAppAddress of `file`.
RemoteAccess remoteAccessOf(const core::ConfigFile& file);

// webAppAddress: the hosted web app's address in force (VANTLE_APP_URL, else appURL).
std::string webAppAddress(const core::ConfigFile& file);

// updateSiteURL: the download base in force (VANTLE_UPDATE_URL, else updateURL).
std::string updateSiteURL(const core::ConfigFile& file);

}  // namespace vantle::cli
