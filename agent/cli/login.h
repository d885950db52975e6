// login.h: logging this machine in to the gateway, by device code (the main flow) or by a
// browser on this machine that comes back to a loopback callback (`login --browser`).
//
// Every request to the gateway has a 30 s time-out, and Ctrl+C cancels the device login
// at once, also in the middle of a request. Texts from the gateway are printed without
// their control characters (withoutControls), and only http(s) links are handed to a browser.
//
//   core::ConfigFile record = core::loadConfigFile();
//   if (auto st = doDeviceLogin(record); !st) fmt::print("skipped: {}\n", st.error().message());
#pragma once

#include <string>
#include <string_view>

#include "agent/cli/cli_settings.h"
#include "agent/core/config/config.h"
#include "agent/platform/error.h"

namespace vantle::cli {

// deviceLoginOrigin: VANTLE_GATEWAY_ORIGIN when non-empty, else the HTTP origin of a
// non-empty VANTLE_GATEWAY_URL, else the hosted web app (webAppAddress of `file`).
std::string deviceLoginOrigin(const core::ConfigFile& file);

// loginAccessOf: what a login lacks with `file` and this environment (a placeholder as the
// gateway, or as the hosted web app when that is the login's origin); ready when a login
// can be tried.
RemoteAccess loginAccessOf(const core::ConfigFile& file);

// doDeviceLogin: the device flow; on success the credentials are saved and the record's
// gatewayURL set, with appURL and updateURL from VANTLE_APP_URL and VANTLE_UPDATE_URL
// when they are set (so that an agent started without this shell's environment finds
// them), and saved. Errors: what remote access needs when the gateway or the
// login's origin is a placeholder (nothing is asked then), the request errors, "login
// timed out or cancelled", "failed to save credentials: ...".
Status doDeviceLogin(core::ConfigFile& record);

// runLoginDevice, runLoginBrowser: the `login` and `login --browser` commands.
int runLoginDevice();
int runLoginBrowser();

// saveCredentials: credentials.json as {"token", "slug"} indented by two blanks, written
// to a temporary file at 0600 and renamed into place (folder 0700).
Status saveCredentials(std::string_view token, std::string_view slug);

// openBrowser: starts xdg-open with `url` (no shell, not waited for) when it is an http or
// https URL without control characters or blanks; whether it started.
bool openBrowser(const std::string& url);

}  // namespace vantle::cli
