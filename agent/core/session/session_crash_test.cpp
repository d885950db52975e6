// A process killed in the middle of a burst of saves leaves the metadata file either as it
// was or as one complete later version, never torn, and the session still loads.
//
// The writer is this test binary started again to run only SessionCrash.WriterProcess, with
// VANTLE_CRASH_WRITER_DIR set: a fresh process, so no lock held by another test's thread is
// copied into it as a fork would.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_meta.h"
#include "agent/core/session/session_test_util.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

extern char** environ;

namespace vantle::core {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

constexpr const char* kWriterDir = "VANTLE_CRASH_WRITER_DIR";
constexpr const char* kWriterID = "VANTLE_CRASH_WRITER_ID";

// padding: a large value that tells which version wrote it, so that a file mixing two
// versions is caught.
std::string padding(int version) {
  return std::string(64 * 1024, static_cast<char>('a' + version % 26));
}

// burstOfSaves: the writer's whole life: rewrite the session as version 1, 2, ... until
// it is killed.
[[noreturn]] void burstOfSaves(const std::string& dataDir, const std::string& id) {
  SessionManager m({.dataDir = dataDir, .projectsDir = "/projects"});
  if (!m.Load()) _exit(2);
  auto s = m.Get(id);
  if (!s) _exit(3);
  for (int version = 1;; ++version) {
    {
      std::lock_guard lock(s->mu);
      s->name = "v" + std::to_string(version);
      s->model = padding(version);
    }
    if (!m.Save(id)) _exit(4);
  }
}

// The writer process's entry point; skipped in every ordinary run.
TEST(SessionCrash, WriterProcess) {
  const char* dir = std::getenv(kWriterDir);
  const char* id = std::getenv(kWriterID);
  if (!dir || !id) GTEST_SKIP() << "only runs as the writer of KilledDuringSavesLeavesAWholeFile";
  burstOfSaves(dir, id);
}

Result<ChildProcess> startWriter(const std::string& dataDir, const std::string& id) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterDir) + "=" + dataDir);
  env.push_back(std::string(kWriterID) + "=" + id);
  return ChildProcess::Spawn(
      {.argv = {executablePath(), "--gtest_filter=SessionCrash.WriterProcess"}, .env = env});
}

// readVersion: the version in the metadata file; -1 with a test failure when it is torn.
int readVersion(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().message();
    return -1;
  }
  auto meta = decodeMeta(*bytes);
  if (!meta) {
    ADD_FAILURE() << "torn file: " << meta.error().message();
    return -1;
  }
  if (!meta->name.starts_with("v")) {
    ADD_FAILURE() << "unexpected name " << meta->name;
    return -1;
  }
  int version = std::stoi(meta->name.substr(1));
  if (meta->model != padding(version)) {
    ADD_FAILURE() << "mixed versions around " << version;
    return -1;
  }
  return version;
}

TEST(SessionCrash, KilledDuringSavesLeavesAWholeFile) {
  ScratchDir dir;
  std::string dataDir = dir / "data";
  std::string id;
  {
    SessionManager m({.dataDir = dataDir, .projectsDir = "/projects"});
    auto s = m.Create({.project = "/a", .name = "v0"});
    ASSERT_TRUE(s);
    id = s->id;
    {
      std::lock_guard lock(s->mu);
      s->model = padding(0);
    }
    ASSERT_TRUE(m.Save(id));
  }
  std::string metaPath = joinPath(dataDir, ".sessions/" + id + ".meta.json");

  for (int round = 0; round < 6; ++round) {
    // Start from version 0 so that every round sees the writer get saves through.
    {
      SessionManager m({.dataDir = dataDir});
      ASSERT_TRUE(m.Load());
      auto s = m.Get(id);
      ASSERT_TRUE(s);
      {
        std::lock_guard lock(s->mu);
        s->name = "v0";
        s->model = padding(0);
      }
      ASSERT_TRUE(m.Save(id));
    }
    auto writer = startWriter(dataDir, id);
    ASSERT_TRUE(writer) << writer.error().message();
    writer->closeStdin();
    // Wait until the burst is under way, then kill it at some point inside it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (readVersion(metaPath) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_GT(readVersion(metaPath), 0) << "the writer saved nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    writer->KillGroup(SIGKILL);
    EXPECT_EQ(writer->Wait().value_or(-1), 128 + SIGKILL);
    EXPECT_GT(readVersion(metaPath), 0) << "round " << round;
  }

  // Leftover ".vantle-write-*" files of the killed writers do not disturb loading.
  SessionManager m({.dataDir = dataDir});
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(m.Count(), 1);
  EXPECT_TRUE(m.Get(id));
}

}  // namespace
}  // namespace vantle::core
