#include "agent/core/turn/turn_queue.h"

#include <condition_variable>
#include <csignal>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/events/activity.h"
#include "agent/core/turn/backend.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/turn_processes.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/config/pricing.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_locks.h"
#include "agent/core/session/session_file_names.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

int64_t millisBetween(system_clock::time_point from, system_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// callHook runs a wired-in hook; a hook that throws is logged and otherwise ignored, so a
// fault in a neighbouring part never leaves a turn half settled.
template <class Fn, class... Args>
void callHook(std::string_view sessionId, std::string_view what, const Fn& fn,
              Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    logf("[{}] {} failed: {}", sessionId, what, e.what());
  } catch (...) {
    logf("[{}] {} failed", sessionId, what);
  }
}

// requeueUnacknowledgedSteers: a message steered into a turn that ended in error before
// the CLI showed it took the message up would be lost with the turn: it goes back to the
// head of the queue, in its order, to run next. Under the session's mu.
void requeueUnacknowledgedSteers(Session& s) {
  for (auto it = s.activeSends.rbegin(); it != s.activeSends.rend(); ++it) {
    // The turn's own message is not run again: its error is the turn's.
    if (!it->unacknowledged || &*it == &s.activeSends.front()) continue;
    QueuedTurn t = *it;
    t.unacknowledged = false;
    t.held = false;
    t.steering = false;
    logf("[{}] the CLI never took up steered message {} - queued to run next", s.id, t.userMsgSeq);
    s.queue.push_front(std::move(t));
  }
}

// settleDeleted: a deleted session's turn settles quietly: no event, nothing saved. Under
// the session's mu.
void settleDeleted(Session& s, const SessionManager* manager) {
  s.currentProcess.reset();
  s.currentStdin.reset();
  s.activeSends.clear();
  s.inFlightTurn.reset();
  s.lastResult.reset();
  s.processing = false;
  // The runner may have written its PID file after Delete removed the session's files.
  (void)removeFile(turnPidPath(manager, s.id));
}

// failedEntry: a message no CLI got, as the failed-sends file keeps it.
PendingEntry failedEntry(const QueuedTurn& t, std::string error) {
  return {.msgSeq = t.userMsgSeq,
          .txnId = t.txnID,
          .clientId = t.clientID,
          .text = t.prompt,
          .images = t.images,
          .ts = t.acceptedAt,
          .error = std::move(error)};
}

// takeFailedStartSends: the turn's messages when its CLI could not be started: no CLI got
// them, so they stay in the history with the reason. A message whose send is still
// steering it is left to that send, which queues it again once the steer is refused; one
// steered in that the CLI never took up runs next (requeueUnacknowledgedSteers), or stays
// unread after a stop (takeUnreadSteers).
// Under the session's mu.
std::vector<PendingEntry> takeFailedStartSends(Session& s) {
  std::vector<PendingEntry> failed;
  if (s.startFailure.empty()) return failed;
  for (QueuedTurn& t : s.activeSends) {
    // A steered message the CLI never took up is the steer's: run next, or kept as unread.
    if (t.steering || (t.unacknowledged && &t != &s.activeSends.front())) continue;
    failed.push_back(failedEntry(t, s.startFailure));
    t.unacknowledged = false;  // recorded once
  }
  s.startFailure.clear();
  return failed;
}

// takeUnreadSteers: a stopped turn's messages that nothing the CLI wrote showed it took
// up (steered ones, which the stop's interrupt cleared from the CLI's own queue, or the
// first one of a CLI stopped before it began): they stay in the history with
// kStoppedUnreadText. Under the session's mu.
void takeUnreadSteers(Session& s, std::vector<PendingEntry>& failed) {
  for (QueuedTurn& t : s.activeSends) {
    if (!t.unacknowledged) continue;
    t.unacknowledged = false;
    failed.push_back(failedEntry(t, std::string(kStoppedUnreadText)));
  }
}

}  // namespace

TurnResult readTurnResult(const std::optional<json::object>& result) {
  TurnResult r;
  if (!result) return r;
  const json::object& o = *result;
  if (const auto* v = jsonField(o, "is_error"); v && v->is_bool()) r.isError = v->as_bool();
  // Any JSON number counts: a CLI may write 1200 as well as 1200.0.
  r.durationMs = toInt64(jsonField(o, "duration_ms"));
  r.numTurns = toInt64(jsonField(o, "num_turns"));
  if (const json::object* u = jsonObject(o, "usage")) {
    r.usage = TurnUsage{.inputTokens = toInt64(jsonField(*u, "input_tokens")),
                        .outputTokens = toInt64(jsonField(*u, "output_tokens"))};
  }
  return r;
}

