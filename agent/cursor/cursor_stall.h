// cursor_stall.h: what the turn needs to recover from an agent that fell silent: which
// tool call was still running, the hidden prompt of the one tool-free retry, and the texts
// the user is shown.
//
// CursorOpenTools follows the running prompt's "tool_call" and "tool_call_update"
// notifications; when the prompt goes idle, activeName names a tool whose call had not
// ended. Only such a stall is retried (in a new process, with recoveryPrompt), once.
//
//   tools.onNotify(method, params);          // on the connection's reader
//   std::string tool = tools.activeName();   // "" when no tool was running
//   if (tool.empty()) report(idleErrorText(""));
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vantle::cursor {

// kRecoveryMarker: opens the recovery prompt; the history drops user text that holds it.
inline constexpr std::string_view kRecoveryMarker = "<vantle-cursor-recovery>";

// recoveryPrompt: the marker, a line feed, and the request to answer from the tool results
// already in the conversation without calling `toolName` (or any tool) again.
std::string recoveryPrompt(std::string_view toolName);

// idleErrorText: the stall report, naming the tool when one was running.
std::string idleErrorText(std::string_view toolName);

// toolDisplayName: a tool call's name in the other backends' vocabulary, by its kind:
// Read, Write (an edit that creates a file) or Edit, WebSearch or Grep, WebFetch, Bash,
// Agent, EnterPlanMode; otherwise its own name, or "Tool".
std::string toolDisplayName(std::string_view kind, std::string_view name, bool createsFile);

class CursorOpenTools {
 public:
  // onNotify: a "session/update" of kind "tool_call" or "tool_call_update" merges into
  // the call of its toolCallId; everything else is ignored.
  void onNotify(const std::string& method, const boost::json::value& params);
  // reset: at the start of every prompt.
  void reset();
  // activeName: the display name of a call that is neither completed, failed nor
  // cancelled; "" when none is.
  std::string activeName() const;

 private:
  struct Call {
    std::string kind, name, status;
    bool createsFile = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Call> calls_;
};

}  // namespace vantle::cursor
