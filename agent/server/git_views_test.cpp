#include "agent/server/git_views.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

using vantle::testing::TempDir;

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto out = runWithTimeout({.argv = args, .dir = dir}, std::chrono::seconds(60));
  ASSERT_TRUE(out) << args[1];
  ASSERT_EQ(out->exitCode, 0) << args[1] << ": " << out->err;
}

// A real repository with two commits, a tag, and a file named HEAD.
class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("GIT_CONFIG_GLOBAL", dir / "gitconfig");
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    ASSERT_TRUE(writeAtomicFile(dir / "gitconfig",
                                "[user]\n\tname = Ada Lovelace\n\temail = ada@example.com\n"
                                "[init]\n\tdefaultBranch = main\n",
                                0644));
    repo = dir / "repo";
    ASSERT_TRUE(mkdirAll(repo, 0755));
    git(repo, {"init", "-q"});
    ASSERT_TRUE(writeAtomicFile(repo + "/a.txt", "one\n", 0644));
    ASSERT_TRUE(writeAtomicFile(repo + "/HEAD", "a file named like the revision\n", 0644));
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first commit"});
    git(repo, {"tag", "v1"});
    ASSERT_TRUE(writeAtomicFile(repo + "/a.txt", "two\n", 0644));
    git(repo, {"commit", "-q", "-am", "second: <b> & more"});
  }

  TempDir dir;
  vantle::testing::ScopedEnv env;
  std::string repo;
};

TEST_F(GitRepo, BranchDiffAndLog) {
  EXPECT_EQ(gitBranch(repo), "main");
  EXPECT_EQ(gitDiff(repo), "");
  ASSERT_TRUE(writeAtomicFile(repo + "/a.txt", "three\n", 0644));
  std::string diff = gitDiff(repo);  // a file named HEAD does not make it ambiguous
  EXPECT_NE(diff.find("-two\n+three\n"), std::string::npos) << diff;

  boost::json::object log = gitLog(repo, 100);
  EXPECT_EQ(log.at("branch"), "main");
  const auto& commits = log.at("commits").as_array();
  ASSERT_EQ(commits.size(), 2u);
  const auto& newest = commits[0].as_object();
  EXPECT_EQ(newest.at("subject"), "second: <b> & more");
  EXPECT_EQ(newest.at("author"), "Ada Lovelace");
  EXPECT_EQ(newest.at("email"), "ada@example.com");
  EXPECT_EQ(newest.at("hash").as_string().size(), 40u);
  EXPECT_TRUE(newest.at("hash").as_string().starts_with(newest.at("short").as_string()));
  EXPECT_GT(newest.at("ts").as_int64(), 1'600'000'000);
  EXPECT_NE(newest.at("refs").as_string().find("main"), std::string::npos);
  EXPECT_EQ(commits[1].at("refs"), "tag: v1");
  EXPECT_EQ(gitLog(repo, 1).at("commits").as_array().size(), 1u);
}

// Every setting of the repository's own that can name a command names one that leaves
// its name in "ran"; the views must run none of them and still show the change.
TEST_F(GitRepo, RepositorySettingsRunNoCommands) {
  const std::string ran = dir / "ran";
  auto script = [&](const std::string& name) {
    std::string path = dir / name;
    EXPECT_TRUE(writeAtomicFile(path, "#!/bin/sh\necho " + name + " >> '" + ran + "'\ncat\n", 0755));
    return path;
  };
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"core.fsmonitor", script("fsmonitor")},   {"core.pager", script("pager")},
      {"pager.diff", script("pagerdiff")},       {"pager.log", script("pagerlog")},
      {"diff.external", script("external")},     {"diff.evil.command", script("command")},
      {"diff.evil.textconv", script("textconv")}, {"filter.evil=x.clean", script("clean")},
      {"filter.evil=x.process", script("process")}, {"filter.evil=x.required", "true"},
      {"filter.plain.clean", script("plainclean")},
  };
  ASSERT_TRUE(writeAtomicFile(repo + "/b.txt", "b\n", 0644));
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "third"});
  for (const auto& [key, value] : settings) git(repo, {"config", key, value});
  // The user's own filter (set in the global file) is theirs, and still runs.
  git(repo, {"config", "--global", "filter.mine.clean", script("mine")});
  ASSERT_TRUE(writeAtomicFile(repo + "/.gitattributes",
                              "a.txt diff=evil filter=evil=x\nHEAD filter=plain\nb.txt filter=mine\n",
                              0644));
  ASSERT_TRUE(mkdirAll(repo + "/.git/hooks", 0755));
  (void)script("hook");
  ASSERT_TRUE(renameFile(dir / "hook", repo + "/.git/hooks/post-index-change"));
  // A file whose stat data changed but not its content makes diff refresh the index.
  ASSERT_TRUE(writeAtomicFile(repo + "/HEAD", "a file named like the revision\n", 0644));
  ASSERT_TRUE(writeAtomicFile(repo + "/a.txt", "three\n", 0644));
  ASSERT_TRUE(writeAtomicFile(repo + "/b.txt", "b\n", 0644));

  std::string diff = gitDiff(repo);
  EXPECT_NE(diff.find("-two\n+three\n"), std::string::npos) << diff;
  EXPECT_EQ(gitBranch(repo), "main");
  EXPECT_EQ(gitLog(repo, 10).at("commits").as_array().size(), 3u);
  std::string names = readFile(ran).value_or("");
  EXPECT_TRUE(names.starts_with("mine\n")) << names;
  for (size_t at; (at = names.find("mine\n")) != std::string::npos;) names.erase(at, 5);
  EXPECT_EQ(names, "");  // nothing but the user's own filter ran
}