std::string_view turnOutcome(bool stopRequested, int exitCode, bool isError,
                             bool tokenStreamed) {
  if (stopRequested) return kOutcomeInterrupted;
  if (exitCode != 0 || isError) return kOutcomeError;
  if (tokenStreamed) return kOutcomeOk;
  return kOutcomeEmpty;
}

std::optional<CompactionForecast> compactionForecast(
    const std::map<std::string, int64_t>& ctxTracking, const Pricing& pricing) {
  std::string model;
  int64_t count = 0;
  for (const auto& [m, tokens] : ctxTracking) {
    if (tokens > count) {
      model = m;
      count = tokens;
    }
  }
  if (count <= 0) return std::nullopt;
  auto threshold = static_cast<int64_t>(static_cast<double>(pricing.ctxWindowTokens(model)) * 0.85);
  if (count < threshold) return std::nullopt;
  return CompactionForecast{std::move(model), count};
}

bool turnStopped(Session& session) {
  std::lock_guard lock(session.mu);
  return session.stopRequested || session.deleted;
}

bool agentStopping(const Session& session) { return session.manager && session.manager->IsShuttingDown(); }

void persistStop(Session& session) {
  if (session.manager == nullptr) return;
  (void)session.manager->Save(session.id);  // Save logs its own failure
  clearPermissions(session);
}

QueuedTurn queuedTurnOf(const PendingEntry& send) {
  return {.prompt = send.text,
          .images = send.images,
          .userMsgSeq = send.msgSeq,
          .txnID = send.txnId,
          .clientID = send.clientId,
          .acceptedAt = send.ts};
}

void recordStoppedSends(Session& session, const std::vector<QueuedTurn>& turns) {
  if (turns.empty()) return;
  {
    std::lock_guard lock(session.mu);
    if (session.deleted) return;
  }
  const auto& record = session.services().turnHooks.recordFailedSend;
  for (const QueuedTurn& t : turns) {
    callHook(session.id, "record stopped send", record, session.id,
             failedEntry(t, std::string(kStoppedUnreadText)));
  }
  if (const auto& invalidate = session.services().turnHooks.invalidateHistory) {
    callHook(session.id, "invalidate history", invalidate, session.id);
  }
}

void reserveStoppedSendsReason(Session& session, bool emptiedAny) {
  const bool unread = emptiedAny || std::any_of(session.activeSends.begin(), session.activeSends.end(),
                                                [](const QueuedTurn& t) { return t.unacknowledged; });
  if (unread && !session.deleted) ++session.acceptedMsgSeq;
}

StopMark markStopped(Session& session) {
  StopMark mark;
  std::deque<QueuedTurn> emptied;
  {
    std::lock_guard lock(session.mu);
    emptied.swap(session.queue);
    reserveStoppedSendsReason(session, !emptied.empty());
    session.stopRequested = true;
    ++session.stopVersion;
    mark = {.deleted = session.deleted, .cliSessionId = session.cliSessionId};
  }
  persistStop(session);
  recordStoppedSends(session, {emptied.begin(), emptied.end()});
  return mark;
}

std::string turnPidPath(const SessionManager* manager, std::string_view sessionId) {
  if (manager == nullptr) return {};
  return sessionFilePath(manager->SessionsDir(), sessionId, kTurnPidSuffix);
}

