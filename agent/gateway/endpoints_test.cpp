/*
 * These tests check how a gateway URL and the settings become an ordered list of endpoints, and
 * what is later derived from an endpoint: its HTTP origin, its client and the remembered route.
 * Settings start from the built-in values with the environment lookup replaced, so variables of
 * the machine running the tests have no effect. The list tests compare labels for content and
 * order, then look at URLs and pinned addresses. The route test is one sequence in which each step
 * depends on the state left by the step before.
 */
#include "agent/gateway/endpoints.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/gateway/active_route.h"

namespace vantle::gateway {
namespace {

// settingsWith: the built-in settings with a fake environment.
GatewaySettings settingsWith(std::map<std::string, std::string> env) {
  GatewaySettings s = builtinGatewaySettings();
  // The map is captured by value, so the lookup still works after this function has returned. A
  // missing name gives nullopt while a name mapped to "" gives an empty string, and the cases
  // below rely on that difference: unset keeps a built-in fallback, empty removes it.
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// The list order is kept, so comparing the result checks the order of the endpoints as well as
// their presence.
std::vector<std::string> labels(const std::vector<GatewayEndpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.label);
  return out;
}

TEST(GatewayEndpoints, ListByURLAndEnvironment) {
  const std::string relay = "relay.gateway.vantle.invalid";
  const std::string e1 = "192.0.2.10:443", e2 = "192.0.2.11:443", origin = "192.0.2.20:443";
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> env;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"other host", "wss://gw.example.com/tunnel", {}, {"cdn"}},
      {"not a URL", "gateway.vantle.invalid/tunnel", {}, {"cdn"}},
      {"subdomain is another host", "wss://x.gateway.vantle.invalid/tunnel", {}, {"cdn"}},
      {"product domain", "wss://gateway.vantle.invalid/tunnel", {},
       {"cdn", "relay " + relay, "edge " + e1, "edge " + e2, "origin " + origin}},
      {"capitals and a port", "wss://GATEWAY.Vantle.INVALID:443/tunnel", {},
       {"cdn", "relay " + relay, "edge " + e1, "edge " + e2, "origin " + origin}},
      {"edges with blanks, an empty piece and a trailing comma", "wss://gateway.vantle.invalid/tunnel",
       {{"VANTLE_GATEWAY_EDGE_ADDRS", " 198.51.100.1:443 ,, 198.51.100.2:8443 ,"}},
       {"cdn", "relay " + relay, "edge 198.51.100.1:443", "edge 198.51.100.2:8443", "origin " + origin}},
      {"every fallback set empty", "wss://gateway.vantle.invalid/tunnel",
       {{"VANTLE_GATEWAY_EDGE_ADDRS", ""}, {"VANTLE_GATEWAY_RELAY", ""}, {"VANTLE_GATEWAY_ORIGIN_ADDR", ""}},
       {"cdn"}},
      {"relay and origin only blanks", "wss://gateway.vantle.invalid/tunnel",
       {{"VANTLE_GATEWAY_RELAY", "  "}, {"VANTLE_GATEWAY_ORIGIN_ADDR", " \t"}},
       {"cdn", "edge " + e1, "edge " + e2}},
      {"overrides trimmed", "wss://gateway.vantle.invalid/tunnel",
       {{"VANTLE_GATEWAY_RELAY", " r.example "}, {"VANTLE_GATEWAY_ORIGIN_ADDR", " 203.0.113.9:443 "},
        {"VANTLE_GATEWAY_EDGE_ADDRS", "x"}},
       {"cdn", "relay r.example", "edge x", "origin 203.0.113.9:443"}},
      {"overrides do not add fallbacks elsewhere", "ws://127.0.0.1:9000/tunnel",
       {{"VANTLE_GATEWAY_RELAY", "r.example"}}, {"cdn"}},
      // Another gateway domain has only the fallbacks its variables give, in the same order.
      {"another domain, trimmed, in capitals", "wss://GW.example.test:443/tunnel",
       {{"VANTLE_GATEWAY_DOMAIN", " gw.example.TEST "}, {"VANTLE_GATEWAY_RELAY", "r.example.test"},
        {"VANTLE_GATEWAY_EDGE_ADDRS", "198.51.100.1:443"}, {"VANTLE_GATEWAY_ORIGIN_ADDR", "203.0.113.9:443"}},
       {"cdn", "relay r.example.test", "edge 198.51.100.1:443", "origin 203.0.113.9:443"}},
      {"another domain takes none of the built-in ones", "wss://gw.example.test/tunnel",
       {{"VANTLE_GATEWAY_DOMAIN", "gw.example.test"}}, {"cdn"}},
      {"the built-in domain once another is set", "wss://gateway.vantle.invalid/tunnel",
       {{"VANTLE_GATEWAY_DOMAIN", "gw.example.test"}, {"VANTLE_GATEWAY_EDGE_ADDRS", "198.51.100.1:443"}}, {"cdn"}},
      {"a blank domain keeps the built-in one", "wss://gateway.vantle.invalid/tunnel",
       {{"VANTLE_GATEWAY_DOMAIN", " "}},
       {"cdn", "relay " + relay, "edge " + e1, "edge " + e2, "origin " + origin}},
  };
  for (const auto& c : cases) {
    auto eps = gatewayEndpoints(c.url, settingsWith(c.env));
    EXPECT_EQ(labels(eps), c.labels) << c.name;
    // This must stop the test on failure, because the next checks index the first element.
    ASSERT_FALSE(eps.empty());
    // The first entry repeats the caller's URL byte for byte, even when it has capitals or is not
    // a URL, and pins no address.
    EXPECT_EQ(eps[0].url, c.url) << c.name;
    EXPECT_EQ(eps[0].pinnedAddr, "") << c.name;
  }
}

