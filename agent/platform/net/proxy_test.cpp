#include "agent/platform/net/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/platform/net/net_internal.h"

namespace vantle {
namespace {

std::string hopText(const ProxySettings& p, const std::string& url) {
  auto parts = net::parseUrl(url);
  if (!parts) return "bad url";
  auto hop = p.hopFor(*parts);
  if (!hop) return "error: " + hop.error().message();
  if (!*hop) return "direct";
  return (*hop)->host + ":" + (*hop)->port + ((*hop)->authorization.empty() ? "" : " " + (*hop)->authorization);
}

TEST(ProxySettings, ReadsUpperCaseFirstAndIgnoresBlankValues) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", " "},
                                            {"https_proxy", "http://lower:1"},
                                            {"HTTP_PROXY", "http://upper:2"},
                                            {"http_proxy", "http://lower:2"},
                                            {"all_proxy", "all:3"},
                                            {"NO_PROXY", "a.test"}};
  auto p = ProxySettings::fromEnvironment([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  EXPECT_EQ(p, (ProxySettings{.httpsProxy = "http://lower:1", .httpProxy = "http://upper:2", .allProxy = "all:3",
                              .noProxy = "a.test"}));
}

TEST(ProxySettings, ChoosesTheProxyByScheme) {
  const ProxySettings p{.httpsProxy = "http://tls.proxy:8443", .httpProxy = "plain.proxy", .noProxy = ""};
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://gw.example/api", "tls.proxy:8443"},
      {"wss://gw.example/tunnel", "tls.proxy:8443"},
      {"http://gw.example/api", "plain.proxy:80"},
      {"ws://gw.example/tunnel", "plain.proxy:80"},
      // Loopback is always reached directly.
      {"https://localhost:1/x", "direct"},
      {"http://127.0.0.1:3847/x", "direct"},
      {"http://127.9.9.9/x", "direct"},
      {"http://[::1]:3847/x", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(hopText(p, c.url), c.want) << c.url;
  // ALL_PROXY stands in for an empty scheme variable only.
  EXPECT_EQ(hopText({.httpsProxy = "s:1", .allProxy = "all:2"}, "http://gw.example/"), "all:2");
  EXPECT_EQ(hopText({.httpsProxy = "s:1", .allProxy = "all:2"}, "https://gw.example/"), "s:1");
  EXPECT_EQ(hopText({}, "https://gw.example/"), "direct");
}

TEST(ProxySettings, NoProxyListsHostsDomainsAddressesAndRanges) {
  const std::string list = " exact.test, .sub.test ,*.star.test,10.1.2.3, 192.168.0.0/16,fd00::/8, port.test:8080,,";
  struct Case {
    std::string url;
    bool direct;
  } cases[] = {
      {"https://exact.test/", true},        {"https://a.exact.test/", true},
      {"https://notexact.test/", false},    {"https://sub.test/", false},
      {"https://a.sub.test/", true},        {"https://a.star.test/", true},
      {"https://10.1.2.3/", true},          {"https://10.1.2.4/", false},
      {"https://192.168.7.7:444/", true},   {"https://192.169.0.1/", false},
      {"https://[fd12::1]/", true},         {"https://[fe80::1]/", false},
      {"http://port.test:8080/", true},     {"http://port.test/", false},
      {"https://EXACT.TEST/", true},        {"https://other.test/", false},
  };
  const ProxySettings p{.httpsProxy = "p:1", .httpProxy = "p:1", .noProxy = list};
  for (const auto& c : cases) EXPECT_EQ(hopText(p, c.url), c.direct ? "direct" : "p:1") << c.url;
  EXPECT_EQ(hopText({.httpsProxy = "p:1", .noProxy = "*"}, "https://any.test/"), "direct");
}

TEST(ProxySettings, CredentialsBecomeBasicAuthAndOtherSchemesFail) {
  EXPECT_EQ(hopText({.httpsProxy = "http://us%40er:p%3Ass@proxy.test:3128"}, "https://gw.example/"),
            "proxy.test:3128 Basic dXNAZXI6cDpzcw==");
  EXPECT_EQ(hopText({.httpsProxy = "socks5://u:secret@proxy.test:1080"}, "https://gw.example/"),
            "error: proxy socks5://proxy.test:1080: scheme \"socks5\" is not supported");
  EXPECT_EQ(hopText({.httpsProxy = "http://"}, "https://gw.example/"), "error: proxy http://: does not parse");
}

}  // namespace
}  // namespace vantle