// TurnQueue::Impl: the queue's state, shared with every task it starts, so that a task
// that outlives the TurnQueue still finds it.
class TurnQueue::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(TurnQueueOptions options) : options_(std::move(options)) {}

  // The operations that start tasks or run in them; TurnQueue's others need no shared
  // state.
  void scheduleQueue(const std::shared_ptr<Session>& session);
  void processQueue(const std::shared_ptr<Session>& session);
  int runningTasks() const;
  // waitForTasks: waits up to `limit` for every task to finish; the number left.
  int waitForTasks(std::chrono::milliseconds limit);

  const TurnQueueOptions options_;

 private:
  // TurnEnd: what a settled turn announces once the session lock is let go.
  struct TurnEnd {
    TurnDoneFields done{};
    TurnEvent event{};
    NotifySubject subject{};
    std::vector<PendingEntry> failedSends{};
    int64_t turnMsgSeq = 0;  // the message the turn was started for
    bool stopped = false;    // its messages are not to run again
  };

  // complete: settles the turn under the dispatch lock, announces its end, saves it and
  // lets the queue go on.
  void complete(const std::shared_ptr<Session>& session, int exitCode,
                const std::string& backendName, std::string cliVersion);
  // settleTurn: the turn's outcome and its end in the session's state; under mu.
  void settleTurn(Session& s, int exitCode, bool agentStopped, TurnEnd& end);
  // keepPartialText: the message that was streaming when the turn failed or stopped goes
  // to the history; under mu.
  void keepPartialText(Session& s, int exitCode, bool agentStopped);
  // keepFailedSends: records each message of the turn that no CLI got; one whose record
  // could not be written goes back to the head of the queue, in order, rather than being
  // lost (unless the turn was stopped): the metadata saved next keeps it, and it runs at
  // the next schedule (a send, a restart), not at once, as what kept its record from its
  // file may keep the next start from its CLI too. Whether any went back.
  bool keepFailedSends(Session& s, const TurnEnd& end);
  // announceTurnEnd: the events, hooks, push and telemetry of a settled turn.
  void announceTurnEnd(Session& s, TurnEnd end);
  void broadcast(std::string_view event, const std::string& data) const;
  void spawn(std::function<void()> task);
  const Services& services() const { return options_.manager->services(); }

  mutable std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

TurnQueue::TurnQueue(TurnQueueOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

TurnQueue::~TurnQueue() {
  if (int left = impl_->waitForTasks(impl_->options_.shutdown.drain); left > 0) {
    logf("shutdown: {} turn task(s) still running after {}; not waiting for them", left,
         durationText(impl_->options_.shutdown.drain));
  }
}

void TurnQueue::scheduleQueue(const std::shared_ptr<Session>& session) {
  impl_->scheduleQueue(session);
}
void TurnQueue::processQueue(const std::shared_ptr<Session>& session) {
  impl_->processQueue(session);
}
int TurnQueue::runningTasks() const { return impl_->runningTasks(); }
const TurnQueueOptions& TurnQueue::options() const { return impl_->options_; }

int TurnQueue::Impl::runningTasks() const {
  std::lock_guard lock(tasksMu_);
  return tasks_;
}

int TurnQueue::Impl::waitForTasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait_for(lock, limit, [this] { return tasks_ == 0; });
  return tasks_;
}

void TurnQueue::Impl::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  const SpawnThread start = options_.spawnThread ? options_.spawnThread : SpawnThread(spawnThread);
  auto started = start([self = shared_from_this(), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logf("turn task failed: {}", e.what());
    } catch (...) {
      logf("turn task failed");
    }
    std::lock_guard lock(self->tasksMu_);
    if (--self->tasks_ == 0) self->tasksDone_.notify_all();
  });
  if (started) {
    started->detach();
    return;
  }
  // Counted before the start, so that a task ending at once never takes the count below
  // zero; taken back here, or the destructor would wait for it.
  logf("turn task not started: {}", started.error().message());
  std::lock_guard lock(tasksMu_);
  if (--tasks_ == 0) tasksDone_.notify_all();
}

void TurnQueue::Impl::scheduleQueue(const std::shared_ptr<Session>& session) {
  if (!session || options_.manager->IsShuttingDown()) return;
  {
    std::lock_guard lock(session->mu);
    if (session->deleted || session->processing || session->queue.empty() ||
        session->queue.front().held) {
      return;
    }
  }
  spawn([this, session] { processQueue(session); });
}

void TurnQueue::Impl::broadcast(std::string_view event, const std::string& data) const {
  if (Hub* h = services().hub) h->BroadcastAll(event, data);
}

