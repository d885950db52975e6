/*
 * These tests drive the host and token guards with in-memory requests and a response recorder.
 * Most of them wrap a small lambda that sets a flag, so that each case can check both the recorded
 * status and whether the wrapped handler ran. The token tests also watch two side effects, the
 * bytes taken from the body and the activity clock, because the order of the steps inside
 * requireToken shows only there.
 */
#include "agent/server/guards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "agent/core/events/activity.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

// It is 32 characters long, and the cases below depend on that: 31 characters make a prefix, and
// 32 times 'a' makes a wrong token of equal length.
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz012345";

using ::vantle::testing::CountingReader;

// Each refused row fails at a particular step. In "[::1]x:80" the bracket closes at 4 but the last
// colon is at 6, not 5; "lo]cal:80" splits but keeps a bracket in its host; "localhost:123456" has
// six digits; "localhost:80 " ends in a character that is not a digit.
TEST(SplitHostPort, SplitsLikeTheHostHeaderForms) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {"localhost:3847", true, "localhost", "3847"},
      {"[::1]:3847", true, "::1", "3847"},
      {"localhost:", true, "localhost", ""},
      {"127.0.0.1", false, "", ""},
      {"[::1]", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"lo]cal:80", false, "", ""},
      {"localhost:48759@evil.com", false, "", ""},
      {"127.0.0.1:48759, evil.com", false, "", ""},
      {"localhost:80 ", false, "", ""},
      {"localhost:+80", false, "", ""},
      {"localhost:123456", false, "", ""},
      {"[::1]:80/x", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // A refused text has no halves to compare, and reading through the empty optional would be
    // undefined.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

TEST(LocalHostGuard, AdmitsOnlyLoopbackNames) {
  struct Case {
    std::string_view host;
    bool pass;
  } cases[] = {
      {"localhost:3847", true},     {"127.0.0.1", true},           {"[::1]:3847", true},
      {"localhost", true},          {"127.0.0.1:80", true},        {"::1", true},
      {"[::1]", false},             {"LOCALHOST", false},          {"Localhost:3847", false},
      {"192.168.1.5:3847", false},  {"", false},                   {"evil.example:3847", false},
      {"localhost.evil.example", false}, {"127.0.0.1.nip.io:3847", false},
      {"localhost:48759@evil.com", false}, {"127.0.0.1:48759, evil.com", false},
      {"[::1]:3847#x", false},      {"localhost:3847\tevil", false},
  };
  for (const Case& c : cases) {
    bool called = false;
    Handler h = localHostGuard([&](Request&, ResponseWriter& w) {
      called = true;
      // A status of its own tells the handler's reply apart from the guard's 421.
      w.WriteHeader(204);
    });
    Request r;
    // Only the Host is set, so the verdict has to come from it and not from a target's authority.
    r.setHost(std::string(c.host));
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(called, c.pass) << c.host;
    if (c.pass) {
      EXPECT_EQ(w.code, 204) << c.host;
    } else {
      EXPECT_EQ(w.code, 421) << c.host;
      // The guard passes the message without a line feed; the one expected here is added by
      // writePlainError.
      EXPECT_EQ(w.body, "Invalid Host\n");
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// An absolute-form target is judged by its own authority, not by the Host header.
TEST(LocalHostGuard, JudgesAnAbsoluteTargetByItsAuthority) {
  struct Case {
    std::string_view target;
    std::string_view host;
    bool pass;
  } cases[] = {
      {"http://evil.example/health", "localhost", false},
      {"http://evil.example:3847/health", "127.0.0.1:3847", false},
      {"http://localhost@evil.example/health", "localhost", false},
      {"http://localhost:3847/health", "evil.example", true},
      {"http://[::1]:3847/health", "localhost", true},
      {"/health", "localhost:3847", true},
  };
  for (const Case& c : cases) {
    bool called = false;
    Handler h = localHostGuard([&](Request&, ResponseWriter&) { called = true; });
    Request r;
    // Stops the test if the target does not parse, since the verdict would then say nothing about
    // the authority.
    ASSERT_TRUE(r.setTarget(c.target)) << c.target;
    r.setHost(std::string(c.host));
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(called, c.pass) << c.target;
    if (!c.pass) {
      EXPECT_EQ(w.code, 421) << c.target;
    }
  }
}

TEST(RequireToken, AcceptsTheTokenFromHeaderOrQuery) {
  core::ActivityClock activity;
  const std::string tok(kToken);
  // The rows follow presentedToken. "Bearer " alone leaves an empty string, so the query is used;
  // "Bearer wrong" leaves "wrong", so the right query token is not looked at. "bearer " in lower
  // case is not stripped, giving 39 characters against 32. Only the row of equal length gets as
  // far as the constant-time comparison.
  struct Case {
    std::string name;
    std::string authorization;  // "" = no header
    std::string target;
    bool pass;
  } cases[] = {
      {"bearer header", "Bearer " + tok, "/v2/events", true},
      {"bare header", tok, "/v2/events", true},
      {"query only", "", "/v2/events?token=" + tok, true},
      {"empty bearer falls back to query", "Bearer ", "/v2/events?token=" + tok, true},
      {"wrong header beats right query", "Bearer wrong", "/v2/events?token=" + tok, false},
      {"lower-case bearer is taken whole", "bearer " + tok, "/v2/events", false},
      {"prefix of the token", "Bearer " + tok.substr(0, 31), "/v2/events", false},
      {"token plus more", tok + "x", "/v2/events", false},
      {"same length, different", std::string(32, 'a'), "/v2/events", false},
      {"nothing", "", "/v2/events", false},
      {"empty query", "", "/v2/events?token=", false},
  };
  for (const Case& c : cases) {
    bool called = false;
    Handler h = requireToken(tok, activity, [&](Request&, ResponseWriter& w) {
      called = true;
      w.WriteHeader(204);
    });
    Request r;
    ASSERT_TRUE(r.setTarget(c.target));
    // An empty field in the row means the header is absent, not present with an empty value.
    if (!c.authorization.empty()) r.headers().set("Authorization", c.authorization);
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(called, c.pass) << c.name;
    EXPECT_EQ(w.code, c.pass ? 204 : 401) << c.name;
    if (!c.pass) {
      EXPECT_EQ(w.body, "Unauthorized\n") << c.name;
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Both sides are empty here, so their lengths agree at 0 and only the check for an empty token
// refuses the request.
TEST(RequireToken, EmptyLocalTokenAdmitsNobody) {
  core::ActivityClock activity;
  bool called = false;
  Handler h = requireToken("", activity, [&](Request&, ResponseWriter&) { called = true; });
  Request r;
  ASSERT_TRUE(r.setTarget("/v2/events?token="));
  ResponseRecorder w;
  h(r, w);
  EXPECT_FALSE(called);
  EXPECT_EQ(w.code, 401);
}

TEST(RequireToken, RefusalReadsNoBodyAndRecordsNoActivity) {
  core::ActivityClock activity;
  size_t consumed = 0;
  bool called = false;
  Handler h = requireToken(std::string(kToken), activity,
                           [&](Request&, ResponseWriter&) { called = true; });
  Request r;
  r.setMethod("POST");
  r.headers().set("Authorization", "Bearer nope");
  // The 7 declared bytes are well within the bound, so boundedControlBody would have read them; a
  // count of 0 shows that the token was judged first.
  r.setBodyReader(std::make_unique<CountingReader>("{\"a\":1}", &consumed), 7);
  ResponseRecorder w;
  h(r, w);
  EXPECT_EQ(w.code, 401);
  EXPECT_FALSE(called);
  EXPECT_EQ(consumed, 0u);
  EXPECT_GT(activity.since(), std::chrono::hours(24));  // never touched
}

TEST(RequireToken, AdmittedRequestGetsBoundedBufferedBodyAndActivity) {
  constexpr int64_t kNowMs = 1767366245123;  // a clock that stands still
  // With a fixed time, since() after a touch is exactly 0 and the check below needs no tolerance.
  // The lambda may use kNowMs without capturing it because it is a constexpr value.
  core::ActivityClock activity([] { return kNowMs; });
  // Within the bound: the handler sees the whole body, and the activity clock moved.
  {
    size_t consumed = 0;
    std::string seen;
    Handler h = requireToken(std::string(kToken), activity, [&](Request& r, ResponseWriter& w) {
      // The wrapper has already drained the reader, so this reads the buffered copy put back by
      // setBody. The fallback text makes a failed read show up as a mismatch.
      seen = r.readBody(1 << 20).value_or("<error>");
      w.WriteHeader(204);
    });
    Request r;
    r.setMethod("POST");
    r.headers().set("Authorization", "Bearer " + std::string(kToken));
    r.setBodyReader(std::make_unique<CountingReader>("{\"a\":1}", &consumed), 7);
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(w.code, 204);
    EXPECT_EQ(seen, "{\"a\":1}");
    EXPECT_EQ(activity.since(), std::chrono::milliseconds(0));  // touched
  }
  // A declared length over the bound is refused before the handler runs.
  {
    size_t consumed = 0;
    bool called = false;
    Handler h = requireToken(std::string(kToken), activity,
                           [&](Request&, ResponseWriter&) { called = true; });
    Request r;
    r.setMethod("POST");
    r.headers().set("Authorization", std::string(kToken));
    // The reader holds a single byte but the length claims 1048577, one over the bound, so the
    // declared length alone must cause the 413.
    r.setBodyReader(std::make_unique<CountingReader>("x", &consumed), (1u << 20) + 1);
    ResponseRecorder w;
    h(r, w);
    EXPECT_FALSE(called);
    EXPECT_EQ(w.code, 413);
    EXPECT_EQ(consumed, 0u);
  }
}

}  // namespace
}  // namespace vantle::server
