/*
 * Builds the two texts used when an agent falls silent, one sent to the agent and one shown to the
 * user, purely from the tool name and with no state.
 */
#include "agent/cursor/cursor_stall.h"

#include <fmt/format.h>

namespace vantle::cursor {

std::string recoveryPrompt(std::string_view toolName) {
  // The marker has to stay in the text: CursorTranscript::appendContent looks for it to keep this
  // prompt out of the history.
  return fmt::format(
      "{}\nThe previous {} batch stalled and was cancelled. "
      "Continue the user's request using tool results already saved in the conversation. "
      "Do not call any tools again. If the results are incomplete, answer with the useful information available.",
      kRecoveryMarker, toolName);
}

std::string idleErrorText(std::string_view toolName) {
  if (toolName.empty()) return "Cursor stopped responding. The turn was cancelled; please retry it.";
  return fmt::format(
      "Cursor stopped responding while running {}. The turn was cancelled; retry it or use another source.",
      toolName);
}

}  // namespace vantle::cursor
