// turn_queue_test_util.h: the fixture of the turn queue's tests: a backend that runs
// scripted turns, a gateway that records pushes and telemetry, a stream listener on the
// hub, and TurnQueueTest, which wires them to a session manager and a turn queue.
//
//   TEST_F(TurnQueueTest, Example) {
//     auto s = newSession();
//     fake->push({.deltas = 2});              // the next RunTurn streams two deltas
//     auto done = runOne(s, 1);               // queue, schedule, wait for turn_done
//   }
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "agent/core/turn/backend.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_test_util.h"
#include "agent/core/turn/backend_test_util.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::vantle::testing::waitUntil;

inline constexpr std::string_view kFakeName = "fake-turns";

// Script: what one RunTurn of the fake backend does, in this order.
struct Script {
  std::string startFailure{};          // the CLI could not be started, for this reason
  int deltas = 0;                      // text deltas streamed ("word " each)
  bool finishes = false;               // the streamed message then counts as finished text
  std::optional<json::object> result{};  // left in lastResult
  std::string errClass{};                // left in lastErrClass
  bool asks = false;                   // offer a permission prompt, start two sub-agents
  bool throws = false;                 // throw after the deltas and the result
  bool block = false;                  // wait until Stop (or release)
  bool child = false;                  // run `sleep 30` as currentProcess and wait for it
  int exitCode = 0;                    // returned when not blocked, or after a release
  int stoppedExitCode = 143;           // returned after a Stop
};

// FakeBackend: runs scripted turns (one script per RunTurn, oldest first; none left gives
// an empty successful turn) and stops the way every backend must.
class FakeBackend : public testing::TurnOnlyBackend, public TurnWatching {
 public:
  struct Call {
    int64_t msgSeq;
    bool fresh;
  };

  explicit FakeBackend(std::string name) : name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  // CliVersion: a version no CLI prints, to show that the report carries the backend's
  // own answer.
  std::string CliVersion() const override { return "2.1.0/0.152.0/1.0.0"; }

