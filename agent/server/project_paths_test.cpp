#include "agent/server/project_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

using vantle::testing::TempDir;

TEST(ProjectPaths, ValidProjectNames) {
  const std::string root = "/srv/projects";
  struct Case {
    std::string_view name;
    bool ok;
  } cases[] = {
      {"app", true},         {"a/b", true},         {".", true},
      {"a/../b", true},      {"", false},           {"..", false},
      {"../x", false},       {"..old", false},      {"/etc", false},
      {"a/../../x", false},  {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidProject(root, c.name), c.ok) << c.name;
}

// Project layout of the confinement cases: a project with a folder, a file, links that
// stay inside (relative and absolute) and a link out to a secret next to it.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir / "proj";
    ASSERT_TRUE(mkdirAll(base + "/src", 0755));
    ASSERT_TRUE(mkdirAll(dir / "outside", 0755));
    ASSERT_TRUE(writeAtomicFile(base + "/src/main.c", "int main;", 0644));
    ASSERT_TRUE(writeAtomicFile(dir / "outside/secret", "secret", 0644));
    ASSERT_EQ(::symlink("src/main.c", (base + "/rel-link").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/src").c_str(), (base + "/abs-link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (base + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret", (base + "/out-file").c_str()), 0);
  }

  TempDir dir;
  std::string base;
};

TEST_F(Confinement, Table) {
  struct Case {
    std::string_view rel;
    bool ok;
    std::string_view path;  // the accepted path below base
  } cases[] = {
      {"", true, ""},
      {"src/main.c", true, "/src/main.c"},
      {"/src/main.c", true, "/src/main.c"},  // rooted: still below the base
      {"../proj/src", false, ""},            // ".." dropped: names proj/src inside, missing
      {"../src", true, "/src"},
      {"src/../../../src", true, "/src"},
      {"rel-link", true, "/rel-link"},
      {"abs-link/main.c", true, "/abs-link/main.c"},
      {"out", false, ""},
      {"out/secret", false, ""},
      {"out-file", false, ""},
      {"missing", false, ""},
      {std::string_view("src\0/x", 6), false, ""},
  };
  for (const Case& c : cases) {
    auto got = resolveWithin(base, c.rel);
    ASSERT_EQ(got.has_value(), c.ok) << c.rel;
    if (got) {
      EXPECT_EQ(got->path, base + std::string(c.path)) << c.rel;
    }
  }
  EXPECT_FALSE(resolveWithin(dir / "nowhere", "").has_value());
}

TEST_F(Confinement, OpensWhatWasCheckedEvenWhenALinkIsSwappedIn) {
  // Between the check and the open, "src" becomes a link to the folder outside that
  // holds a file of the same name: the open must not follow it out.
  ASSERT_TRUE(writeAtomicFile(dir / "outside/main.c", "stolen", 0644));
  auto swap = [&] {
    ASSERT_EQ(::rename((base + "/src").c_str(), (base + "/src.old").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (base + "/src").c_str()), 0);
  };
  EXPECT_FALSE(resolveWithin(base, "src/main.c", swap).has_value());

  // The same swap to a relative link that stays inside is still followed.
  ASSERT_EQ(::unlink((base + "/src").c_str()), 0);
  ASSERT_EQ(::symlink("src.old", (base + "/src").c_str()), 0);
  auto inside = resolveWithin(base, "src/main.c");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*readAll(*inside->file, 100), "int main;");
}

TEST_F(Confinement, AbsoluteProjectsOnlyForTheSessionsOwnFolders) {
  core::SessionManager manager({.dataDir = dir / "data", .tempRoot = dir.path()});
  auto s = manager.Create({});  // a temporary folder of its own
  ASSERT_TRUE(s);
  ProjectRoots roots{.projectsDir = dir.path(), .manager = &manager};
  EXPECT_TRUE(resolveProjectPath(roots, s->tempDir, "").has_value());
  EXPECT_TRUE(resolveProjectPath(roots, "proj", "src").has_value());
  EXPECT_FALSE(resolveProjectPath(roots, base, "src").has_value());  // absolute, no session's
  EXPECT_FALSE(resolveProjectPath(roots, "../x", "").has_value());
  EXPECT_FALSE(resolveProjectPath(roots, "proj", "out/secret").has_value());
}

TEST(ProjectPaths, ConfinedProjectsOfResumedSessions) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "real/app", 0755));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "projects").c_str()), 0);
  core::SessionManager manager({.dataDir = dir / "data", .tempRoot = dir.path()});
  auto scratch = manager.Create({});
  ASSERT_TRUE(scratch);
  // The projects folder is configured through a link; a CLI reports the resolved path.
  ProjectRoots roots{.projectsDir = dir / "projects", .manager = &manager};
  struct Case {
    std::string project;
    bool ok;
  } cases[] = {
      {"", true},
      {"app", true},
      {dir / "projects", true},
      {dir / "projects/app", true},
      {dir / "real/app", true},
      {scratch->tempDir, true},
      {"../x", false},
      {dir / "projects/../data", false},
      {dir / "realx", false},
      {dir / "data", false},
      {"/usr/share/doc", false},
      {std::string("app\0x", 5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isConfinedProject(roots, c.project), c.ok) << c.project;
}

}  // namespace
}  // namespace vantle::server
