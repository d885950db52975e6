// release_update.h: the `upgrade` command: the release of the download site
// (server/release_download.h), downloaded, verified and run as the installer.
//
//   return runUpgrade();
#pragma once

namespace vantle::cli {

// runUpgrade: the `upgrade` command.
int runUpgrade();

}  // namespace vantle::cli
