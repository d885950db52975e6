/*
 * These tests pin down the exact bytes of the JSON replies and the limits of the body readers.
 * Body cases are turned into a request by makeRequest, whose reader counts the bytes taken, and a
 * recorder catches the reply. The count matters as much as the result: it shows that reading stops
 * at the bound, after the first value, or before it starts.
 */
#include "agent/server/http_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// Written out separately from kMaxRequestBody, so changing that bound makes the boundary cases
// here fail.
constexpr size_t kMiB = 1 << 20;

using ::vantle::testing::CountingReader;

// The defaults let a case name only what it changes; designated initializers must keep this field
// order. The default path is not an upload route, so boundedControlBody applies its bound to it.
struct BodyCase {
  std::string name{};
  std::string path = "/v2/sessions";
  std::string body{};
  std::optional<uint64_t> declared{};  // nullopt: chunked
  bool failAtEnd = false;
};

// makeRequest: a request carrying the case's body; `consumed` counts what is read of it.
std::unique_ptr<Request> makeRequest(const BodyCase& c, size_t* consumed) {
  // The reader is handed the `consumed` pointer, so the counter must outlive the request; callers
  // declare it first.
  auto r = std::make_unique<Request>();
  r->setMethod("POST");
  EXPECT_TRUE(r->setTarget(c.path));
  r->setBodyReader(std::make_unique<CountingReader>(c.body, consumed, c.failAtEnd), c.declared);
  return r;
}

// The closing quote lies beyond 1 MiB, so the value is still open when the bound is reached.
std::string jsonString2MiB() { return "\"" + std::string(2 * kMiB, 'a') + "\""; }

TEST(WriteJSONError, WritesExactBytes) {
  struct Case {
    std::string message;
    int status;
    std::string body;
  } cases[] = {
      {"x", 404, "{\"error\":\"x\"}\n"},
      {"Request too large", 413, "{\"error\":\"Request too large\"}\n"},
      {"bad <tag> & \"quote\"", 400,
       "{\"error\":\"bad \\u003ctag\\u003e \\u0026 \\\"quote\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    writeJSONError(w, c.message, c.status);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  }
}

// writeJSON sets no status itself: the first reply gets 200 by default, the second keeps its
// earlier 201.
TEST(WriteJSON, WritesUnescapedJsonAndKeepsAnEarlierStatus) {
  ResponseRecorder w;
  writeJSON(w, json::object{{"name", "a<b>&c"}, {"n", 1.5}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"name\":\"a<b>&c\",\"n\":1.5}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");

  ResponseRecorder created;
  created.WriteHeader(201);
  writeJSON(created, json::array{});
  EXPECT_EQ(created.code, 201);
  EXPECT_EQ(created.body, "[]\n");
}

TEST(DecodeRequestJSON, DecodesTheFirstValueOrReplies) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so getting it back shows the integer
  // stayed exact. "42" is complete only when the body ends. At the bound, two quotes and 1048574
  // letters make exactly 1048576 bytes and pass; one more letter pushes the closing quote over and
  // gives 413.
  struct Case {
    BodyCase in;
    int wantStatus;  // 0: decoded
    std::string wantValue = {};
  } cases[] = {
      {{.name = "object", .body = R"({"a": 1, "b": [true]})", .declared = 20},
       0,
       R"({"a":1,"b":[true]})"},
      {{.name = "chunked number", .body = "42"}, 0, "42"},
      {{.name = "value then more", .body = R"({"a":1} {"b":2} junk)", .declared = 20},
       0,
       R"({"a":1})"},
      {{.name = "exact integer", .body = "9007199254740993"}, 0, "9007199254740993"},
      {{.name = "truncated", .body = R"({"a":)", .declared = 5}, 400},
      {{.name = "empty", .body = "", .declared = 0}, 400},
      {{.name = "not json", .body = "hello"}, 400},
      {{.name = "broken read", .body = R"({"a":)", .failAtEnd = true}, 400},
      {{.name = "2 MiB string", .body = jsonString2MiB()}, 413},
      {{.name = "value ending exactly at the bound",
        .body = "\"" + std::string(kMiB - 2, 'b') + "\""},
       0},
      {{.name = "value one byte past the bound", .body = "\"" + std::string(kMiB - 1, 'b') + "\""},
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.name);
    size_t consumed = 0;
    auto r = makeRequest(c.in, &consumed);
    ResponseRecorder w;
    auto v = decodeRequestJSON(w, *r);
    if (c.wantStatus == 0) {
      ASSERT_TRUE(v.has_value()) << w.body;
      // The case at the bound leaves wantValue empty, so only its success is checked.
      if (!c.wantValue.empty()) {
        EXPECT_EQ(jsonEncode(*v), c.wantValue);
      }
      EXPECT_EQ(w.code, 0);  // nothing written
    } else {
      EXPECT_FALSE(v.has_value());
      EXPECT_EQ(w.code, c.wantStatus);
      EXPECT_EQ(w.body, c.wantStatus == 413 ? "{\"error\":\"Request too large\"}\n"
                                            : "{\"error\":\"Invalid request\"}\n");
    }
    // readFirstValue asks for at most one byte beyond the bound; the limit here leaves 16 KiB of
    // slack.
    EXPECT_LE(consumed, kMiB + 16 * 1024);  // never reads far past the bound
  }
}

TEST(DecodeRequestJSON, StopsReadingAfterTheFirstValue) {
  size_t consumed = 0;
  // The value ends within the first 16 KiB piece, so the count stays under 64 KiB unless the 4 MiB
  // of spaces are read as well.
  BodyCase c{.name = "tail", .body = R"({"a":1})" + std::string(4 * kMiB, ' ')};
  auto r = makeRequest(c, &consumed);
  ResponseRecorder w;
  ASSERT_TRUE(decodeRequestJSON(w, *r).has_value());
  EXPECT_LT(consumed, 64u * 1024);
}

// "[1]" and "\"s\"" are valid JSON and decode; it is the later type check that refuses them, with
// the same reply as malformed text.
TEST(DecodeRequestObject, TakesObjectsAndNull) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{R"({"x":"y"})", true}, {"null", true}, {"[1]", false}, {"\"s\"", false}};
  for (const auto& c : cases) {
    size_t consumed = 0;
    auto r = makeRequest({.name = c.body, .body = c.body}, &consumed);
    ResponseRecorder w;
    auto o = decodeRequestObject(w, *r);
    EXPECT_EQ(o.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(w.body, "{\"error\":\"Invalid request\"}\n") << c.body;
    }
  }
}