namespace {

// TurnStart: the turn taken from the head of the queue, and what its start needs of the
// session as it was then.
struct TurnStart {
  QueuedTurn turn;
  int64_t oldMessageCount = 0;
  std::optional<CompactionForecast> forecast;
  int64_t forecastSeq = 0;
  bool previousFailed = false;  // the turn before ended in an error: its partial stays
};

// takeNextTurn: under the session's mu, the queue's first turn made the running one; none
// when the session is gone or busy, its first turn held, or the agent shutting down (the
// queue stays and is saved by the shutdown).
std::optional<TurnStart> takeNextTurn(Session& s, const SessionManager& manager) {
  TurnStart start;
  std::lock_guard lock(s.mu);
  if (s.deleted || s.processing || s.queue.empty() || s.queue.front().held) return std::nullopt;
  if (manager.IsShuttingDown()) return std::nullopt;
  s.processing = true;
  start.previousFailed = s.lastTurn && s.lastTurn->outcome == kOutcomeError;
  start.turn = std::move(s.queue.front());
  s.queue.pop_front();
  s.activeSends.push_back(start.turn);
  start.oldMessageCount = s.messageCount;
  ++s.messageCount;
  s.inFlightTurn = InFlightTurn{.userMsgSeq = start.turn.userMsgSeq, .liveText = {},
                                .startedAt = system_clock::now()};
  s.compactionSeen = false;
  s.stopRequested = false;
  s.steered = false;
  s.firstTokenAt = {};
  s.lastErrClass.clear();
  s.lastErrFp.clear();
  s.startFailure.clear();
  start.forecast = compactionForecast(s.ctxTracking, *s.services().pricing);
  if (start.forecast) start.forecastSeq = ++s.seq;
  return start;
}

}  // namespace

void TurnQueue::Impl::processQueue(const std::shared_ptr<Session>& session) {
  Session& s = *session;
  std::unique_lock dispatch(dispatchLock(s.id));
  std::optional<TurnStart> start = takeNextTurn(s, *options_.manager);
  if (!start) return;
  QueuedTurn& turn = start->turn;
  const int64_t oldMessageCount = start->oldMessageCount;
  const std::optional<CompactionForecast>& forecast = start->forecast;
  const int64_t forecastSeq = start->forecastSeq;
  const bool previousFailed = start->previousFailed;

  // From here on the completion runs on every way out, also when something throws.
  int exitCode = 1;
  std::string backendName = s.services().backends->defaultName();
  std::string cliVersion;
  try {
    if (forecast) {
      broadcast(kEventCompactionStatus,
                compactionStartPayload(s.id, forecastSeq, nowUnixMillis(), forecast->model,
                                       forecast->preTokens));
    }
    if (previousFailed) {
      callHook(s.id, "keep interrupted", services().turnHooks.keepInterrupted, s.id);
    } else {
      callHook(s.id, "clear interrupted", services().turnHooks.clearInterrupted, s.id);
    }
    broadcast(kEventProcessing, processingPayload(s.id, turn.userMsgSeq));
    if (Hub* h = services().hub) h->BroadcastSessionList();
    std::shared_ptr<Backend> backend = backendFor(s);
    if (auto* watching = offered<TurnWatching>(backend.get())) {
      callHook(s.id, "turn start", std::function<void()>([&] { watching->TurnStarting(session); }));
    }

    // Saved with the dispatch lock let go, so that no session sharing it waits for this
    // one's disk; the persist lock orders the session's saves, and no send steers in
    // meanwhile, so a failed save takes back only this turn.
    {
      std::lock_guard lock(s.mu);
      s.turnSaving = true;
    }
    dispatch.unlock();
    bool saved = options_.manager->Save(s.id).has_value();
    {
      std::lock_guard lock(s.mu);
      s.turnSaving = false;
      if (!saved) {
        turn.held = true;
        s.queue.push_front(turn);
        s.activeSends.clear();
        --s.messageCount;
      }
    }

    if (backend) {
      backendName = backend->Name();
      cliVersion = backend->CliVersion();
    }
    if (!saved) {
      emitBackendWire(s, errorResultPayload(kDispatchSaveError));
    } else if (!turnStopped(s)) {
      bool fresh = oldMessageCount == 0;
      // A conversation held in the CLI exists while the session names it.
      auto* files = offered<ConversationFiles>(backend.get());
      if (!fresh && files) fresh = !files->ConversationExists(s);
      if (!backend) {
        logf("[{}] no backend registered to run the turn", s.id);
      } else {
        exitCode = backend->RunTurn(s, turn, fresh);
      }
    } else {
      // Stopped before its CLI started: no CLI got the turn's message, which its end keeps
      // in its place with the reason, as a start that failed.
      std::lock_guard lock(s.mu);
      s.startFailure = std::string(kStoppedUnreadText);
    }
  } catch (const std::exception& e) {
    logf("[{}] turn failed: {}", s.id, e.what());
    exitCode = 1;
  } catch (...) {
    logf("[{}] turn failed", s.id);
    exitCode = 1;
  }
  if (dispatch.owns_lock()) dispatch.unlock();
  // Before the end is announced: nothing the turn started may still write meanwhile.
  endTurnProcesses(options_.manager, s.id);
  complete(session, exitCode, backendName, std::move(cliVersion));
}

