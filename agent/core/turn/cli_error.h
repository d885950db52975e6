// cli_error.h: classifies a coding CLI's error output for turn telemetry.
//
// Only the first non-blank line counts. It is matched against a fixed table of error
// classes; a line no class knows gets "unknown" and a fingerprint that groups like
// messages without carrying their details (quoted names, paths and numbers are blanked).
//
//   CLIErrorClass e = classifyCLIError(stderrText);
//   session.lastErrClass = e.errorClass;   // "auth_required", "cli_missing", ..., "unknown"
//   session.lastErrFp = e.fingerprint;     // 8 hex digits, or ""
#pragma once

#include <string>
#include <string_view>

namespace vantle::core {

// The error classes, in the order they are tried.
inline constexpr std::string_view kErrAuthRequired = "auth_required";
inline constexpr std::string_view kErrCLIMissing = "cli_missing";
inline constexpr std::string_view kErrRateLimited = "rate_limited";
inline constexpr std::string_view kErrOverloaded = "overloaded";
inline constexpr std::string_view kErrModelNotFound = "model_not_found";
inline constexpr std::string_view kErrNetwork = "network";
inline constexpr std::string_view kErrDisk = "disk";
inline constexpr std::string_view kErrUnknown = "unknown";

// CLIErrorClass: the class of one error output and, for "unknown" only, its fingerprint.
struct CLIErrorClass {
  std::string errorClass;   // "" when the text has no non-blank line
  std::string fingerprint;  // "" unless errorClass is "unknown" and something was left

  bool operator==(const CLIErrorClass&) const = default;
};

// classifyCLIError: classifies `text` by its first non-blank line, lower-cased:
//   ("", "") for empty or blank-only text;
//   (class, "") when the line contains one of a class's substrings (first class wins);
//   ("unknown", "") when the line, with quoted stretches, paths and white space blanked
//     and digit runs turned into "0", is empty;
//   ("unknown", fp) otherwise, fp the first 8 hex digits of that normalised line's SHA-256.
CLIErrorClass classifyCLIError(std::string_view text);

// firstLine: the first line (split at line feeds) that is non-empty after trimming white
// space at both ends, trimmed; "" when there is none. A trailing carriage return is
// trimmed with the rest.
std::string firstLine(std::string_view text);

// lowerUnicode: `text` with every UTF-8 encoded letter mapped to its lower case (simple
// per-character mapping of Unicode, not only ASCII). Bytes that are not valid UTF-8 are
// kept as they are. Shared with the model-name matching of pricing.h.
std::string lowerUnicode(std::string_view text);

}  // namespace vantle::core