TEST(BoundedControlBody, BuffersUpTo1MiBAndRefusesMore) {
  // The two 413 texts tell the branches apart: "Request too large" comes from the declared length
  // with nothing read, "Invalid request body" from a chunked body that overran while being
  // buffered.
  struct Case {
    BodyCase in;
    bool wantOk;
    int wantStatus = 0;
    std::string wantBody = {};
    bool wantUnread = false;
  } cases[] = {
      {{.name = "exactly 1 MiB", .body = std::string(kMiB, 'x'), .declared = kMiB}, true},
      {{.name = "declared 1 MiB + 1", .body = std::string(kMiB + 1, 'x'), .declared = kMiB + 1},
       false,
       413,
       "{\"error\":\"Request too large\"}\n",
       true},
      {{.name = "chunked 2 MiB", .body = std::string(2 * kMiB, 'x')},
       false,
       413,
       "{\"error\":\"Invalid request body\"}\n"},
      {{.name = "chunked small", .body = "abc"}, true},
      {{.name = "broken read", .body = "abc", .failAtEnd = true},
       false,
       400,
       "{\"error\":\"Invalid request body\"}\n"},
      {{.name = "no body", .body = "", .declared = 0}, true, 0, "", true},
      {{.name = "upload v2", .path = "/v2/upload", .body = std::string(2 * kMiB, 'x')},
       true,
       0,
       "",
       true},
      {{.name = "upload api",
        .path = "/api/upload",
        .body = std::string(2 * kMiB, 'x'),
        .declared = 2 * kMiB},
       true,
       0,
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.name);
    size_t consumed = 0;
    auto r = makeRequest(c.in, &consumed);
    ResponseRecorder w;
    EXPECT_EQ(boundedControlBody(w, *r), c.wantOk);
    EXPECT_EQ(w.code, c.wantStatus);
    EXPECT_EQ(w.body, c.wantBody);
    if (c.wantUnread) {
      EXPECT_EQ(consumed, 0u);
    }
    // Bodies that passed unread are left out, because nothing was buffered for them.
    if (c.wantOk && !c.wantUnread) {
      // The body was buffered: its length is declared and it reads back whole.
      EXPECT_EQ(r->contentLength(), c.in.body.size());
      auto again = r->readBody(kMiB);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, c.in.body);
    }
  }
}

}  // namespace
}  // namespace vantle::server
