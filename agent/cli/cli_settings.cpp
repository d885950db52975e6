/*
 * Chooses between environment variable, config.json and built-in address for each service the
 * manager contacts. The gateway functions differ in how they treat a variable that is set but
 * empty, so they are not interchangeable.
 */
#include "agent/cli/cli_settings.h"

#include "agent/gateway/gateway_settings.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/paths.h"
#include "agent/server/release_download.h"

namespace vantle::cli {

std::string builtinGatewayURL() { return "wss://" + gateway::productDomain() + "/tunnel"; }

std::string configuredGatewayURL(const core::ConfigFile& file) {
  return lookupEnv("VANTLE_GATEWAY_URL").value_or(file.gatewayURL);
}

std::string loginGatewayURL() {
  std::string env = getEnv("VANTLE_GATEWAY_URL");
  return env.empty() ? builtinGatewayURL() : env;
}

std::string remoteGatewayURL(const core::ConfigFile& file) {
  // The built-in address applies only when the variable is unset and the file has none. A variable
  // set to "" yields "" even if the file names a gateway, and remoteAccessOf then reports the
  // gateway missing.
  if (!lookupEnv("VANTLE_GATEWAY_URL") && file.gatewayURL.empty()) return builtinGatewayURL();
  return configuredGatewayURL(file);
}

std::string RemoteAccess::needs() const { return gateway::remoteAccessNeeds(gatewayMissing, webAppMissing); }

RemoteAccess remoteAccessOf(const core::ConfigFile& file) {
  const std::string gatewayURL = remoteGatewayURL(file);
  return {.gatewayMissing = gatewayURL.empty() || namesPlaceholderHost(gatewayURL),
          .webAppMissing = namesPlaceholderHost(webAppAddress(file))};
}

std::string webAppAddress(const core::ConfigFile& file) { return gateway::hostedWebApp(core::appURLSetting(file)); }

std::string updateSiteURL(const core::ConfigFile& file) { return server::updateBaseURL(core::updateURLSetting(file)); }

}  // namespace vantle::cli
