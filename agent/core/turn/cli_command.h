// cli_command.h: starting a coding CLI as a child process and logging its error stream.
//
// Every CLI child (the Claude turn, the Codex app server, the Cursor agent, git) is
// described by newCommand, so each one runs in a process group of its own and is ended
// as a group (ChildProcess::KillGroup, or the ChildProcess destructor). drainCLIStderr
// logs a child's error stream line by line on a task of its own. emitBackendWire numbers
// one backend event and broadcasts it as a "stream" live event through the hub of the
// session's services (none: the event goes nowhere). What a CLI writes reaches the log only
// through printable (log_text.h, included here for every CLI's reader).
//
//   auto child = ChildProcess::Spawn(newCommand(dir, options.codexBin, {"app-server"}));
//   if (!child) return fail(child.error().wrap("start codex"));
//   std::jthread drain([&c = *child] {
//     drainCLIStderr("codex", [&c](char* b, size_t n) { return c.readStderr(b, n); });
//   });
//   emitBackendWire(session, errorResultPayload("Cannot persist turn dispatch"));
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"
#include "agent/platform/log_text.h"
#include "agent/platform/process.h"

namespace vantle::core {

class Session;

// isCommandScript: whether `program` names a command-interpreter script: the text from
// the last "." after the last "/" or "\" is ".cmd" or ".bat" in any case. A folder name
// ending in ".cmd" does not count, nor a name without an extension. On Windows such a
// script must be run through "cmd.exe /c"; here newCommand runs every file directly
// (a script with a shebang line works as it is), so this only documents the rule.
bool isCommandScript(std::string_view program);

// isSafeCliWord: non-empty, and only ASCII letters, digits, ".", "_" and "-": a word (a
// model name, an effort level, a CLI session ID) that may go to a CLI as one argument or
// control value, or into a command line shown to the user, as it stands.
bool isSafeCliWord(std::string_view word);

// newCommand: the child process description of `program` with `args`, run in `dir` ("" =
// our folder), with our environment. The program is looked up on PATH unless it holds a
// "/". Standard input, output and error are pipes for the caller. The child gets a
// process group of its own, so KillGroup ends it together with whatever it started.
SpawnOptions newCommand(std::string dir, std::string program, std::vector<std::string> args);

// StreamReader: one read of at most `n` bytes into `buf`; 0 means end of stream.
using StreamReader = std::function<Result<size_t>(char* buf, size_t n)>;

// drainCLIStderr: reads a child's error stream to its end and logs every non-blank line
// as "[<label>] stderr: <text>". A line is cut to its first 4096 bytes and trimmed; a
// line longer than the 16 KiB read buffer is logged once, with " [truncated]" appended,
// and the rest of it is skipped. End of stream returns quietly; any other read error is
// logged once as "[<label>] stderr read: <error>". Never fails its caller.
void drainCLIStderr(std::string_view label, const StreamReader& read);

// drainCLIStderr: the same over a file descriptor (read(2), EINTR retried); the
// descriptor is not closed.
void drainCLIStderr(std::string_view label, int fd);

// emitBackendWire: sends one backend event, shaped like a Claude stream-json line, as a
// "stream" live event: under the session's mu it increments `seq` and takes the new value
// and the time (and notes it as the in-flight turn's wireSeqCursor); outside the lock it builds the envelope (the payload's keys sorted at
// every level) and broadcasts it through session.services().hub. The counter advances
// even when there is no hub.
void emitBackendWire(Session& session, const boost::json::object& payload);

class Hub;

// failTurnStart: RunTurn's report that the session's CLI could not be started, or did not
// take the turn's message, for `reason`: shows it as the turn's error (an error result,
// numbered like emitBackendWire, through `hub`, or the session's own hub when null) and
// keeps it as the turn's startFailure, so that the turn's end keeps each of the turn's
// sends in its place with the reason after it. RunTurn then returns 1. Not for an error
// after the CLI took the message: that turn's history is the CLI's.
void failTurnStart(Session& session, std::string_view reason, Hub* hub = nullptr);

}  // namespace vantle::core
