// backend_test_util.h: the base of the core's own test backends, which drive the turn loop
// and the session manager where no real backend can be linked. Only the turn is theirs;
// every other answer is the plainest one, none copied from a real backend: no CLI, no
// capability offered (backend_capabilities.h), a conversation named by the session's own
// ID, nothing listed, no prompt answered. Tests of what a real backend answers use the
// registry start-up builds (server/startup_backends.h).
#pragma once

#include <boost/json/array.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/turn/backend.h"

namespace vantle::core::testing {

class TurnOnlyBackend : public Backend {
 public:
  void Shutdown() override { ++shutdowns; }
  std::string CliVersion() const override { return {}; }
  BackendInfo Info(const Config&) const override { return {.id = Name(), .status = "ok"}; }
  std::string UnavailableReason(const Config&) const override { return {}; }
  std::string ResumeCommand(std::string_view) const override { return {}; }
  ThreadIds ThreadIdsFor(std::string_view threadId) const override {
    return {.sessionId = std::string(threadId)};
  }
  std::optional<std::string> AcceptThreadId(std::string_view) const override { return std::nullopt; }
  Result<boost::json::array> ListThreads(const Config&, SessionManager&, const ThreadQuery&) override {
    return boost::json::array{};
  }
  void ForgetSession(Session&) override {}
  HistorySource ReadHistory(const std::string&, Session*) override { return TranscriptFile{}; }
  PromptAnswer AnswerPrompt(Session&, const std::string&, std::string_view, std::string_view,
                            const boost::json::value*) override {
    return PromptAnswer::kNotDelivered;
  }

  // shutdowns: how often Shutdown was called.
  std::atomic<int> shutdowns{0};
};

}  // namespace vantle::core::testing
