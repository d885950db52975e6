// version.h: the agent's version text and the User-Agent it sends.
//
// A release build sets VANTLE_VERSION to its eight-digit date stamp ("20261106"); any
// other text, such as the default "dev", marks a development build.
//
//   writeJSON(w, {{"version", kVersion}});
//   headers.set("User-Agent", kUserAgent);
#pragma once

#include <string_view>

#ifndef VANTLE_VERSION
#define VANTLE_VERSION "dev"
#endif

namespace vantle::server {

// kVersion: the build's version text.
inline constexpr std::string_view kVersion = VANTLE_VERSION;

// kUserAgent: "vantle/<os>-<arch>/<version>"; this build runs on 64-bit Linux only.
inline constexpr std::string_view kUserAgent = "vantle/Linux-amd64/" VANTLE_VERSION;

}  // namespace vantle::server
