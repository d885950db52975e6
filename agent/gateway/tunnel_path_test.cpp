#include "agent/gateway/tunnel_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::gateway {
namespace {

TEST(SafeTunnelPath, AcceptsPlainPathsAndRefusesTraversal) {
  struct Case {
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
      // Nothing is decoded: the replay escapes "%" again, so these reach the local
      // server as the very text sent and name no other file or route.
      {"/v2/files/100%.txt", true},
      {"/v2/%2e%2e/x", true},
      {"/v2/a%2fb", true},
      {"/v2/a%5Cb", true},
      {"/v2/a%00", true},
      {"/v2/a%zz", true},
      {"/v2/a%2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safeTunnelPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vantle::gateway