  void push(Script s) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(s));
  }

  // turnStarting: told of each TurnStarting; set before the first turn.
  std::function<void(const std::string& sessionId)> turnStarting{};
  void TurnStarting(const std::shared_ptr<Session>& s) override {
    if (turnStarting) turnStarting(s->id);
  }

  int RunTurn(Session& s, const QueuedTurn& turn, bool fresh) override {
    Script sc;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({turn.userMsgSeq, fresh});
      maxRunning_ = std::max(maxRunning_, ++running_);
      if (!scripts_.empty()) {
        sc = std::move(scripts_.front());
        scripts_.pop_front();
      }
      released_ = stopped_ = false;
    }
    cv_.notify_all();
    struct Leave {
      FakeBackend* b;
      ~Leave() {
        std::lock_guard lock(b->mu_);
        --b->running_;
      }
    } leave{this};

    if (!sc.startFailure.empty()) {
      failTurnStart(s, sc.startFailure);
      return 1;
    }
    for (int i = 0; i < sc.deltas; ++i) {
      std::this_thread::sleep_for(2ms);  // so that a first token comes measurably late
      {
        std::lock_guard lock(s.mu);
        if (s.inFlightTurn) s.inFlightTurn->liveText += "word ";
        if (s.firstTokenAt == std::chrono::system_clock::time_point{}) {
          s.firstTokenAt = std::chrono::system_clock::now();
        }
      }
      emitBackendWire(s, textDeltaEvent(0, "word "));
    }
    if (sc.finishes) {
      std::lock_guard lock(s.mu);
      if (s.inFlightTurn) s.inFlightTurn->text += std::exchange(s.inFlightTurn->liveText, {});
    }
    {
      std::lock_guard lock(s.mu);
      if (sc.result) s.lastResult = *sc.result;
      s.lastErrClass = sc.errClass;
    }
    if (sc.asks) {
      PermissionRequestFields f;
      f.sessionId = s.id;
      f.requestId = "r-1";
      f.toolName = "Bash";
      enqueuePermission(s, permissionRequestRecord(f));
      std::lock_guard lock(s.mu);
      s.activeAgents["task-1"].id = "task-1";
      s.activeAgents["wf:run-1"].id = "wf:run-1";
    }
    if (sc.throws) throw std::runtime_error("backend exploded");
    if (sc.child) {
      auto child = ChildProcess::Spawn({.argv = {"sleep", "30"}});
      if (!child) return 1;
      auto proc = std::make_shared<ChildProcess>(std::move(*child));
      {
        std::lock_guard lock(s.mu);
        s.currentProcess = proc;
      }
      setBlocked();
      return proc->Wait().value_or(-1);
    }
    if (sc.block) {
      setBlocked();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20s, [&] { return released_; });
      return stopped_ ? sc.stoppedExitCode : sc.exitCode;
    }
    return sc.exitCode;
  }

  void Stop(Session& s) override {
    {
      std::lock_guard lock(s.mu);
      s.queue.clear();
      s.stopRequested = true;
      ++s.stopVersion;
    }
    persistStop(s);
    {
      std::lock_guard lock(mu_);
      released_ = stopped_ = true;
    }
    cv_.notify_all();
    if (!stopWaits) return;
    // Against the rule for Stop: waits until the turn has settled, which takes the
    // dispatch lock.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(s.mu);
        if (!s.processing) {
          stopSawSettled = true;
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> stopWaits{false};       // Stop waits for the turn to settle
  std::atomic<bool> stopSawSettled{false};  // ... and it did

  // release: lets a blocked turn return its exitCode.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // waitBlocked: waits until the current turn blocks (script `block` or `child`).
  bool waitBlocked() {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, 10s, [&] { return blocked_; });
    blocked_ = false;
    return ok;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int maxRunning() const {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  void setBlocked() {
    {
      std::lock_guard lock(mu_);
      blocked_ = true;
    }
    cv_.notify_all();
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::vector<Call> calls_;
  int running_ = 0;
  int maxRunning_ = 0;
  bool released_ = false;
  bool stopped_ = false;
  bool blocked_ = false;
};

// RecordingGateway: keeps every push and telemetry record.
class RecordingGateway : public GatewayServices {
 public:
  struct Push {
    NotifySubject subject;
    std::string type;
    int64_t seq;
    json::object data;
  };
  void notifyGateway(const NotifySubject& subject, std::string_view type, int64_t seq,
                     const json::object& data) override {
    std::lock_guard lock(mu_);
    pushes_.push_back({subject, std::string(type), seq, data});
  }
  void recordTurn(TurnEvent e) override {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(e));
  }
  std::string telemetrySessionID(std::string_view id) override {
    return "pseudo-" + std::string(id.substr(0, 4));
  }
  std::vector<Push> pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  std::vector<TurnEvent> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Push> pushes_;
  std::vector<TurnEvent> records_;
};

// Event: one frame a Listener read.
struct Event {
  std::string name;
  json::object data;
};

// Listener: a registered stream client and what it received so far.
class Listener {
 public:
  explicit Listener(Hub& hub) : client_(std::make_shared<SSEClient>("test")) {
    hub.Register(client_);
  }

  // waitFor: the first frame from index `from` on named `name` whose data satisfies
  // `pred`, reading further frames until it arrives.
  std::optional<Event> waitFor(std::string_view name,
                               const std::function<bool(const json::object&)>& pred = {},
                               size_t from = 0) {
    for (size_t i = from; i < seen_.size(); ++i) {
      const Event& e = seen_[i];
      if (e.name == name && (!pred || pred(e.data))) return e;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readOne(deadline)) {
      const Event& e = seen_.back();
      if (e.name == name && (!pred || pred(e.data))) return e;
    }
    return std::nullopt;
  }

  // names: the names of the frames read so far, without the session-list updates.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Event& e : seen_) {
      if (e.name != kEventSessionsUpdate) out.push_back(e.name);
    }
    return out;
  }

  // drain: reads whatever is queued now.
  void drain() {
    while (client_->queued() > 0 && readOne(std::chrono::steady_clock::now() + 1s)) {
    }
  }

  // mark: reads whatever is queued now and gives the index the next frame will have.
  size_t mark() {
    drain();
    return seen_.size();
  }

 private:
  // readOne: reads one frame ("event: <name>\ndata: <json>\n\n") into seen_.
  bool readOne(std::chrono::steady_clock::time_point deadline) {
    auto next = client_->next(deadline);
    if (next.what != SSEClient::WaitResult::kFrame) return false;
    const std::string& f = *next.frame;
    auto nl = f.find('\n');
    Event e{f.substr(7, nl - 7), {}};
    auto v = jsonParse(f.substr(nl + 7));
    if (v && v->is_object()) e.data = v->as_object();
    seen_.push_back(std::move(e));
    return true;
  }

  std::shared_ptr<SSEClient> client_;
  std::vector<Event> seen_;
};

