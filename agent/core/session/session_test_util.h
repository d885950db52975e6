// session_test_util.h: fixtures shared by the session tests: a backend that records what
// the session manager calls, plus the scratch folder and log capture of
// agent/platform/test_support.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/store/message_store.h"
#include "agent/core/turn/backend_test_util.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

// kDefaultBackend: the name these tests register their default backend under, first, as
// start-up registers Claude's.
inline constexpr std::string_view kDefaultBackend = "claude";

// The platform-level helpers, under the names these tests use.
using ScratchDir = ::vantle::testing::TempDir;
using ::vantle::testing::LogCapture;

// CallLog: calls recorded as lines, in order, from any thread.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// RecordingBackend: a backend that records "stop <id>" and "forget <id>" and runs empty
// turns.
class RecordingBackend : public TurnOnlyBackend {
 public:
  RecordingBackend(std::string name, std::shared_ptr<CallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  std::string Name() const override { return name_; }
  int RunTurn(Session&, const QueuedTurn&, bool) override { return 0; }
  void Stop(Session& s) override { log_->add("stop " + s.id); }
  void ForgetSession(Session& s) override { log_->add("forget " + s.id); }

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
};

// recordingRegistry: the default backend's name as a RecordingBackend writing to `log`.
inline std::shared_ptr<BackendRegistry> recordingRegistry(const std::shared_ptr<CallLog>& log) {
  auto registry = std::make_shared<BackendRegistry>();
  registry->Register(std::make_shared<RecordingBackend>(std::string(kDefaultBackend), log));
  return registry;
}

}  // namespace vantle::core::testing