TEST(GatewayEndpoints, EntriesCarryTheirURLsAndAddresses) {
  auto eps = gatewayEndpoints("wss://Gateway.Vantle.Invalid:8443/gw/tunnel?v=2", settingsWith({}));
  // Five entries are the cdn, the relay, two edges and the origin; the indexes used below reach 4.
  ASSERT_EQ(eps.size(), 5u);
  // The relay replaces host and port, keeping scheme, path and query.
  EXPECT_EQ(eps[1].url, "wss://relay.gateway.vantle.invalid/gw/tunnel?v=2");
  EXPECT_EQ(eps[1].pinnedAddr, "");
  // Edges and origin keep the whole URL, including its capitals and port 8443. Only the address to
  // dial differs, and its port 443 comes from the settings and not from the URL.
  for (size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(eps[i].url, "wss://Gateway.Vantle.Invalid:8443/gw/tunnel?v=2");
  }
  EXPECT_EQ(eps[2].pinnedAddr, "192.0.2.10:443");
  EXPECT_EQ(eps[3].pinnedAddr, "192.0.2.11:443");
  EXPECT_EQ(eps[4].pinnedAddr, "192.0.2.20:443");
}

TEST(GatewayEndpoints, OverridesAreReadAtEveryCall) {
  std::string relay = "one.example";
  GatewaySettings s = builtinGatewaySettings();
  // Capturing by reference lets the later assignment to `relay` show through the same settings
  // object.
  s.env = [&relay](const char* name) -> std::optional<std::string> {
    // The string_view makes this a comparison of characters; comparing the pointer with the
    // literal would compare addresses.
    if (std::string_view(name) == "VANTLE_GATEWAY_RELAY") return relay;
    return std::nullopt;
  };
  EXPECT_EQ(gatewayEndpoints("wss://gateway.vantle.invalid/tunnel", s)[1].label, "relay one.example");
  relay = "two.example";
  // A lookup result cached by the first call would still give "relay one.example" here.
  EXPECT_EQ(gatewayEndpoints("wss://gateway.vantle.invalid/tunnel", s)[1].label, "relay two.example");
}

TEST(GatewayHTTPOrigin, Rules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://h/tunnel", "https://h"},
      {"ws://127.0.0.1:9000/tunnel", "http://127.0.0.1:9000"},
      {"wss://h/tunnel/", "https://h/tunnel/"},
      {"wss://h/gw/tunnel", "https://h/gw"},
      {"https://h", "https://h"},
      {"http://h:80", "http://h:80"},
      {"wss://h/TUNNEL", "https://h/TUNNEL"},
      {"/tunnel", ""},
      {"tunnel", "tunnel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gatewayHTTPOrigin(in), want) << in;
}

TEST(HttpClientFor, PinnedClientsAreNewAndCarryTheAddress) {
  GatewayEndpoint cdn{.url = "wss://h/tunnel", .pinnedAddr = "", .label = "cdn"};
  GatewayEndpoint edge{.url = "wss://h/tunnel", .pinnedAddr = "192.0.2.10:443", .label = "edge 192.0.2.10:443"};
  EXPECT_EQ(httpClientFor(cdn), defaultHttpClient());
  auto a = httpClientFor(edge), b = httpClientFor(edge);
  // Two calls for one endpoint must give distinct clients, whereas an endpoint without a pinned
  // address shares the default one.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->options().pinnedAddress, "192.0.2.10:443");
  EXPECT_EQ(a->options().dialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(a->options().tlsTimeout, std::chrono::seconds(10));
}

TEST(ActiveRoute, FallsBackThenKeepsTheRouteUntilTheLabelChanges) {
  ActiveRoute route;
  // With no route set yet, the origin is worked out from the URL argument and the default client
  // serves it.
  auto before = route.gatewayREST("wss://gw.example/tunnel");
  EXPECT_EQ(before.origin, "https://gw.example");
  EXPECT_EQ(before.client, defaultHttpClient());

  route.setActiveGatewayEndpoint("wss://gw.example/tunnel", "192.0.2.10:443", "edge 192.0.2.10:443");
  auto first = route.current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->origin, "https://gw.example");
  EXPECT_EQ(first->client->options().pinnedAddress, "192.0.2.10:443");
  // The argument no longer matters once a route exists.
  EXPECT_EQ(route.gatewayREST("ws://ignored/tunnel").client, first->client);

  // The URL and address differ here but the label does not, so the call must change nothing: the
  // route is compared by identity, not by content.
  route.setActiveGatewayEndpoint("wss://other/tunnel", "", "edge 192.0.2.10:443");
  EXPECT_EQ(route.current(), first);

  // A new label replaces the route, and the empty address brings back the default client.
  route.setActiveGatewayEndpoint("wss://relay.example/tunnel", "", "relay relay.example");
  auto second = route.current();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->origin, "https://relay.example");
  EXPECT_EQ(second->client, defaultHttpClient());
}

}  // namespace
}  // namespace vantle::gateway
