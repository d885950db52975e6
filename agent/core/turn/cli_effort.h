// cli_effort.h: the reasoning-effort names of the CLIs that call the top level "ultra"
// (the Codex app server and the Cursor agent); the phone offers it as "ultracode" (the
// Claude CLI's name). Here because two backends share them and neither includes the other.
//
//   params["effort"] = cliEffort(session.effort);            // "ultracode" -> "ultra"
//   model.efforts.push_back(phoneEffort(level));             // "ultra" -> "ultracode"
#pragma once

#include <string>
#include <string_view>

namespace vantle::core {

// cliEffort: the effort sent to the CLI: "" for none, "ultra" for "ultracode", the
// lower-cased word when it is a safe CLI word, else "" (left out).
std::string cliEffort(std::string_view effort);

// phoneEffort: a level the CLI offers, as the phone shows it: "ultra" becomes "ultracode".
std::string phoneEffort(std::string_view effort);

}  // namespace vantle::core
