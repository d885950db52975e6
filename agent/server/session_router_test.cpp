/*
 * Pins down how sessionRouter turns a method and a path into one handler call, or answers 404 or
 * 405 itself. recordingRoutes fills the routes with handlers that write their name, the ID and any
 * blob into one string; the table compares that string and the recorder's status, with a fresh
 * router per case. Since the forms are tried in a fixed order, a path that fits two of them shows
 * which comes first. A second test leaves the routes unset.
 */
#include "agent/server/session_router.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::server {
namespace {

// Every handler records what it was called with, so one table shows which form won.
SessionRoutes recordingRoutes(std::string& got) {
  // got is captured by reference, so the caller's string must outlive the router built from these
  // routes; name is copied into the handler, because rec's own parameter is gone once rec returns.
  auto rec = [&got](std::string name) {
    return [&got, name](std::string_view id, Request&, ResponseWriter&) {
      got = name + ":" + std::string(id);
    };
  };
  auto recBlob = [&got](std::string name) {
    return [&got, name](std::string_view id, std::string_view blob, Request&, ResponseWriter&) {
      got = name + ":" + std::string(id) + "|" + std::string(blob);
    };
  };
  SessionRoutes r;
  r.messages = rec("messages");
  r.send = rec("send");
  r.blob = recBlob("blob");
  r.fileViewToken = rec("view");
  r.permission = rec("permission");
  r.planDismiss = rec("plan");
  r.diff = rec("diff");
  r.log = rec("log");
  r.docs = rec("docs");
  r.upload = recBlob("upload");
  r.stop = rec("stop");
  r.update = rec("update");
  r.remove = rec("delete");
  return r;
}

TEST(SessionRouter, FirstMatchingFormDecidesAndWrongMethodIs405) {
  struct Case {
    std::string_view method, path;
    int status;  // 0: a handler ran
    std::string_view got;
  } cases[] = {
      {"GET", "/v2/sessions/s1/messages", 0, "messages:s1"},
      {"GET", "/api/sessions/s1/messages", 0, "messages:s1"},
      {"POST", "/v2/sessions/s1/messages", 405, ""},
      {"POST", "/v2/sessions/s1/send", 0, "send:s1"},
      {"GET", "/v2/sessions/s1/send", 405, ""},
      {"GET", "/v2/sessions/s1/blobs/ab/cd", 0, "blob:s1|ab/cd"},
      // "/messages" is tried before "/blobs/".
      {"GET", "/v2/sessions/s1/blobs/x/messages", 0, "messages:s1/blobs/x"},
      {"DELETE", "/v2/sessions/s1/blobs/x", 405, ""},
      {"GET", "/v2/sessions/s1/files/view", 0, "view:s1"},
      {"POST", "/v2/sessions/s1/permission", 0, "permission:s1"},
      {"POST", "/v2/sessions/s1/plan/dismiss", 0, "plan:s1"},
      {"GET", "/v2/sessions/s1/diff", 0, "diff:s1"},
      {"GET", "/v2/sessions/s1/log", 0, "log:s1"},
      {"GET", "/v2/sessions/s1/docs", 0, "docs:s1"},
      {"GET", "/v2/sessions/s1/uploads/a.png", 0, "upload:s1|a.png"},
      // "/diff" is tried before "/uploads/".
      {"GET", "/v2/sessions/s1/uploads/diff", 0, "diff:s1/uploads"},
      {"POST", "/v2/sessions/s1/stop", 0, "stop:s1"},
      {"GET", "/v2/sessions/s1/stop", 405, ""},
      {"PATCH", "/v2/sessions/s1", 0, "update:s1"},
      {"DELETE", "/v2/sessions/s1", 0, "delete:s1"},
      {"GET", "/v2/sessions/s1", 404, ""},
      {"PUT", "/v2/sessions/s1", 404, ""},
      // Both prefixes are cut, in that order.
      {"PATCH", "/v2/sessions//api/sessions/s2", 0, "update:s2"},
  };
  for (const Case& c : cases) {
    std::string got;
    Handler h = sessionRouter(recordingRoutes(got));
    Request r;
    r.setMethod(std::string(c.method));
    ASSERT_TRUE(r.setTarget(c.path));
    ResponseRecorder w;
    h(r, w);
    // The recording handlers write no response, so the recorder's code is still 0 after one of
    // them ran.
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got, c.got) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(w.body, "Method not allowed\n");
    } else if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

TEST(SessionRouter, UnsetHandlerAnswers404) {
  // The method and path below fit the send form, so the 404 comes from the handler being empty:
  // the router has to notice that instead of calling it.
  Handler h = sessionRouter(SessionRoutes{});
  Request r;
  r.setMethod("POST");
  ASSERT_TRUE(r.setTarget("/v2/sessions/s1/send"));
  ResponseRecorder w;
  h(r, w);
  EXPECT_EQ(w.code, 404);
}

}  // namespace
}  // namespace vantle::server
