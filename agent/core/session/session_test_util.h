// session_test_util.h: fixtures shared by the session tests: backends and hooks that
// record what the session manager calls, plus the scratch folder and log capture of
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
#include "agent/platform/crypto.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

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

// RecordingBackend: a backend that records "stop <id>" and runs empty turns.
class RecordingBackend : public Backend {
 public:
  RecordingBackend(std::string name, std::shared_ptr<CallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  std::string Name() const override { return name_; }
  int RunTurn(Session&, const queuedTurn&, bool) override { return 0; }
  bool Steer(Session&, const queuedTurn&) override { return false; }
  void Stop(Session& s) override { log_->add("stop " + s.id); }
  bool ConversationExists(const Session&) const override { return true; }

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
};

// RecordingHooks: records "codexForget <id>" and "cursorClose <id>".
class RecordingHooks : public SessionHooks {
 public:
  explicit RecordingHooks(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void codexForgetSession(const std::string& id) override { log_->add("codexForget " + id); }
  void cursorCloseSessionClient(const std::string& id) override {
    log_->add("cursorClose " + id);
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// ThreadRecordingBackend: a RecordingBackend that answers the core's questions as the
// Codex ("codex") or the Cursor backend ("cursor") does: the CLI keeps its own threads,
// history and prompts, and a deleted session reaches its session hook.
class ThreadRecordingBackend : public RecordingBackend {
 public:
  using RecordingBackend::RecordingBackend;
  bool cursor() const { return Name() == kBackendCursor; }
  std::string ResumeCommand(std::string_view id) const override {
    return (cursor() ? "agent --resume " : "codex resume ") + std::string(id);
  }
  ThreadIds ThreadIdsFor(std::string_view id) const override {
    return {.sessionId = cursor() ? newUUID() : std::string(id), .cliSessionId = std::string(id)};
  }
  std::optional<std::string> AcceptThreadId(std::string_view id) const override {
    if (cursor() ? id.size() > 512 : !isUUIDText(id)) return std::nullopt;
    return std::string(id);
  }
  bool LocatesThreadProject() const override { return false; }
  std::string UnavailableReason(const Config& config, const Services& services) const override {
    if (cursor()) {
      return services.cursor->cursorAvailable(config)
                 ? ""
                 : "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN";
    }
    CLIStatus status = services.codex->codexStatus(config);
    return status.status == "ok" ? "" : status.detail;
  }
  void ForgetSession(Session& s) override {
    if (cursor()) return s.services().sessionHooks->cursorCloseSessionClient(s.id);
    s.services().sessionHooks->codexForgetSession(s.id);
  }
  bool KeepsOwnHistory() const override { return true; }
  BackendHistory ReadHistory(const MessageStoreOptions& o, const std::string& id) const override {
    const auto& read = cursor() ? o.cursorMessages : o.codexMessages;
    return read ? read(id) : BackendHistory{};
  }
  bool AnswersPromptsItself() const override { return true; }
  PromptAnswer AnswerPrompt(Session& s, const std::string&, std::string_view behavior,
                            std::string_view message, const boost::json::value* updatedInput) override {
    return answer ? answer(s, behavior, message, updatedInput) : PromptAnswer::kNotDelivered;
  }
  // answer: what AnswerPrompt does; empty: the answer is not delivered. Set before use.
  std::function<PromptAnswer(Session&, std::string_view, std::string_view, const boost::json::value*)>
      answer{};
};

// recordingRegistry: the three built-in names, each a RecordingBackend writing to `log`
// ("codex" and "cursor" ThreadRecordingBackends).
inline std::shared_ptr<BackendRegistry> recordingRegistry(const std::shared_ptr<CallLog>& log) {
  auto registry = std::make_shared<BackendRegistry>();
  registry->Register(std::make_shared<RecordingBackend>(std::string(kBackendClaude), log));
  for (std::string_view name : {kBackendCodex, kBackendCursor}) {
    registry->Register(std::make_shared<ThreadRecordingBackend>(std::string(name), log));
  }
  return registry;
}

}  // namespace vantle::core::testing
