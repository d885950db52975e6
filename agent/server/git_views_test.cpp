/*
 * Runs the git views and the document walk against real files: each test builds a repository or
 * folder tree in a temporary folder, calls the views as a caller would, and compares the returned
 * text or JSON. The repository tests share a fixture that makes two commits, and later changes to
 * its work tree are what the diffs must show. Since a failed git call comes back as empty text,
 * the tests pair an expected empty result with a case that must return something. Log parsing and
 * execCmd's limits are also tested without any repository.
 */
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

// Runs a set-up command directly, without the overrides gitQuiet adds. A failed ASSERT returns
// from this helper alone, so the calling test goes on, already marked as failed. With "git" put in
// front, args[1] is the subcommand that the message names.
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
    // Must come before the first git command: the commits take their author from this file and the
    // first branch gets the name "main", both of which the tests compare.
    env.set("GIT_CONFIG_GLOBAL", dir / "gitconfig");
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    ASSERT_TRUE(writeAtomicFile(dir / "gitconfig",
                                "[user]\n\tname = Ada Lovelace\n\temail = ada@example.com\n"
                                "[init]\n\tdefaultBranch = main\n",
                                0644));
    // One level below the temporary folder, so that the configuration file and the scripts tests
    // write beside it stay out of the work tree and "add ." does not commit them.
    repo = dir / "repo";
    ASSERT_TRUE(mkdirAll(repo, 0755));
    git(repo, {"init", "-q"});
    ASSERT_TRUE(writeAtomicFile(repo + "/a.txt", "one\n", 0644));
    ASSERT_TRUE(writeAtomicFile(repo + "/HEAD", "a file named like the revision\n", 0644));
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first commit"});
    // Tagged before the second commit, so the older commit's refs are exactly "tag: v1" while the
    // branch name goes with the newer one.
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
  // Empty would also be the answer of a git that failed; the changed file that follows shows that
  // the command works.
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
  // %H gives the full SHA-1 name, 40 hexadecimal digits; %h must be a prefix of it.
  EXPECT_EQ(newest.at("hash").as_string().size(), 40u);
  EXPECT_TRUE(newest.at("hash").as_string().starts_with(newest.at("short").as_string()));
  // A bound in September 2020, which a commit made just now exceeds; parseGitLog's fallback of 0
  // for an unreadable time would fail here.
  EXPECT_GT(newest.at("ts").as_int64(), 1'600'000'000);
  EXPECT_NE(newest.at("refs").as_string().find("main"), std::string::npos);
  EXPECT_EQ(commits[1].at("refs"), "tag: v1");
  EXPECT_EQ(gitLog(repo, 1).at("commits").as_array().size(), 1u);
}

// Every setting of the repository's own that can name a command names one that leaves
// its name in "ran"; the views must run none of them and still show the change.
TEST_F(GitRepo, RepositorySettingsRunNoCommands) {
  const std::string ran = dir / "ran";
  // Makes an executable that appends its name to "ran" and then copies its input to its output, so
  // that as a clean filter it leaves content unchanged. It checks with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  auto script = [&](const std::string& name) {
    std::string path = dir / name;
    EXPECT_TRUE(writeAtomicFile(path, "#!/bin/sh\necho " + name + " >> '" + ran + "'\ncat\n", 0755));
    return path;
  };
  // The driver name "evil=x" would be split at the wrong "=" if passed as a key=value argument.
  // filterDrivers takes what lies between the first and last dot, so "filter.evil=x.clean" gives
  // "evil=x". Its "required" setting would make git fail once the commands are emptied, hence
  // gitQuiet's override to "false".
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"core.fsmonitor", script("fsmonitor")},   {"core.pager", script("pager")},
      {"pager.diff", script("pagerdiff")},       {"pager.log", script("pagerlog")},
      {"diff.external", script("external")},     {"diff.evil.command", script("command")},
      {"diff.evil.textconv", script("textconv")}, {"filter.evil=x.clean", script("clean")},
      {"filter.evil=x.process", script("process")}, {"filter.evil=x.required", "true"},
      {"filter.plain.clean", script("plainclean")},
  };
  // Committed before the settings exist: a later add or commit through the helper could itself run
  // the scripts and write to "ran" before any view is called.
  ASSERT_TRUE(writeAtomicFile(repo + "/b.txt", "b\n", 0644));
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "third"});
  for (const auto& [key, value] : settings) git(repo, {"config", key, value});
  // The user's own filter (set in the global file) is theirs, and still runs.
  git(repo, {"config", "--global", "filter.mine.clean", script("mine")});
  // Ties each file to a driver, as a driver no path uses would not be tried. Git reads this file
  // although it is untracked, and being untracked it does not appear in the diff.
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
  // Checked before the erasing below, which would leave the same empty string if no script had run
  // at all. The loop then drops every "mine" line, since how often git runs the filter does not
  // matter.
  EXPECT_TRUE(names.starts_with("mine\n")) << names;
  for (size_t at; (at = names.find("mine\n")) != std::string::npos;) names.erase(at, 5);
  EXPECT_EQ(names, "");  // nothing but the user's own filter ran
}

