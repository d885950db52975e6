#include "agent/codex/codex_backend.h"

#include <gtest/gtest.h>

#include "agent/core/turn/turn_queue.h"

namespace vantle::codex {
namespace {

TEST(CodexBackendQueries, ThreadsKeepTheirIdAndResumeInTheCodexCLI) {
  auto codex = std::make_shared<CodexBackend>(CodexOptions{});
  const std::string id = "019A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8";
  EXPECT_EQ(codex->AcceptThreadId(id), id);  // the app server's IDs keep their case
  EXPECT_EQ(codex->AcceptThreadId("abc"), std::nullopt);
  auto ids = codex->ThreadIdsFor(id);
  EXPECT_EQ(ids.sessionId, id);
  EXPECT_EQ(ids.cliSessionId, id);
  EXPECT_EQ(codex->ResumeCommand("thr_1.a-b"), "codex resume thr_1.a-b");
  EXPECT_EQ(codex->CliVersion({.claude = "1", .codex = "2", .cursor = "3"}), "2");
  EXPECT_EQ(codex->ThreadProject(id), "");
  // The thread is the app server's, not a file to follow.
  EXPECT_TRUE(std::holds_alternative<core::BackendHistory>(codex->ReadHistory("thr_1", nullptr)));
}

}  // namespace
}  // namespace vantle::codex
