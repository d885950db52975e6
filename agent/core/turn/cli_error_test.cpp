#include "agent/core/turn/cli_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/process.h"

namespace vantle::core {
namespace {

TEST(CLIError, ClassTable) {
  struct Case {
    std::string text;
    std::string_view want;
  } cases[] = {
      {"Invalid API Key · Please run /login", kErrAuthRequired},
      {"INVALID API KEY", kErrAuthRequired},
      {"Error: Not logged in", kErrAuthRequired},
      {"Your credit balance is too low", kErrAuthRequired},
      {"bash: claude: command not found", kErrCLIMissing},
      // Class 2 is tried before class 7.
      {"open /x: no such file or directory; permission denied", kErrCLIMissing},
      {"'claude' is not recognized as an internal or external command", kErrCLIMissing},
      {"API Error: 429 Too Many Requests", kErrRateLimited},
      {"connect to 127.0.0.1:54291 failed", kErrRateLimited},  // "429" inside a port
      {"Claude AI usage limit reached|1760000000", kErrRateLimited},
      {"API Error: 503 Service Unavailable", kErrOverloaded},
      {"API Error: 529 {\"type\":\"overloaded_error\"}", kErrOverloaded},
      {"Model not found: claude-x", kErrModelNotFound},
      {"this model does not support thinking", kErrModelNotFound},
      {"getaddrinfo ENOTFOUND api.example.com", kErrNetwork},
      {"unable to verify the first certificate", kErrNetwork},
      {"ENOSPC: write failed", kErrDisk},
      {"EROFS: read-only file system, open '/x'", kErrDisk},
      // Only the first non-blank line counts, after trimming (a CRLF line end included).
      {"\n  \r\n\tRate limit exceeded\r\nInvalid API key\n", kErrRateLimited},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyCLIError(c.text), (CLIErrorClass{std::string(c.want), ""})) << c.text;
  }
}

TEST(CLIError, UnknownLinesGetAFingerprint) {
  struct Case {
    std::string text;
    CLIErrorClass want;
  } cases[] = {
      {"", {"", ""}},
      {" \n\t\r\n  \n", {"", ""}},
      {"Error: unexpected token at line 12", {"unknown", "2125aaf1"}},
      // A later line that would match a class does not count.
      {"Error: unexpected token at line 7\nInvalid API key", {"unknown", "2125aaf1"}},
      // Quoted names, paths (either slash, with a drive letter) and numbers are blanked.
      {"Fatal: file '/tmp/a b.txt' broke at /tmp/vantle-123/x.json, code 7",
       {"unknown", "3fb420f2"}},
      {"fatal: file \"q\" broke at C:\\Users\\x\\y.txt, code 9", {"unknown", "3fb420f2"}},
      {"  Something   went\twrong  ", {"unknown", "c340dc01"}},
      // Lower-casing is not limited to ASCII.
      {"ÉCHEC de connexion", {"unknown", "b5639e1a"}},
      {"échec de connexion", {"unknown", "b5639e1a"}},
      // Nothing left after normalising.
      {"\"something\" /tmp/x", {"unknown", ""}},
      {"'a' \"b\" /c/d \\e", {"unknown", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyCLIError(c.text), c.want) << c.text;
  }
}

TEST(CLIError, FirstLine) {
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("\n\n"), "");
  EXPECT_EQ(firstLine("  a b  \r\nc"), "a b");
  EXPECT_EQ(firstLine("\r\n\v\n x"), "x");
  EXPECT_EQ(firstLine("one\rtwo\nthree"), "one\rtwo");  // only line feeds split
}

TEST(CLIError, LowerUnicode) {
  EXPECT_EQ(lowerUnicode("AbC-ÄÖÜ-ΣΑΣ-Ω"), "abc-äöü-σασ-ω");
  EXPECT_EQ(lowerUnicode("\xE2\x84\xAA"), "k");  // KELVIN SIGN lower-cases to ASCII k
  EXPECT_EQ(lowerUnicode("A\xFF\xC3Z"), "a\xFF\xC3z");  // invalid UTF-8 kept byte for byte
}

// Real error output of the processes a backend starts.

SpawnOptions command(std::vector<std::string> argv) {
  SpawnOptions opt;
  opt.argv = std::move(argv);
  return opt;
}

TEST(CLIError, RealMissingProgram) {
  auto child = ChildProcess::Spawn(command({"vantle-no-such-program-xyz"}));
  ASSERT_FALSE(child);
  EXPECT_EQ(classifyCLIError(child.error().message()).errorClass, kErrCLIMissing)
      << child.error().message();

  auto out = runWithTimeout(command({"bash", "-c", "vantle-no-such-program-xyz --version"}),
                            std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exitCode, 127);
  EXPECT_EQ(classifyCLIError(out->err).errorClass, kErrCLIMissing) << out->err;
}

TEST(CLIError, RealNodeMissingModule) {
  if (lookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  auto out = runWithTimeout(command({"node", "-e", "require('vantle-nope-missing')"}),
                            std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->exitCode, 0);
  ASSERT_NE(out->err.find("Cannot find module"), std::string::npos) << out->err;
  // Node starts its report with the loader's location ("node:internal/modules/cjs/
  // loader:1210"), not with the message, so the line is unknown; its fingerprint leaves
  // out the path and line number and so stays the same across Node releases.
  EXPECT_EQ(classifyCLIError(out->err), (CLIErrorClass{"unknown", "444f05e4"})) << out->err;
}

}  // namespace
}  // namespace vantle::core
