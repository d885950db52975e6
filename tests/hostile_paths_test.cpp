// End-to-end: requests that try to reach files or commands outside what they may touch,
// against the running server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/platform/json.h"
#include "e2e_support.h"

namespace vantle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using core::testing::readText;
using core::testing::writeText;
using namespace e2e;

constexpr std::string_view kResumeId = "6f1c2a4e-0b7d-4c1e-9a2f-3d5e7b9c1a20";

// Running: a started `vantle run` with projects under the sandbox's "projects".
struct Running {
  explicit Running(HomeSandbox& sandbox, const std::vector<std::string>& env = {})
      : projects(sandbox.dir / "projects"), port(testutil::freePort()),
        server(sandbox, port, withProjects(env)) {
    ready = waitHealthy(server, port);
    token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  }
  std::vector<std::string> withProjects(std::vector<std::string> env) const {
    env.push_back("VANTLE_PROJECTS_DIR=" + projects);
    return env;
  }
  std::string host() const { return "localhost:" + std::to_string(port); }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
  Reply get(const std::string& target) const { return request(port, target, host(), bearer()); }
  Reply post(const std::string& target, const std::string& json) const {
    return call("POST", target, json);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& json) const {
    RawConn conn(port);
    if (!conn.ok()) return {};
    conn.send(method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
              "\r\nConnection: close\r\n\r\n" + json);
    std::string text = conn.recvUntil("\x01never", std::chrono::seconds(5));
    Reply r;
    if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
      r.status = std::stoi(text.substr(9, 3));
      r.rest = text.substr(text.find("\r\n") + 2);
    }
    return r;
  }
  // session: a new session in project `project`; its ID, "" when refused.
  std::string session(const std::string& project) const {
    auto v = jsonParse(body(post("/v2/sessions", R"({"project": ")" + project + R"("})")));
    return v && v->is_object() && v->as_object().contains("id")
               ? std::string(v->as_object().at("id").as_string())
               : std::string();
  }

  std::string projects;
  int port;
  Server server;
  bool ready = false;
  std::string token;
};

TEST(HostilePaths, ResumedSessionStaysInTheProjectsFolder) {
  HomeSandbox sandbox;
  Running s(sandbox);
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(mkdirAll(s.projects + "/app", 0755));
  const std::string id(kResumeId);
  struct Case {
    std::string project;
    int status;
  } cases[] = {
      {"../../../../usr/share/doc", 400},
      {"/usr/share/doc", 400},
      {s.projects + "/../outside", 400},
      {"..old", 400},
      {s.projects + "/app", 200},
      {"app", 200},
  };
  for (const Case& c : cases) {
    Reply r = s.post("/v2/sessions", R"({"sessionId": ")" + id + R"(", "project": ")" +
                                         c.project + R"("})");
    EXPECT_EQ(r.status, c.status) << c.project << " -> " << r.rest;
    if (c.status == 400) {
      EXPECT_EQ(body(r), "{\"error\":\"invalid project path\"}\n") << c.project;
      // Nothing refused is left behind as a session.
      EXPECT_THAT(body(s.get("/v2/sessions")), Not(HasSubstr(id))) << c.project;
    } else {
      EXPECT_THAT(body(s.get("/v2/sessions")), HasSubstr(id));
      EXPECT_EQ(s.call("DELETE", "/v2/sessions/" + id, "").status, 200);
    }
  }
}

TEST(HostilePaths, NulInAPathIsRefused) {
  HomeSandbox sandbox;
  Running s(sandbox);
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(mkdirAll(s.projects + "/app", 0755));
  ASSERT_TRUE(writeText(s.projects + "/app/a.txt", "<script>alert(1)</script>"));
  ASSERT_TRUE(writeText(sandbox.dataDir() + "/.uploads/x.html", "<script>alert(2)</script>"));
  const std::string id = s.session("app");
  ASSERT_FALSE(id.empty());
  auto view = jsonParse(body(s.get("/v2/sessions/" + id + "/files/view")));
  ASSERT_TRUE(view && view->is_object()) << "no view link";
  const std::string link(view->as_object().at("url").as_string());

  EXPECT_EQ(s.get(link + "a.txt").status, 200);  // the file itself is there
  for (const std::string& target :
       {link + "a.txt%00.html", std::string("/uploads/x.html%00.png"),
        "/v2/sessions/" + id + "/uploads/x.html%00.png",
        "/v2/sessions/" + id + "/blobs/upload-x.html%00.png"}) {
    Reply r = s.get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_THAT(r.rest, Not(HasSubstr("text/html"))) << target;
  }
  EXPECT_EQ(s.get("/health").status, 200);  // still serving
}

TEST(HostilePaths, LinksInTheUploadsFolderAreNotFollowed) {
  HomeSandbox sandbox;
  Running s(sandbox);
  ASSERT_TRUE(s.ready) << s.server.err();
  const std::string uploads = sandbox.dataDir() + "/.uploads";
  ASSERT_TRUE(writeText(sandbox.dir / "secret.txt", "SECRET"));
  ASSERT_TRUE(writeText(uploads + "/real.txt", "REAL"));
  ASSERT_EQ(::symlink((sandbox.dir / "secret.txt").c_str(), (uploads + "/lnk.txt").c_str()), 0);
  ASSERT_EQ(::symlink("real.txt", (uploads + "/inner.txt").c_str()), 0);
  const std::string id = s.session("");
  ASSERT_FALSE(id.empty());

  for (const std::string& prefix : {std::string("/uploads/"), "/v2/sessions/" + id + "/uploads/",
                                    "/v2/sessions/" + id + "/blobs/upload-"}) {
    Reply real = s.get(prefix + "real.txt");
    EXPECT_EQ(real.status, 200) << prefix;
    EXPECT_EQ(body(real), "REAL") << prefix;
    for (std::string name : {"lnk.txt", "inner.txt"}) {
      Reply r = s.get(prefix + name);
      EXPECT_EQ(r.status, 404) << prefix << name;
      EXPECT_THAT(body(r), Not(HasSubstr("SECRET"))) << prefix << name;
    }
  }
}

}  // namespace
}  // namespace vantle