void TurnQueue::Impl::complete(const std::shared_ptr<Session>& session, int exitCode,
                         const std::string& backendName, std::string cliVersion) {
  Session& s = *session;
  std::unique_lock dispatch(dispatchLock(s.id));
  TurnEnd end{.done = {.sessionId = s.id, .exitCode = exitCode},
              .event = {.backend = backendName, .cliVersion = std::move(cliVersion), .exitCode = exitCode},
              .subject = {.sessionId = s.id}};
  // A turn the agent's own shutdown cut short was interrupted, not failed; its error
  // says so, before its end.
  bool agentStopped = false;
  {
    std::lock_guard lock(s.mu);
    agentStopped = !s.deleted && exitCode != 0 && !s.stopRequested && agentStopping(s);
  }
  if (agentStopped) emitBackendWire(s, errorResultPayload(kAgentStoppedText));
  {
    std::lock_guard lock(s.mu);
    if (s.deleted) {
      settleDeleted(s, options_.manager);
      return;
    }
    settleTurn(s, exitCode, agentStopped, end);
  }
  const bool waiting = keepFailedSends(s, end);
  announceTurnEnd(s, std::move(end));
  // Saved with the dispatch lock let go, so that no session sharing it waits for this
  // one's disk; the persist lock orders the session's saves. The session stays processing
  // until the end is on disk, so no turn starts before it, and no send steers in meanwhile.
  {
    std::lock_guard lock(s.mu);
    s.turnSaving = true;
  }
  dispatch.unlock();
  (void)options_.manager->Save(s.id);  // Save logs its own failure
  {
    std::lock_guard lock(s.mu);
    s.turnSaving = false;
    s.processing = false;
  }

  if (options_.refreshHistoryMark) {
    spawn([hook = options_.refreshHistoryMark, id = s.id] { hook(id); });
  }
  if (!waiting) scheduleQueue(session);
}

void TurnQueue::Impl::settleTurn(Session& s, int exitCode, bool agentStopped, TurnEnd& end) {
  end.done.seq = ++s.seq;
  TurnResult result = readTurnResult(s.lastResult);
  s.lastResult.reset();
  bool tokenStreamed = s.firstTokenAt != system_clock::time_point{};
  std::string outcome(agentStopped ? kOutcomeInterrupted
                                   : turnOutcome(s.stopRequested, exitCode, result.isError, tokenStreamed));
  auto now = system_clock::now();
  s.lastTurn = LastTurnInfo{.outcome = outcome, .endedAt = rfc3339(now)};
  end.done.durationMs = result.durationMs;
  end.done.numTurns = result.numTurns;
  end.done.usage = result.usage;
  end.done.outcome = outcome;

  TurnEvent& event = end.event;
  event.model = s.model;
  event.effort = s.effort;
  event.outcome = outcome;
  event.errorClass = s.lastErrClass;
  event.errorFp = s.lastErrFp;
  end.stopped = s.stopRequested;
  if (s.inFlightTurn) {
    end.turnMsgSeq = s.inFlightTurn->userMsgSeq;
    event.durationMs = millisBetween(s.inFlightTurn->startedAt, now);
    if (tokenStreamed) event.ttftMs = millisBetween(s.inFlightTurn->startedAt, s.firstTokenAt);
    keepPartialText(s, exitCode, agentStopped);
  }
  end.failedSends = takeFailedStartSends(s);
  if (s.stopRequested) takeUnreadSteers(s, end.failedSends);
  if (outcome == kOutcomeError) requeueUnacknowledgedSteers(s);
  s.inFlightTurn.reset();
  s.currentProcess.reset();
  s.currentStdin.reset();
  s.activeSends.clear();
  s.updatedAt = rfc3339(now);
  end.subject.emoji = s.emoji;
  end.subject.project = s.project;
  end.subject.name = s.name;
}

void TurnQueue::Impl::keepPartialText(Session& s, int exitCode, bool agentStopped) {
  // Only the message that was streaming: the turn's finished messages are in the
  // backend's history already.
  const std::string& partial = s.inFlightTurn->liveText;
  if (agentStopped) {
    const std::string kept = partial.empty() ? std::string(kAgentStoppedText)
                                             : partial + "\n\n" + std::string(kAgentStoppedText);
    callHook(s.id, "write interrupted", services().turnHooks.writeInterrupted, s.id, kept);
  } else if ((exitCode != 0 || s.stopRequested) && !partial.empty()) {
    callHook(s.id, "write interrupted", services().turnHooks.writeInterrupted, s.id, partial);
  }
}

