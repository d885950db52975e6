#include "agent/codex/codex_backend.h"

#include <gtest/gtest.h>

#include "agent/codex/codex_test_support.h"
#include "agent/core/config/config.h"

namespace vantle::codex {
namespace {

TEST(CodexBackendQueries, StatusSaysWhatIsWrongWithTheConfiguredCLI) {
  const std::string missing = "Codex CLI not found — install it or set VANTLE_CODEX_BIN";
  const std::string old = "Codex CLI is older than the supported app-server protocol";
  struct Case {
    std::string bin, version, status, detail;
  };
  const Case cases[] = {
      {"", "", "not_found", missing},
      // A path that names no file cannot be run, whatever version it was thought to have.
      {"/nonexistent/codex", "codex-cli 0.177.3", "not_found", missing},
      {"no-such-codex-on-path", "", "not_found", missing},
      // A CLI that told no version is not taken for an old one: the handshake decides.
      {testing::fakeAppServer(), "", "ok", ""},
      {testing::fakeAppServer(), "codex-cli 0.151.9", "unsupported", old},
      {testing::fakeAppServer(), "codex-cli 0.152.0", "ok", ""},
  };
  for (const auto& c : cases) {
    auto codex = std::make_shared<CodexBackend>(CodexOptions{.codexBin = c.bin, .codexVersion = c.version});
    const core::Config config;
    core::BackendInfo info = codex->Info(config);
    EXPECT_EQ(info.status, c.status) << c.bin << " " << c.version;
    EXPECT_EQ(info.detail, c.detail) << c.bin << " " << c.version;
    // Session creation refuses with what the report says.
    EXPECT_EQ(codex->UnavailableReason(config), c.detail) << c.bin;
  }
}

}  // namespace
}  // namespace vantle::codex
