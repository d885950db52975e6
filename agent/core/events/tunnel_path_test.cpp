/*
 * Runs safeTunnelPath over a single table of paths, each with the verdict wanted. The accepted
 * paths come first, then the raw refusals, then percent-encoded ones, so a check made only on the
 * undecoded text would fail in the last group.
 */
#include "agent/core/events/tunnel_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::core {
namespace {

TEST(SafeTunnelPath, AcceptsPlainPathsAndRefusesTraversal) {
  struct Case {
    // Held as std::string because the NUL case needs its full seven bytes; a C string would end at
    // "/v2/a".
    std::string path;
    bool want;
  } cases[] = {
      {"/v2/sessions", true},
      {"/", true},
      {"/v2/a..b", true},
      {"/v2/sessions/abc/messages", true},
      {"/v2/files/my%20file.txt", true},
      {"/v2/sessions/", true},
      {"", false},
      {"v2", false},
      {"//host/x", false},
      {"//x", false},
      {"/v2/../x", false},
      {"/v2/sessions/../x", false},
      {"/v2/./x", false},
      {"/v2/..", false},
      {"/a\\b", false},
      {"/v2/a\nb", false},
      {"/v2/a\rb", false},
      {std::string("/v2/a\0b", 7), false},
      // Percent-encoded forms of the same, decoded by the local server before routing.
      {"/v2/%2e%2e/x", false},
      {"/v2/%2E%2E", false},
      {"/v2/.%2e/x", false},
      {"/v2/%2e/x", false},
      {"/v2/a%2fb", false},
      {"/v2/a%2F..%2Fx", false},
      {"/%2fhost", false},
      {"/v2/a%5cb", false},
      {"/v2/a%5Cb", false},
      {"/v2/a%00", false},
      {"/v2/a%0ab", false},
      {"/v2/a%0D", false},
      {"/v2/a%zz", false},
      {"/v2/a%2", false},
  };
  // The path is the failure label, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(safeTunnelPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vantle::core
