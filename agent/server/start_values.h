// start_values.h: values derived from the start time and the token.
//
// The build label and the service-worker version go into the web app's page, so a phone
// sees which start it talks to and its service worker refreshes its cache after a
// restart. The file-view key signs the links of the signed file view; it is derived from
// the local access token, so only this agent can make or check them.
//
//   auto now = std::chrono::system_clock::now();
//   std::string label = buildLabel(now);            // "Build 2026-11-06 14:05"
//   std::string sw = serviceWorkerVersion(now);     // "1794060300"
//   std::string key = fileViewKey(token);           // 32 raw bytes
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantle::server {

// kFileViewKeyLabel: the fixed 14 bytes hashed ahead of the token.
inline constexpr std::string_view kFileViewKeyLabel = "vantle-viewkey";
static_assert(kFileViewKeyLabel.size() == 14);

// buildLabel: "Build " and the local date and time of `start` to the minute
// ("Build 2026-11-06 14:05").
std::string buildLabel(std::chrono::system_clock::time_point start);

// serviceWorkerVersion: `start` in whole Unix seconds, in decimal.
std::string serviceWorkerVersion(std::chrono::system_clock::time_point start);

// fileViewKey: SHA-256 over kFileViewKeyLabel followed by the token's bytes (32 bytes).
std::string fileViewKey(std::string_view token);

}  // namespace vantle::server
