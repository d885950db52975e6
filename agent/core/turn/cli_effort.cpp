/*
 * Translates reasoning-effort names in both directions between the phone's spelling and the one a
 * CLI accepts.
 */
#include "agent/core/turn/cli_effort.h"

#include <cctype>

#include "agent/core/turn/cli_command.h"

namespace vantle::core {

std::string cliEffort(std::string_view effort) {
  if (effort.empty()) return "";
  // Compared before lower-casing, so only this exact spelling is renamed.
  if (effort == "ultracode") return "ultra";
  if (!isSafeCliWord(effort)) return "";
  std::string out(effort);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string phoneEffort(std::string_view effort) {
  return effort == "ultra" ? "ultracode" : std::string(effort);
}

}  // namespace vantle::core