bool TurnQueue::Impl::keepFailedSends(Session& s, const TurnEnd& end) {
  const auto& record = services().turnHooks.recordFailedSend;
  if (!record) return false;
  std::vector<QueuedTurn> back;
  for (const PendingEntry& send : end.failedSends) {
    bool recorded = false;
    callHook(s.id, "record failed send", std::function<void()>([&] { recorded = record(s.id, send); }));
    if (!recorded && !end.stopped) back.push_back(queuedTurnOf(send));
  }
  if (back.empty()) return false;
  std::lock_guard lock(s.mu);
  for (const QueuedTurn& t : back) {
    logf("[{}] message {} queued again: its CLI did not start", s.id, t.userMsgSeq);
    if (t.userMsgSeq == end.turnMsgSeq && s.messageCount > 0) --s.messageCount;  // never ran
  }
  s.queue.insert(s.queue.begin(), back.begin(), back.end());
  return true;
}

void TurnQueue::Impl::announceTurnEnd(Session& s, TurnEnd end) {
  // Everything here must run even if a neighbour throws, or the session would stay
  // "processing" for good.
  try {
    broadcast(kEventTurnDone, turnDonePayload(end.done));
    callHook(s.id, "invalidate history", services().turnHooks.invalidateHistory, s.id);
    auto gw = services().gateway;
    spawn([gw, subject = end.subject, seq = end.done.seq, outcome = end.done.outcome] {
      gw->notifyGateway(subject, "turn_done", seq, json::object{{"outcome", outcome}});
    });
    end.event.session = gw->telemetrySessionID(s.id);
    gw->recordTurn(std::move(end.event));
    (void)removeFile(turnPidPath(options_.manager, s.id));
    services().activity->touch();
    clearPermissions(s);
    clearCLIAgents(s);
  } catch (const std::exception& e) {
    logf("[{}] turn completion failed: {}", s.id, e.what());
  } catch (...) {
    logf("[{}] turn completion failed", s.id);
  }
}

void TurnQueue::Stop(Session& session) {
  std::shared_ptr<Backend> backend = backendFor(session);
  if (!backend) {
    logf("[{}] no backend registered to stop", session.id);
    return;
  }
  backend->Stop(session);
}

void TurnQueue::ResumeQueued() {
  for (const auto& s : options().manager->Snapshot()) scheduleQueue(s);
}

int TurnQueue::WaitForIdle(std::chrono::milliseconds timeout) {
  const ShutdownTimings& t = options().shutdown;
  auto now = [&t] { return t.now ? t.now() : std::chrono::steady_clock::now(); };
  auto deadline = now() + timeout;
  while (true) {
    int active = 0;
    for (const auto& s : options().manager->Snapshot()) {
      std::lock_guard lock(s->mu);
      if (s->processing) ++active;
    }
    if (active == 0) return 0;
    if (now() >= deadline) {
      logf("shutdown: {} turn(s) still active after {} - killing (partials kept as interrupted)",
           active, durationText(timeout));
      return active;
    }
    logf("shutdown: waiting for {} active turn(s) to finish...", active);
    if (t.sleep) {
      t.sleep(t.poll);
    } else {
      std::this_thread::sleep_for(t.poll);
    }
  }
}

int TurnQueue::ActiveTurnCount() const {
  int count = 0;
  for (const auto& s : options().manager->Snapshot()) {
    std::lock_guard lock(s->mu);
    bool workflow = false;
    for (const auto& [key, info] : s->activeAgents) {
      if (key.starts_with("wf:")) {
        workflow = true;
        break;
      }
    }
    if (s->processing || !s->queue.empty() || workflow) ++count;
  }
  return count;
}

void TurnQueue::KillAllProcesses() {
  for (const auto& s : options().manager->Snapshot()) {
    std::lock_guard lock(s->mu);
    if (s->currentProcess) s->currentProcess->KillGroup(SIGKILL);
  }
  for (const auto& backend : options().manager->services().backends->all()) backend->Shutdown();
}

void TurnQueue::ShutdownTurns() {
  options().manager->BeginShutdown();
  WaitForIdle(options().shutdown.grace);
  KillAllProcesses();
  WaitForIdle(options().shutdown.afterKill);
  endAllTurnProcesses(*options().manager);
  options().manager->SaveAll();
}

}  // namespace vantle::core