TEST(GitViews, FolderWithoutGitGivesEmptyViews) {
  TempDir dir;
  vantle::testing::ScopedEnv env;
  env.set("GIT_CEILING_DIRECTORIES", dir.path());  // never find a repository above
  EXPECT_EQ(gitBranch(dir.path()), "");
  EXPECT_EQ(gitDiff(dir.path()), "");
  EXPECT_EQ(jsonEncode(gitLog(dir.path(), 100)), R"({"branch":"","commits":[]})");
  EXPECT_EQ(gitBranch(dir / "missing"), "");
}

TEST(GitViews, LogRecordsParse) {
  const std::string ok = "h1\x1fs1\x1f" "A\x1f" "a@x\x1f" "12\x1f" "2024-01-01T00:00:00Z\x1fsub\x1f\x1f" "extra\x1e\n";
  const std::string shortRec = "h2\x1fs2\x1f" "A\x1e";
  const std::string badTs = "\nh3\x1fs3\x1f" "B\x1f" "b@x\x1fnope\x1f" "d\x1fsub3\x1fHEAD -> main\x1e";
  auto commits = parseGitLog(ok + shortRec + badTs);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(jsonEncode(commits[0]),
            R"({"author":"A","date":"2024-01-01T00:00:00Z","email":"a@x","hash":"h1","refs":"",)"
            R"("short":"s1","subject":"sub","ts":12})");
  EXPECT_EQ(commits[1].at("ts"), 0);
  EXPECT_EQ(commits[1].at("refs"), "HEAD -> main");
  EXPECT_TRUE(parseGitLog("").empty());
}

TEST(GitViews, ExecCmdStopsAtTheTimeLimitAndTheOutputCap) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(execCmd("", "sh", {"-c", "echo early; exec sleep 60"},
                    {.timeout = std::chrono::milliseconds(300)}),
            "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(execCmd("", "yes", {}, {.maxOutput = 1000}).size(), 1000u);
  EXPECT_EQ(execCmd("", "sh", {"-c", "echo out; exit 3"}), "out\n");
  EXPECT_EQ(execCmd("", "no-such-program-here", {}), "");
}

TEST(MarkdownDocs, WalksFourLevelsInOrderWithoutLinks) {
  TempDir dir;
  const std::string work = dir / "work";
  for (std::string_view d : {"a/b/c/d/e", "node_modules", ".hidden", "z", "outside"}) {
    ASSERT_TRUE(mkdirAll(work + "/" + std::string(d), 0755));
  }
  for (std::string_view f : {"README.md", "notes.MD", ".md", "a/b/c/d/deep.md",
                             "a/b/c/d/e/too-deep.md", "node_modules/x.md", ".hidden/x.md",
                             "z/last.md", "a/first.md"}) {
    ASSERT_TRUE(writeAtomicFile(work + "/" + std::string(f), std::string(f), 0644));
  }
  ASSERT_TRUE(writeAtomicFile(dir / "secret.md", "secret", 0644));
  ASSERT_EQ(::symlink((dir / "secret.md").c_str(), (work + "/linked.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (work + "/up").c_str()), 0);

  std::vector<std::string> paths;
  for (const auto& doc : findMarkdownDocs(work)) {
    std::string path(doc.at("path").as_string());
    EXPECT_EQ(std::string(doc.at("content").as_string()), path);
    paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{".md", "README.md", "a/b/c/d/deep.md",
                                             "a/first.md", "z/last.md"}));
  EXPECT_TRUE(findMarkdownDocs(dir / "missing").empty());

  const std::string dotted = dir / ".work";
  ASSERT_TRUE(mkdirAll(dotted, 0755));
  ASSERT_TRUE(writeAtomicFile(dotted + "/a.md", "x", 0644));
  EXPECT_TRUE(findMarkdownDocs(dotted).empty());
}

}  // namespace
}  // namespace vantle::server
