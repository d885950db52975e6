// effort_names.h: the reasoning-effort names the Codex app server and the Cursor agent
// share. The phone offers the top level as "ultracode" (the Claude CLI's name); these
// CLIs call it "ultra".
//
//   params["effort"] = codexEffort(session.effort);          // "ultracode" -> "ultra"
//   model.efforts.push_back(codexEffortToVANTLE(level));     // "ultra" -> "ultracode"
#pragma once

#include <string>
#include <string_view>

namespace vantle::core {

// codexEffort: the effort sent to the CLI: "" for none, "ultra" for "ultracode", the
// lower-cased word when it is a safe CLI word, else "" (left out).
std::string codexEffort(std::string_view effort);

// codexEffortToVANTLE: a level the CLI offers, as the phone shows it: "ultra" becomes
// "ultracode".
std::string codexEffortToVANTLE(std::string_view effort);

}  // namespace vantle::core