// TurnQueueTest: a session manager and turn queue over a scratch folder, with the fake
// backend registered, a recording gateway, hooks that log their calls, and a listener on
// the hub.
class TurnQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry->Register(fake);
    fake->turnStarting = [this](const std::string& id) { hook("turn starting " + id); };
    TurnHooks turnHooks;
    turnHooks.clearInterrupted = [this](const std::string& id) { hook("clearInterrupted " + id); };
    turnHooks.writeInterrupted = [this](const std::string& id, const std::string& text) {
      hook("writeInterrupted " + id + " " + text);
    };
    turnHooks.invalidateHistory = [this](const std::string& id) { hook("invalidate " + id); };
    turnHooks.recordFailedSend = [this](const std::string& id, const PendingEntry& send) {
      hook("recordFailedSend " + id + " " + std::to_string(send.msgSeq) + ": " + send.error);
      return !failRecords;
    };
    manager = std::make_unique<SessionManager>(SessionManagerOptions{
        .dataDir = dir.path(),
        .projectsDir = dir / "projects",
        .tempRoot = dir.path(),
        .services = {.hub = &hub,
                     .backends = registry,
                     .gateway = gateway,
                     .turnHooks = std::move(turnHooks)},
        .writeFile = [this](const std::string& path, std::string_view data, mode_t mode) {
          if (failWrites) return Status(fail("disk full"));
          return writeAtomicFile(path, data, mode);
        }});
    makeQueue({});
  }

  void TearDown() override {
    turns.reset();  // waits for every task it started
    manager.reset();
  }

  void makeQueue(ShutdownTimings timings, SpawnThread spawn = {}) {
    turns.reset();
    turns = std::make_unique<TurnQueue>(TurnQueueOptions{
        .manager = manager.get(),
        .shutdown = std::move(timings),
        .refreshHistoryMark = [this](const std::string& id) {
          hook("refresh " + id);
          ++refreshes;  // last: the refresh no longer touches the fixture once this is seen
        },
        .spawnThread = std::move(spawn)});
  }

  std::shared_ptr<Session> newSession(std::string_view backend = kFakeName) {
    auto s = manager->Create({.project = "app", .backend = std::string(backend),
                              .name = "Fix login", .model = "opus", .effort = "high"});
    EXPECT_TRUE(s);
    return s;
  }

  void enqueue(Session& s, int64_t msgSeq, bool held = false) {
    QueuedTurn turn;
    turn.prompt = "hello";
    turn.userMsgSeq = msgSeq;
    turn.acceptedAt = 1;
    turn.held = held;
    std::lock_guard lock(s.mu);
    s.queue.push_back(std::move(turn));
  }

  // runOne: queues one turn, schedules it and returns its turn_done.
  std::optional<Event> runOne(const std::shared_ptr<Session>& s, int64_t msgSeq) {
    size_t from = events.mark();
    enqueue(*s, msgSeq);
    turns->scheduleQueue(s);
    return events.waitFor(
        kEventTurnDone,
        [&](const json::object& d) { return jsonString(d, "sessionId") == s->id; }, from);
  }

  bool idle(Session& s) {
    return waitUntil([&] {
      std::lock_guard lock(s.mu);
      return !s.processing;
    });
  }

  void hook(std::string call) {
    std::lock_guard lock(hookMu);
    hookCalls.push_back(std::move(call));
  }
  std::vector<std::string> hooksCalled() {
    std::lock_guard lock(hookMu);
    return hookCalls;
  }

  ScratchDir dir;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>(std::string(kFakeName));
  std::shared_ptr<RecordingGateway> gateway = std::make_shared<RecordingGateway>();
  std::shared_ptr<BackendRegistry> registry = std::make_shared<BackendRegistry>();
  std::atomic<bool> failWrites{false};
  std::atomic<bool> failRecords{false};  // recordFailedSend cannot write its record
  Hub hub;
  Listener events{hub};
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<TurnQueue> turns;
  std::mutex hookMu;
  std::vector<std::string> hookCalls;
  std::atomic<int> refreshes{0};
};

}  // namespace vantle::core::testing
