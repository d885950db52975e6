// transcript_text.h: the small text rules of the Claude transcript reader: times, slash
// commands, local-command output and background-task notifications as the CLI tags them
// inside user texts. Pure functions.
//
//   parseCLITime("2026-01-02T03:04:05.678Z");                  // 1767323045678
//   auto cmd = parseCommandMessage("<command-name>/compact</command-name>");
//   if (cmd) use(cmd->name, cmd->args);                          // "/compact", ""
//   summarizeTaskNotification("<task-id>t1</task-id><status>failed</status>");
//   // "failed: Background agent t1 reported back"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::claude {

// parseCLITime: an RFC 3339 time in milliseconds since the epoch; 0 for empty or
// unparsable text.
int64_t parseCLITime(std::string_view text);

// CommandMessage: a slash command recorded as a user text.
struct CommandMessage {
  std::string name;  // with its leading "/"
  std::string args;  // trimmed; "" when there is none
};

// parseCommandMessage: the first <command-name> element, trimmed, must be an optional "/"
// followed by an ASCII letter or digit and then letters, digits, "_", ":", "." or "-";
// a missing "/" is added. args is the first <command-args> element, trimmed.
std::optional<CommandMessage> parseCommandMessage(std::string_view text);

// localCommandOutput: the trimmed content of the first <local-command-stdout> element
// (possibly empty), or nullopt when there is none.
std::optional<std::string> localCommandOutput(std::string_view text);

// summarizeTaskNotification: "<status>: <summary>" (just the summary when the status is
// empty or "completed"), white space runs collapsed; without a summary "Background agent
// <task-id> reported back" (or "Background agent reported back" without a task ID).
std::string summarizeTaskNotification(std::string_view text);

}  // namespace vantle::claude
