// cursor_stall.h: what the turn needs to recover from an agent that fell silent: the
// hidden prompt of the one tool-free retry, and the texts the user is shown. Only a stall
// while a tool call was running (CursorUpdateState::activeToolName) is retried, once, in a
// new process.
//
//   if (tool.empty()) report(idleErrorText(""));
//   else retry(recoveryPrompt(tool));
#pragma once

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

}  // namespace vantle::cursor
