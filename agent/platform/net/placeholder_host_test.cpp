#include "agent/platform/net/placeholder_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle {
namespace {

TEST(PlaceholderHost, OnlyTheReservedTopLevelName) {
  struct Case {
    std::string url;
    bool placeholder;
  };
  const std::vector<Case> cases = {
      {"wss://gateway.vantle.invalid/tunnel", true},
      {"https://APP.Vantle.INVALID", true},
      {"https://dl.vantle.invalid.:8443/dl", true},        // fully qualified, with a port
      {"wss://user@gw.inv%61lid/tunnel", true},             // percent-encoded
      {"http://invalid/", true},
      {"wss://gateway.vantle.test/tunnel", false},
      {"wss://invalid.example.com/tunnel", false},
      {"wss://gw.notinvalid/tunnel", false},
      {"ws://127.0.0.1:9000/tunnel", false},
      {"ws://[::1]:9000/tunnel", false},
      {"gateway.vantle.invalid/tunnel", false},             // no URL: fails where it is used
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namesPlaceholderHost(c.url), c.placeholder) << c.url;
}

}  // namespace
}  // namespace vantle
