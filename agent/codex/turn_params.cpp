/*
 * Translates a session's permission mode, prompt and attachments into the values a Codex request
 * carries, and recognises a stale sign-in from error text. The functions keep no state. The
 * sandbox name from codexApprovalPolicy is meant to be passed to codexSandboxPolicy, which
 * respells it for a turn, so the names in the two must stay in step.
 */
#include "agent/codex/turn_params.h"

#include <boost/json.hpp>

#include <cctype>

#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/image_prompt.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::pair<std::string, std::string> codexApprovalPolicy(std::string_view mode) {
  if (mode == "plan") return {"untrusted", "read-only"};
  if (mode == "acceptEdits") return {"on-request", "workspace-write"};
  if (mode == "bypassPermissions") return {"never", "danger-full-access"};
  return {"untrusted", "workspace-write"};
}

json::object codexSandboxPolicy(std::string_view sandbox) {
  if (sandbox == "read-only") return {{"type", "readOnly"}};
  if (sandbox == "danger-full-access") return {{"type", "dangerFullAccess"}};
  // A name that matches neither test above also ends here, so a misspelt sandbox becomes
  // workspaceWrite without an error.
  return {{"type", "workspaceWrite"}};
}

json::array codexTurnInput(std::string_view prompt, const core::TurnAttachments& attachments) {
  std::string text = attachments.kept.empty() ? std::string(prompt)
                                              : core::buildImagePrompt(attachments.kept, prompt);
  json::array out;
  if (!text.empty()) out.push_back(json::object{{"text", text}, {"type", "text"}});
  for (const core::InlineImage& image : attachments.images) {
    out.push_back(json::object{{"path", image.path}, {"type", "localImage"}});
  }
  if (out.empty()) out.push_back(json::object{{"text", ""}, {"type", "text"}});
  return out;
}

std::string codexClientMessageID(int64_t userMsgSeq) { return "vantle-" + std::to_string(userMsgSeq); }

bool codexAuthStale(std::string_view text) {
  // The phrases searched for must stay in lower case, since they are compared with lowered text.
  std::string t = lower(text);
  return t.find("access token could not be refreshed") != std::string::npos ||
         t.find("please sign in again") != std::string::npos;
}

}  // namespace vantle::codex
