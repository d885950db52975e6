// turn_hooks.h: what the turn loop calls of the parts that are wired in at start-up.
//
// The interrupted-partial file, the message store's caches and the thinking store are
// reached through these hooks, so the turn loop and the backends stay testable and free of
// those parts. Every hook defaults to doing nothing.
// Start-up makes their parts before the session manager and hands the hooks to it in its
// Services, so every part a hook calls exists before any session does.
//
//   TurnHooks hooks;
//   hooks.writeInterrupted = [&files](const std::string& id, const std::string& text) {
//     files.writeInterrupted(id, text);
//   };
//   SessionManager manager({.dataDir = dir, .services = {.turnHooks = hooks}});
#pragma once

#include <functional>
#include <string>

#include "agent/core/store/pending_file.h"

namespace vantle::core {

// TurnHooks: each hook is called from a turn task; none may take a session's `mu`,
// the manager's lock or the dispatch lock. An empty std::function counts as "do nothing".
struct TurnHooks {
  // clearInterrupted: removes the session's interrupted partial; at the start of a turn.
  std::function<void(const std::string& sessionId)> clearInterrupted{};
  // keepInterrupted: keeps the partial of the turn before, which failed, in its place for
  // good; at the start of a turn, instead of clearInterrupted.
  std::function<void(const std::string& sessionId)> keepInterrupted{};

  // writeInterrupted: stores the partial text of a turn that failed or was stopped.
  // Called with the session's `mu` held, so it may only touch its file.
  std::function<void(const std::string& sessionId, const std::string& text)>
      writeInterrupted{};

  // recordFailedSend: keeps a send whose CLI could not be started, `send.error` its reason,
  // in its place in the history; at the end of its turn, under the dispatch lock. False
  // when the record could not be written: the turn's end then keeps the message queued.
  std::function<bool(const std::string& sessionId, const PendingEntry& send)> recordFailedSend{};

  // invalidateHistory: makes the message store reload the session's history; after every
  // turn, under the dispatch lock.
  std::function<void(const std::string& sessionId)> invalidateHistory{};

  // appendThinking: adds streamed thinking text to the thinking store under the message
  // key its backend streams it with; from a backend's stream reader.
  std::function<void(const std::string& sessionId, const std::string& messageKey,
                     const std::string& delta)>
      appendThinking{};
};

}  // namespace vantle::core
