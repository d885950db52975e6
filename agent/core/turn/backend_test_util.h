// backend_test_util.h: the base of the core's own test backends, which drive the turn loop
// and the session manager where no real backend can be linked. Only the turn is theirs;
// every other answer is the plainest one, none copied from a real backend: no CLI, nothing
// started beside a turn or told of new settings, a conversation named by the session's own
// ID that always exists, nothing listed or kept on disk, no MCP server, no image, no prompt
// answered. Tests of what a real backend answers use the registry start-up builds
// (server/startup_backends.h).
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
  void TurnStarting(const std::shared_ptr<Session>&) override {}
  void SettingsChanged(const Config&, Session&, std::string_view, std::string_view) override {}
  void Shutdown() override { ++shutdowns; }
  std::string CliVersion() const override { return {}; }
  BackendInfo Info(const Config&) const override { return {.id = Name(), .status = "ok"}; }
  std::string UnavailableReason(const Config&) const override { return {}; }
  std::vector<std::string> McpServers(const std::string&) const override { return {}; }
  bool ConversationExists(const Session&) const override { return true; }
  std::string ResumeCommand(std::string_view) const override { return {}; }
  ThreadIds ThreadIdsFor(std::string_view threadId) const override {
    return {.sessionId = std::string(threadId)};
  }
  std::optional<std::string> AcceptThreadId(std::string_view) const override { return std::nullopt; }
  std::string ThreadProject(std::string_view) const override { return {}; }
  Result<boost::json::array> ListThreads(const Config&, SessionManager&, const ThreadQuery&) override {
    return boost::json::array{};
  }
  std::vector<StoredConversation> StoredConversations(int) const override { return {}; }
  void ForgetSession(Session&) override {}
  HistorySource ReadHistory(const std::string&, Session*) override { return TranscriptFile{}; }
  Result<HistoryBlob> ReadBlob(const std::string&, std::string_view) override { return HistoryBlob{}; }
  PromptAnswer AnswerPrompt(Session&, const std::string&, std::string_view, std::string_view,
                            const boost::json::value*) override {
    return PromptAnswer::kNotDelivered;
  }

  // shutdowns: how often Shutdown was called.
  std::atomic<int> shutdowns{0};
};

}  // namespace vantle::core::testing