// A repository whose own settings move its work tree outside the project shows nothing
// of it; one whose work tree is where its ".git" is still shows its change from any of its
// folders.
TEST_F(GitRepo, WorkTreeOutsideTheProjectIsRefused) {
  const std::string outside = dir / "etc";
  ASSERT_TRUE(mkdirAll(outside, 0755));
  ASSERT_TRUE(mkdirAll(repo + "/sub", 0755));
  ASSERT_TRUE(writeAtomicFile(repo + "/a.txt", "three\n", 0644));
  // One value of core.worktree and the folder viewed. Git takes a relative value from the ".git"
  // folder, so "../../etc" goes up from repo/.git past repo to the sibling folder "etc".
  struct Case {
    std::string name;
    std::string worktree;  // core.worktree, "" for none
    std::string folder;    // the view's folder
    bool shown;
  } cases[] = {
      {"no setting", "", repo, true},
      {"a folder below the top", "", repo + "/sub", true},
      {"the top itself", repo, repo, true},
      {"outside", outside, repo, false},
      {"relative, outside", "../../etc", repo, false},
      {"the root", "/", repo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run without the helper, because --unset exits with an error when the setting is absent, as
    // it is in the first two cases.
    if (c.worktree.empty()) {
      (void)runWithTimeout({.argv = {"git", "config", "--unset", "core.worktree"}, .dir = repo},
                           std::chrono::seconds(60));
    } else {
      git(repo, {"config", "core.worktree", c.worktree});
    }
    std::string diff = gitDiff(c.folder);
    EXPECT_EQ(diff.find("-two\n+three\n") != std::string::npos, c.shown) << diff;
    // On refusal gitQuiet returns "" before running the view's command, so the branch is empty and
    // the log has no commits.
    EXPECT_EQ(gitBranch(c.folder), c.shown ? "main" : "");
    EXPECT_EQ(gitLog(c.folder, 10).at("commits").as_array().size(), c.shown ? 2u : 0u);
  }

  // The case the settings were set for: a file outside, in the index, shown changed.
  ASSERT_TRUE(writeAtomicFile(outside + "/passwd", "root:x:0:0\n", 0644));
  // The loop left core.worktree at "/"; --work-tree overrides it for these two commands, which
  // record the outside file in the index and in a commit.
  git(repo, {"--work-tree", outside, "add", "passwd"});
  git(repo, {"--work-tree", outside, "commit", "-q", "-m", "outside"});
  ASSERT_TRUE(writeAtomicFile(outside + "/passwd", "root:SECRET\n", 0644));
  git(repo, {"config", "core.worktree", outside});
  EXPECT_EQ(gitDiff(repo).find("SECRET"), std::string::npos);
}

TEST(GitViews, FolderWithoutGitGivesEmptyViews) {
  TempDir dir;
  vantle::testing::ScopedEnv env;
  env.set("GIT_CEILING_DIRECTORIES", dir.path());  // never find a repository above
  EXPECT_EQ(gitBranch(dir.path()), "");
  EXPECT_EQ(gitDiff(dir.path()), "");
  // Both keys remain without a repository: splitting empty text gives one empty piece, which
  // parseGitLog skips.
  EXPECT_EQ(jsonEncode(gitLog(dir.path(), 100)), R"({"branch":"","commits":[]})");
  EXPECT_EQ(gitBranch(dir / "missing"), "");
}

TEST(GitViews, LogRecordsParse) {
  // The literals are broken where a hexadecimal digit follows, since "\x1fA" would be read as one
  // longer escape. This record has nine fields: the eighth, refs, is empty and the ninth is
  // ignored.
  const std::string ok = "h1\x1fs1\x1f" "A\x1f" "a@x\x1f" "12\x1f" "2024-01-01T00:00:00Z\x1fsub\x1f\x1f" "extra\x1e\n";
  const std::string shortRec = "h2\x1fs2\x1f" "A\x1e";
  // The leading newline stands as git puts it between records and is trimmed off. "nope" is no
  // number, so ts becomes 0 and the record is kept, unlike the three-field one before it.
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
  // The command's own end comes with its sleep; ending sooner, the call was cut at its limit.
  constexpr auto kSleep = std::chrono::seconds(60);
  auto start = std::chrono::steady_clock::now();
  // With exec, sleep takes the shell's place, so no second process is left holding the output
  // open. What was printed before the limit must still be returned.
  EXPECT_EQ(execCmd("", "sh", {"-c", "echo early; exec sleep 60"},
                    {.timeout = std::chrono::milliseconds(300)}),
            "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSleep);
  EXPECT_EQ(execCmd("", "yes", {}, {.maxOutput = 1000}).size(), 1000u);
  // A non-zero exit keeps the output; a program that cannot be started gives empty text.
  EXPECT_EQ(execCmd("", "sh", {"-c", "echo out; exit 3"}), "out\n");
  EXPECT_EQ(execCmd("", "no-such-program-here", {}), "");
}

TEST(MarkdownDocs, WalksFourLevelsInOrderWithoutLinks) {
  TempDir dir;
  const std::string work = dir / "work";
  // "a" is entered at depth 0 and "a/b/c/d" at 3, but "a/b/c/d/e" would be 4, which is
  // kMaxDocDepth, so too-deep.md is not found.
  for (std::string_view d : {"a/b/c/d/e", "node_modules", ".hidden", "z", "outside"}) {
    ASSERT_TRUE(mkdirAll(work + "/" + std::string(d), 0755));
  }
  // The suffix match is case-sensitive, which drops notes.MD, and the rule on leading dots applies
  // to folders, so the file ".md" is kept. Each file holds its own path, which lets the loop below
  // check content against path.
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
  // Names sort by byte value: "." before "R" before "a". Within "a", folder "b" comes before
  // "first.md", so the deep file is listed first.
  EXPECT_EQ(paths, (std::vector<std::string>{".md", "README.md", "a/b/c/d/deep.md",
                                             "a/first.md", "z/last.md"}));
  EXPECT_TRUE(findMarkdownDocs(dir / "missing").empty());

  const std::string dotted = dir / ".work";
  ASSERT_TRUE(mkdirAll(dotted, 0755));
  ASSERT_TRUE(writeAtomicFile(dotted + "/a.md", "x", 0644));
  EXPECT_TRUE(findMarkdownDocs(dotted).empty());
}

TEST(MarkdownDocs, CutsEachFileAndAllOfThemAndSaysSo) {
  TempDir dir;
  const std::string work = dir / "work";
  ASSERT_TRUE(mkdirAll(work, 0755));
  const std::string euro = "\xE2\x82\xAC";  // three bytes; one would straddle the cap
  // The sign's first byte is at offset 524287 and its second at 524288, the cap. cutAtCharacter
  // finds a continuation byte there, steps back one and cuts at 524287.
  const std::string straddling = std::string(kMaxDocBytes - 1, 'x') + euro;
  const size_t filler = kMaxDocsTotalBytes / kMaxDocBytes;  // files that use up the total
  struct File {
    std::string name;
    std::string text;
  };
  // Keep these in byte order of name, since docs[i] is compared with files[i].
  std::vector<File> files = {
      {"a-small.md", "# small"},
      {"b-exact.md", std::string(kMaxDocBytes, 'b')},
      {"c-over.md", std::string(kMaxDocBytes + 1, 'c')},
      {"d-straddle.md", straddling},
  };
  // Eight files, 0 to 7; with ten or more, "e-fill-10" would sort before "e-fill-2" and break the
  // pairing. The first four files take 1572870 bytes, leaving 2621434: four fillers fit whole,
  // e-fill-4 gets 524282 bytes, and the rest get none.
  for (size_t i = 0; i < filler; ++i) {
    files.push_back({"e-fill-" + std::to_string(i) + ".md", std::string(kMaxDocBytes, 'f')});
  }
  files.push_back({"f-after.md", "after the total"});
  for (const File& f : files) ASSERT_TRUE(writeAtomicFile(work + "/" + f.name, f.text, 0644));

  boost::json::array docs = findMarkdownDocs(work);
  ASSERT_EQ(docs.size(), files.size());
  size_t total = 0;
  std::vector<std::string> cut;
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto& doc = docs[i].as_object();
    const std::string content(doc.at("content").as_string());
    const File& f = files[i];
    EXPECT_EQ(doc.at("path").as_string(), f.name);
    EXPECT_TRUE(f.text.starts_with(content)) << f.name;
    EXPECT_LE(content.size(), kMaxDocBytes) << f.name;
    total += content.size();
    if (doc.contains("truncated")) {
      EXPECT_EQ(doc.at("truncated"), true);
      // The size is that of the whole file, even when the content is empty.
      EXPECT_EQ(doc.at("size").as_int64(), static_cast<int64_t>(f.text.size())) << f.name;
      cut.push_back(f.name);
    } else {
      EXPECT_EQ(content, f.text) << f.name;
      EXPECT_FALSE(doc.contains("size"));
    }
  }
  EXPECT_LE(total, kMaxDocsTotalBytes);
  // The euro sign is left out whole, not cut in two.
  EXPECT_EQ(docs[3].at("content").as_string().size(), kMaxDocBytes - 1);
  // Past the total, every further document is listed with empty content.
  EXPECT_EQ(docs.back().at("content").as_string(), "");
  // That c-over.md comes first also shows that b-exact.md, exactly at the cap, is not marked:
  // readDoc asks for one byte more and gets none.
  EXPECT_EQ(cut.front(), "c-over.md");
  EXPECT_EQ(cut[1], "d-straddle.md");
  EXPECT_EQ(cut.back(), "f-after.md");
}

}  // namespace
}  // namespace vantle::server
