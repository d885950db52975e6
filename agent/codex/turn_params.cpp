#include "agent/codex/turn_params.h"

#include <boost/json.hpp>

#include <cctype>

#include "agent/core/session/session.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/image_prompt.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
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
  return {{"type", "workspaceWrite"}};
}

json::array codexTurnInput(const core::queuedTurn& turn) {
  json::array images;
  json::array kept;
  for (const json::value& entry : turn.images) {
    if (!entry.is_object()) continue;
    const json::value* p = entry.as_object().if_contains("path");
    if (!p || !p->is_string() || p->as_string().empty()) continue;
    std::string_view path = p->as_string();
    if (!core::inlineImageType(path).empty()) {
      images.push_back(json::object{{"path", path}, {"type", "localImage"}});
    } else {
      kept.push_back(entry);
    }
  }
  std::string text = kept.empty() ? turn.prompt : core::buildImagePrompt(kept, turn.prompt);
  json::array out;
  if (!text.empty()) out.push_back(json::object{{"text", text}, {"type", "text"}});
  for (auto& image : images) out.push_back(std::move(image));
  if (out.empty()) out.push_back(json::object{{"text", ""}, {"type", "text"}});
  return out;
}

std::string codexClientMessageID(int64_t userMsgSeq) { return "vantle-" + std::to_string(userMsgSeq); }

bool codexAuthStale(std::string_view text) {
  std::string t = lower(text);
  return t.find("access token could not be refreshed") != std::string::npos ||
         t.find("please sign in again") != std::string::npos;
}

}  // namespace vantle::codex
