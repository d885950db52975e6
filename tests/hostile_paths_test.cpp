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
#include "running_server.h"

namespace vantle {
namespace {

using namespace e2e;

// Each test starts its own server on its own sandbox, plants files on disk, then sends crafted
// requests and checks the status and reply text. Requests that must succeed sit beside the refused
// ones, so a refusal cannot be put down to a missing file or a dead route.
constexpr std::string_view kResumeId = "6f1c2a4e-0b7d-4c1e-9a2f-3d5e7b9c1a20";

// The third path begins with the projects folder, so comparing prefixes alone would accept it;
// "..old" has no separator and is still refused. The same folder is then accepted by full path and
// by bare name.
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
    // The project goes into the JSON unescaped, so a new case must not hold a quote or backslash.
    Reply r = s.post("/v2/sessions", R"({"sessionId": ")" + id + R"(", "project": ")" +
                                         c.project + R"("})");
    EXPECT_EQ(r.status, c.status) << c.project << " -> " << r.rest;
    if (c.status == 400) {
      EXPECT_EQ(body(r), "{\"error\":\"invalid project path\"}\n") << c.project;
      // Nothing refused is left behind as a session.
      EXPECT_THAT(body(s.get("/v2/sessions")), Not(HasSubstr(id))) << c.project;
    } else {
      EXPECT_THAT(body(s.get("/v2/sessions")), HasSubstr(id));
      // The cases share one id, so the session is removed before the next case looks for it or
      // creates it again.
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
  // %00 decodes to a NUL, where C file calls end a path: "x.html%00.png" would open x.html while
  // its ending reads as .png, and "a.txt%00.html" would open the text file under an HTML ending.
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
  // This target is relative and stays inside the uploads folder, yet 404 is expected below: links
  // are refused wherever they lead.
  ASSERT_EQ(::symlink("real.txt", (uploads + "/inner.txt").c_str()), 0);
  const std::string id = s.session("");
  ASSERT_FALSE(id.empty());

  // Names are appended directly, so the last prefix gives "upload-real.txt" for the same stored
  // file.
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
