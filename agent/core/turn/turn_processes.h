// turn_processes.h: every process a turn started ends with the turn.
//
// A CLI runs its commands outside its own process group, and a command may start a group or
// session of its own, so neither the CLI's group nor its tree is enough once the CLI has
// died. Each turn's CLI therefore carries a marker in its environment naming its session's
// PID file, which every process below it inherits; at the end of the turn, at the agent's
// shutdown and at the next start, what still carries it is ended.
//
//   env.push_back(turnMarker(manager, id));            // when starting the turn's CLI
//   endTurnProcesses(manager, id);                     // once the turn has ended
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantle::core {

class SessionManager;

// kTurnMarkerVariable: the environment variable of the marker.
inline constexpr std::string_view kTurnMarkerVariable = "VANTLE_TURN";

// turnMarker: "VANTLE_TURN=<the session's turn PID file>", unique to the session and to the
// agent's data folder; "" without a manager.
std::string turnMarker(const SessionManager* manager, std::string_view sessionId);

// kAgentMarkerVariable and agentMarker: the marker of a session's agent that outlives its
// turns (a Cursor agent), "VANTLE_SESSION_AGENT=<the session's turn PID file>". What its
// prompts start inherits it, also what leaves the agent's tree; the turn's end does not end
// what carries it, the shutdown does. "" without a manager.
inline constexpr std::string_view kAgentMarkerVariable = "VANTLE_SESSION_AGENT";
std::string agentMarker(const SessionManager* manager, std::string_view sessionId);

// kTurnProcessGrace: how long a turn's leftover processes have between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kTurnProcessGrace{1'000};

// endTurnProcesses: ends every process that carries the session's marker.
void endTurnProcesses(const SessionManager* manager, std::string_view sessionId);

// endAllTurnProcesses: ends every process that carries the turn or agent marker of any
// session of the manager's sessions folder (the shutdown's last step).
void endAllTurnProcesses(const SessionManager& manager);

// reapOrphanTurns: at start-up, after the sessions are loaded and before any turn starts:
// ends what an earlier run of this agent left running for its sessions and deletes every
// "*.turn.pid" file. A PID file's process is ended only when its environment carries the
// session's marker, so a number handed to another process since is never signalled. A
// session whose turn was so cut short shows kAgentStoppedText as that turn's interrupted
// end, and is saved.
void reapOrphanTurns(SessionManager& manager);

}  // namespace vantle::core
