#include "agent/platform/net/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantle {
namespace {

// Routes shaped like the agent's table: prefixed API routes, a subtree, a view route with
// wildcards inside the subtree, a method-bound route and the catch-all web app.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto add = [&](const std::string& pattern) {
      ASSERT_TRUE(router.handle(pattern, [pattern](Request& r, ResponseWriter& w) {
        std::string body = pattern;
        for (auto name : {"id", "token", "path"}) {
          if (!r.pathValue(name).empty()) body += fmt::format(" {}={}", name, r.pathValue(name));
        }
        (void)w.Write(body);
      }));
    };
    for (const char* p : {"/health", "/v2/sessions", "/v2/sessions/",
                          "/v2/sessions/{id}/view/{token}/{path...}", "/uploads/", "/",
                          "GET /v2/usage", "POST /v2/usage", "PUT /exact"}) {
      add(p);
    }
  }

  ResponseRecorder serve(const std::string& method, const std::string& target) {
    Request r;
    r.setMethod(method);
    EXPECT_TRUE(r.setTarget(target));
    ResponseRecorder w;
    router.serve(r, w);
    return w;
  }

  Router router;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/health", "/health"},
      {"/v2/health", "/"},  // no prefixed health route: falls through to the web app
      {"/v2/sessions", "/v2/sessions"},
      {"/v2/sessions/abc", "/v2/sessions/"},
      {"/v2/sessions/abc/messages", "/v2/sessions/"},
      {"/v2/sessions/abc/view/tok/index.html",
       "/v2/sessions/{id}/view/{token}/{path...} id=abc token=tok path=index.html"},
      {"/v2/sessions/abc/view/tok/a/b%20c.txt",
       "/v2/sessions/{id}/view/{token}/{path...} id=abc token=tok path=a/b c.txt"},
      {"/v2/sessions/abc/view/tok/", "/v2/sessions/{id}/view/{token}/{path...} id=abc token=tok"},
      {"/v2/sessions/a%2Fb/view/t/x", "/v2/sessions/{id}/view/{token}/{path...} id=a/b token=t path=x"},
      {"/uploads/a.png", "/uploads/"},
      {"/css/style.css", "/"},
      {"/v2/usage", "GET /v2/usage"},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.code, 200) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
  EXPECT_EQ(serve("POST", "/v2/usage").body, "POST /v2/usage");
  EXPECT_EQ(serve("HEAD", "/v2/usage").body, "GET /v2/usage");  // GET serves HEAD
}

TEST_F(RouterTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/uploads", "/uploads/"},
      {"/uploads?x=1", "/uploads/?x=1"},
      {"/uploads/../x", "/x"},
      {"/v2//sessions", "/v2/sessions"},
      {"/v2/./sessions/", "/v2/sessions/"},
      {"/a/b/..", "/a/"},
      {"/a/%2e%2e/b?q=1", "/b?q=1"},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
  }
  // An exact pattern is never redirected to its subtree.
  EXPECT_EQ(serve("GET", "/v2/sessions").code, 200);
}

TEST_F(RouterTest, MethodBoundPatternsLeaveOtherMethodsToTheCatchAll) {
  EXPECT_EQ(serve("GET", "/exact").body, "/");
  EXPECT_EQ(serve("DELETE", "/v2/usage").body, "/");
}

TEST(Router, MethodNotAllowedAndNotFound) {
  Router router;
  auto nop = [](Request&, ResponseWriter& w) { (void)w.Write("ok"); };
  ASSERT_TRUE(router.handle("GET /v2/usage", nop));
  ASSERT_TRUE(router.handle("POST /v2/usage", nop));
  ASSERT_TRUE(router.handle("/files/", nop));
  auto serve = [&](const char* method, const char* target) {
    Request r;
    r.setMethod(method);
    EXPECT_TRUE(r.setTarget(target));
    ResponseRecorder w;
    router.serve(r, w);
    return w;
  };
  auto w = serve("DELETE", "/v2/usage");
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.body, "Method not allowed\n");
  EXPECT_EQ(w.headers.get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  auto nf = serve("GET", "/nothing");
  EXPECT_EQ(nf.code, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(serve("GET", "/files").headers.get("Location"), "/files/");
}

TEST(Router, RefusesConflictsAndBadPatterns) {
  Router r;
  auto nop = [](Request&, ResponseWriter&) {};
  ASSERT_TRUE(r.handle("/a/{x}", nop));
  ASSERT_TRUE(r.handle("GET /a/b", nop));  // more specific in method and path
  EXPECT_FALSE(r.handle("/a/{y}", nop));   // same requests as /a/{x}
  EXPECT_FALSE(r.handle("/{z}/b", nop));   // overlaps /a/{x} with neither more specific
  EXPECT_FALSE(r.handle("GET /a/", nop));  // narrower method, wider path
  for (const char* bad : {"a/b", "/a/{x", "/a/{x...}/b", "/a//b", "get /a", "/{}"}) {
    EXPECT_FALSE(Router().handle(bad, nop)) << bad;
  }
}

TEST(Router, CleanURLPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/a/./b/../c/", "/a/c/"}, {"//x//y", "/x/y"},
               {"/..", "/"}, {"/a/.", "/a/"}, {"/a/b", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(cleanURLPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantle
