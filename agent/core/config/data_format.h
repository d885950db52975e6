// data_format.h: the version of the data folder's format.
//
// The data folder holds what this release writes (session metadata, send receipts, failed
// sends, the usage index). A release that meets records of a later format would hide or
// rewrite what it does not know, so the folder records the newest format written into it,
// ".data-format" ({"version":N}), and a server refuses to start over a newer one than it
// knows. Going back a release is not supported.
//
//   if (auto st = checkDataFormat(config.dataDir); !st) { logLine(st.error().message()); return 1; }
#pragma once

#include <string>

#include "agent/platform/error.h"

namespace vantle::core {

// kDataFormatVersion: the format this release writes. Raise it when a change of what is
// written would be misread by the release before.
inline constexpr int kDataFormatVersion = 1;

// kDataFormatFileName: the file in the data folder that records the format.
inline constexpr const char* kDataFormatFileName = ".data-format";

// checkDataFormat: records kDataFormatVersion in `dataDir` when the folder has no version
// or an older one; fails, touching nothing, when it records a newer one. A file that
// cannot be read as a version is replaced, with a log line; a record that cannot be
// written is only logged.
Status checkDataFormat(const std::string& dataDir);

}  // namespace vantle::core
