// command_usage.h: what every command answers before it does anything: its usage for
// -h/--help, the version for -V/--version, and a usage error for words it does not take.
//
// `setup` and `share` parse their own options (and answer help there); every other command
// takes a fixed set of words, checked here, so that `vantle stop --help` never stops anything.
//
//   if (std::optional<int> rc = answerBeforeRunning(command, rest)) return *rc;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::cli {

// printVersion: "vantle <version>" on standard output.
void printVersion();

// isVersionWord: "-V", "--version" or "version".
bool isVersionWord(std::string_view word);

// usageError: the one-line usage error of `command` ("" for the bare program) on standard
// error, with the pointer to its --help; returns the usage-error status 2.
int usageError(std::string_view command, std::string_view message);

// answerBeforeRunning: the exit status when `command` with `args` is a question (help,
// version) or a usage error, answered here; nothing when the command is to run. An
// unknown command is a usage error.
std::optional<int> answerBeforeRunning(std::string_view command, const std::vector<std::string>& args);

}  // namespace vantle::cli
