// End-to-end: at its start `vantle run` removes what an earlier run that died left of its
// own writes (unfinished saves, uploads never received whole), by their names only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "agent/platform/fs.h"
#include "e2e_support.h"

namespace vantle {
namespace {

using namespace e2e;

TEST(StartupLeftovers, AnEarlierRunsTemporaryFilesGoAndNothingElse) {
  HomeSandbox sandbox;
  const std::string data = sandbox.dataDir();
  const std::string sessions = joinPath(data, ".sessions");
  ASSERT_TRUE(mkdirAll(sessions, 0700));
  struct Case {
    std::string path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {joinPath(sessions, ".vantle-write-Ab12Cd"), true},
      {joinPath(data, ".vantle-write-Xy34Zw"), true},
      {joinPath(data, ".multipart-Qw56Er"), true},
      {joinPath(sessions, "notes.vantle-write-1"), false},
      {joinPath(data, "multipart-kept"), false},
  };
  for (const Case& c : cases) ASSERT_TRUE(writeFileInPlace(c.path, "partial", 0600));
  ASSERT_TRUE(mkdirAll(joinPath(data, ".multipart-folder"), 0700));

  const int port = testutil::freePort();
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  for (const Case& c : cases) EXPECT_EQ(pathExists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(pathExists(joinPath(data, ".multipart-folder")));
  EXPECT_THAT(server.err(), HasSubstr("removed 3 temporary file(s) an earlier run left"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

}  // namespace
}  // namespace vantle
