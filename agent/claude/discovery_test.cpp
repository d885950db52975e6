// Discovery of the CLI's conversations on disk: the folder-name rule, the bounded readers
// of titles and messages, the listings and the MCP server files.
#include "agent/claude/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/claude/claude_listings.h"
#include "agent/claude/mcp_config.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_find.h"
#include "agent/claude/transcript_meta.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using ::testing::UnorderedElementsAre;
using vantle::testing::TempDir;

// Shaped like a UUID because the listings pass over names such as "short.jsonl". It has no
// letters, so lower-casing leaves it unchanged.
const std::string kID1 = "11111111-1111-4111-8111-111111111111";
const std::string kID2 = "22222222-2222-4222-8222-222222222222";

// Records no cwd, so a transcript made only of these lines names no project. The closing line feed
// lets lines be joined into a file by plain concatenation.
std::string userLine(std::string_view text) {
  return jsonEncode(json::object{{"type", "user"}, {"message", {{"content", text}}}}) + "\n";
}

// Names a project without being a user message, so it changes neither titles nor first and last
// messages.
std::string cwdLine(std::string_view cwd) {
  return jsonEncode(json::object{{"type", "attachment"}, {"cwd", cwd}}) + "\n";
}

// queueOperationLine: the record the CLI writes when it queues a message sent during a turn.
std::string queueOperationLine(std::string_view text) {
  return jsonEncode(json::object{{"type", "queue-operation"}, {"operation", "enqueue"}, {"content", text}}) +
         "\n";
}

// readLastUserMessage prefers this record to user lines, even later ones.
std::string lastPromptLine(std::string_view text) {
  return jsonEncode(json::object{{"type", "last-prompt"}, {"lastPrompt", text}}) + "\n";
}

// setModTime: the file's modification time in Unix seconds.
void setModTime(const std::string& path, time_t seconds) {
  // Whole seconds, so that two files can be given exactly equal times for the tie cases.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// writeTranscript: a transcript file, folders made as needed.
void writeTranscript(const std::string& path, const std::string& text, time_t modTime = 0) {
  // A failed ASSERT leaves only this helper, not the calling test; the test then fails but runs
  // on.
  ASSERT_TRUE(mkdirAll(dirName(path), 0755));
  ASSERT_TRUE(writeFileInPlace(path, text, 0644));
  // With 0 the file keeps the time of writing, which makes it newer than the files set to 1000 or
  // 2000.
  if (modTime) setModTime(path, modTime);
}

// Pure name mapping, with no file system involved. In the case with two three-byte characters,
// slash, character, character and slash give four dashes before the "x".
TEST(ProjectDirs, FolderNameKeepsOnlyAsciiLettersAndDigits) {
  struct Case {
    std::string_view path, name;
  } cases[] = {
      {"/home/u/my_proj.v2 x", "-home-u-my-proj-v2-x"},
      {"/srv/App-9", "-srv-App-9"},
      // One "-" for each UTF-16 unit of a character, whatever its length in UTF-8.
      {"/tmp/proj caf\xc3\xa9", "-tmp-proj-caf-"},
      {"/\xe6\x97\xa5\xe6\x9c\xac/x", "----x"},
      {"/a\xf0\x9f\x98\x80", "-a--"},
      {"/bad\xff\xc3", "-bad--"},  // stray bytes count one each
  };
  for (const Case& c : cases) EXPECT_EQ(claudeProjectDirName(c.path), c.name) << c.path;
  // Decoding turns each dash into a slash, so it does not undo the encoding in general:
  // "-srv-App-9" would come back as /srv/App/9.
  EXPECT_EQ(projectPathFromDirName("-home-u-app"), "/home/u/app");
  EXPECT_TRUE(isSessionTranscriptName(kID1 + ".jsonl"));
  EXPECT_FALSE(isSessionTranscriptName("short.jsonl"));
  // The UUID-shaped stem alone is not enough; the extension has to match as well.
  EXPECT_FALSE(isSessionTranscriptName(kID1 + ".json"));
}

TEST(TranscriptMeta, SessionTitle) {
  TempDir dir;
  // One character over the cut, the smallest text that shows it: 80 are kept and an ellipsis is
  // added.
  const std::string plain81(81, 'q');
  struct Case {
    std::string name, text, title;
  } cases[] = {
      {"plain", userLine("<system-reminder>x</system-reminder>") + userLine("fix the build"),
       "fix the build"},
      {"command", userLine("<command-name>/review</command-name><command-args>pr 7</command-args>") +
                      userLine("<other/>"),
       "/review pr 7"},
      {"ai title wins uncut",
       userLine("hello") + R"({"type":"ai-title","aiTitle":")" + std::string(100, 't') + "\"}\n",
       std::string(100, 't')},
      {"cut at 80", userLine(plain81), std::string(80, 'q') + "\u2026"},
      {"meta lines passed over",
       R"({"type":"user","isMeta":true,"message":{"content":"meta"}})" "\n" + userLine("real"),
       "real"},
      {"text block of an array",
       R"({"type":"user","message":{"content":[{"type":"image"},{"type":"text","text":""},{"type":"text","text":"from block"}]}})" "\n",
       "from block"},
      {"torn and wrong-typed lines skipped",
       R"({"type":"user","message":{"content":)" "\n" R"({"type":"user","message":{"content":7}})" "\n" +
           userLine("after"),
       "after"},
      {"only the first 64 KiB", userLine(std::string(70 << 10, 'x').substr(0, 66000)) + userLine("late"),
       ""},
  };
  // The case name serves as file name and failure label. In the last case the first line alone
  // holds 66000 characters, more than the 65536 bytes read, so it is torn and "late" lies outside;
  // the title is empty.
  for (const Case& c : cases) {
    std::string path = dir / (c.name + ".jsonl");
    ASSERT_TRUE(writeFileInPlace(path, c.text, 0644));
    EXPECT_EQ(readSessionTitle(path), c.title) << c.name;
  }
  // A file that cannot be read gives an empty title rather than an error.
  EXPECT_EQ(readSessionTitle(dir / "missing.jsonl"), "");
}

TEST(TranscriptMeta, LastUserMessageReadsTheTailOfLargeFiles) {
  TempDir dir;
  // Filled past 600 KiB so that the reader takes its path for large files, where only the tail is
  // read.
  std::string filler;
  while (filler.size() < (600u << 10)) filler += userLine(std::string(1000, 'f'));
  const std::string big = dir / "big.jsonl";
  ASSERT_TRUE(writeFileInPlace(big, filler + userLine("the plain question") + userLine("<cmd/>"), 0644));
  // The last user line is markup only, so the reader steps back to the question before it.
  EXPECT_EQ(readLastUserMessage(big, 200), "the plain question");
  // The limit cuts without an ellipsis, unlike the title.
  EXPECT_EQ(readLastUserMessage(big, 5), "the p");
  EXPECT_EQ(readLastUserMessage(big, 0), "");

  const std::string withPrompt = dir / "prompt.jsonl";
  // The user line comes after the prompt record on purpose: the prompt must still win.
  ASSERT_TRUE(writeFileInPlace(withPrompt, lastPromptLine("typed \xc3\xa9t\xc3\xa9") + userLine("later"), 0644));
  EXPECT_EQ(readLastUserMessage(withPrompt, 200), "typed \xc3\xa9t\xc3\xa9");
  // The seventh code point takes two bytes, so a limit counted in bytes would split it.
  EXPECT_EQ(readLastUserMessage(withPrompt, 7), "typed \xc3\xa9");  // code points, not bytes

  // The tail of a large file starts after the first line feed in it: no line feed, nothing.
  const std::string oneLine = dir / "oneline.jsonl";
  ASSERT_TRUE(writeFileInPlace(oneLine, std::string(600u << 10, 'x'), 0644));
  EXPECT_EQ(readLastUserMessage(oneLine, 200), "");
}

TEST(TranscriptMeta, ProjectPathFromTheFirstTwentyLines) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 19; ++i) lines += userLine("x");
  ASSERT_TRUE(writeFileInPlace(dir / "at20.jsonl", lines + cwdLine("/p/twenty"), 0644));
  ASSERT_TRUE(writeFileInPlace(dir / "at21.jsonl", lines + userLine("x") + cwdLine("/p/late"), 0644));
  EXPECT_EQ(firstJSONLCwd(dir / "at20.jsonl"), "/p/twenty");
  EXPECT_EQ(firstJSONLCwd(dir / "at21.jsonl"), "");
  // A line over 1 MiB ends the scan.
  ASSERT_TRUE(writeFileInPlace(dir / "long.jsonl", userLine(std::string(1 << 20, 'l')) + cwdLine("/p/x"), 0644));
  // The text alone fills 1 MiB and the JSON around it goes over, so the path on the next line is
  // not reached.
  EXPECT_EQ(firstJSONLCwd(dir / "long.jsonl"), "");
  // Entries are tried in the order given: the first names no project within its lines, notes.txt
  // does not exist, and the third answers.
  EXPECT_EQ(readClaudeProjectCwd(dir.path(), {"at21.jsonl", "notes.txt", "at20.jsonl"}), "/p/twenty");

  // Records of other types than the conversation's do not use up the lines, but the bytes
  // read stay bounded.
  std::string queued;
  // Forty records are twice the line limit. Since they are not counted, the path after the 19 user
  // lines is still the twentieth counted line, though it is the sixtieth in the file.
  for (int i = 0; i < 40; ++i) queued += queueOperationLine("steer");
  ASSERT_TRUE(writeFileInPlace(dir / "queued.jsonl", queued + lines + cwdLine("/p/queued"), 0644));
  EXPECT_EQ(firstJSONLCwd(dir / "queued.jsonl"), "/p/queued");
  std::string huge;
  // Each record stays just under 1 MiB so that the line-length limit does not end the scan.
  // Together they make about 21 MiB, which leaves the bound on total bytes as the reason nothing
  // is found.
  for (int i = 0; i < 21; ++i) huge += queueOperationLine(std::string((1 << 20) - 200, 'q'));
  ASSERT_TRUE(writeFileInPlace(dir / "huge.jsonl", huge + cwdLine("/p/far"), 0644));
  EXPECT_EQ(firstJSONLCwd(dir / "huge.jsonl"), "");
}

// Each test gets a fresh temporary tree with a home and a projects folder side by side, and a file
// cache that lasts for the test.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Not created here; writeTranscript makes the folders it needs, and a test that writes none has
  // no root.
  std::string root() const { return dir_ / "home/.claude/projects"; }
  ListingPlaces places() const {
    // Both folders lie directly in the temporary folder, so ".." from the projects folder leads to
    // a place where a test can plant a file that must not be read.
    return {.root = root(), .home = dir_ / "home", .projectsDir = dir_ / "projects"};
  }
  TempDir dir_;
  MCPFileCache mcpFiles_;
};

// Three copies of one ID: the newest names no project and is passed over, so the one at 2000 wins
// over the one at 1000.
TEST_F(DiscoveryTest, FindSessionFileTakesTheNewestCopyThatNamesItsProject) {
  writeTranscript(root() + "/-a/" + kID1 + ".jsonl", cwdLine("/a"), 1000);
  writeTranscript(root() + "/-b/" + kID1 + ".jsonl", cwdLine("/b"), 2000);
  writeTranscript(root() + "/-c/" + kID1 + ".jsonl", userLine("no cwd"), 3000);
  ClaudeSessionFile f = findClaudeSessionFileIn(root(), kID1);
  EXPECT_EQ(f.transcriptPath, root() + "/-b/" + kID1 + ".jsonl");
  EXPECT_EQ(f.projectPath, "/b");

  // Equal times: the first in folder order.
  setModTime(root() + "/-a/" + kID1 + ".jsonl", 2000);
  // The copy in -b is no longer strictly newer, so it does not replace the one found first in -a.
  EXPECT_EQ(findClaudeSessionFileIn(root(), kID1).projectPath, "/a");

  // An upper-case UUID finds the lower-case transcript the CLI wrote.
  std::string upper = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  // This ID contains letters, unlike the constants above, so the lookup fails unless the
  // upper-case form is lowered.
  writeTranscript(root() + "/-d/abcdef01-2345-4678-9abc-def012345678.jsonl", cwdLine("/d"));
  EXPECT_EQ(findClaudeSessionFileIn(root(), upper).projectPath, "/d");

  // The last value is a plain name with no file behind it, so it passes the name check and fails
  // in the folders.
  for (std::string_view bad : {"", "../-a/" /* not a plain name */, "missing"}) {
    EXPECT_EQ(findClaudeSessionFileIn(root(), bad).transcriptPath, "") << bad;
  }
  // An empty root is refused up front instead of being listed as a relative path.
  EXPECT_EQ(findClaudeSessionFileIn("", kID1).transcriptPath, "");
}

TEST_F(DiscoveryTest, ScanListsNewestFirstWithTitlesAndDecodedProjects) {
  // Has no cwd, so this folder's project must come from another transcript or from its name.
  writeTranscript(root() + "/-srv-app/" + kID1 + ".jsonl", userLine("older"), 1000);
  // The newest file of all, yet absent from the results because its name is not a session's; its
  // path still counts for the folder.
  writeTranscript(root() + "/-srv-app/short.jsonl", cwdLine("/ignored"), 5000);
  writeTranscript(root() + "/-w/" + kID2 + ".jsonl", cwdLine("/w real") + userLine("newer"), 2000);
  // A plain file among the project folders must be skipped without spoiling the scan.
  ASSERT_TRUE(writeFileInPlace(root() + "/stray-file", "", 0644));

  auto all = scanCLISessionsIn(root(), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, kID2);
  EXPECT_EQ(all[0].project, "/w real");
  EXPECT_EQ(all[0].title, "newer");
  EXPECT_EQ(all[1].id, kID1);
  // Its folder's only project path is in a transcript whose name is too short: still read.
  EXPECT_EQ(all[1].project, "/ignored");
  // The limit applies after ordering, so the one entry left is the newest, not the first folder's.
  auto one = scanCLISessionsIn(root(), 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, kID2);
  // A missing root means no conversations, not a failure.
  EXPECT_TRUE(scanCLISessionsIn(dir_ / "nowhere", 0).empty());

  ASSERT_TRUE(removeFile(root() + "/-srv-app/short.jsonl"));
  // With the short file gone no transcript here records a path, so "-srv-app" is decoded. Index 1
  // is still the older conversation.
  EXPECT_EQ(scanCLISessionsIn(root(), 0)[1].project, "/srv/app");  // from the folder name
}

TEST_F(DiscoveryTest, ProjectListingReadsTheProjectsOwnFolder) {
  const std::string project = dir_ / "projects/my_app.v2";
  // Built with the same encoding the listing uses: "_" and "." both become "-", so the folder ends
  // in "-my-app-v2".
  const std::string folder = joinPath(root(), claudeProjectDirName(project));
  std::string longFirst(200, 'm');
  // 200 characters against a cut at 120; the assistant line supplies the model.
  writeTranscript(folder + "/" + kID1 + ".jsonl",
                  userLine(longFirst) +
                      R"({"type":"assistant","message":{"model":"claude-x","content":[]}})" "\n",
                  1000);
  // Content given as an array leaves firstMsg empty in this listing, whereas readSessionTitle
  // takes the text block of such a message.
  writeTranscript(folder + "/" + kID2 + ".jsonl",
                  R"({"type":"user","message":{"content":[{"type":"text","text":"array"}]}})" "\n",
                  2000);
  writeTranscript(folder + "/short.jsonl", userLine("not a session"), 3000);
  ASSERT_TRUE(mkdirAll(project, 0755));

  auto known = [](std::string_view id) { return id == kID1; };
  json::array rows = claudeSessionsListing(places(), "my_app.v2", known);
  ASSERT_EQ(rows.size(), 2u);
  // 2000 seconds after the epoch is 00:33:20. The row carries the project name as asked for, not
  // its full path.
  EXPECT_EQ(jsonEncode(rows[0]),
            R"({"id":")" + kID2 +
                R"(","project":"my_app.v2","firstMsg":"","model":"","modTime":"1970-01-01T00:33:20Z","exists":false})");
  EXPECT_EQ(rows[1].at("firstMsg"), json::string(std::string(120, 'm')));
  EXPECT_EQ(rows[1].at("model"), "claude-x");
  EXPECT_EQ(rows[1].at("exists"), true);

  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero byte; converted from a plain literal the last name would
  // end at "v2" and match the real project. "../projects/my_app.v2" also leads to that project,
  // yet is refused for its form.
  for (std::string_view outside :
       {""sv, ".."sv, "../projects/my_app.v2"sv, "/etc"sv, "a/../../x"sv, "my_app.v2\0x"sv}) {
    EXPECT_TRUE(claudeSessionsListing(places(), outside, known).empty()) << outside;
  }
  EXPECT_TRUE(claudeSessionsListing(places(), "no-such", known).empty());
}

TEST_F(DiscoveryTest, LongProjectFolderIsFoundByPrefixAndRecordedPath) {
  // Made at least 260 characters long so that the encoded name exceeds kMaxProjectDirName and the
  // folder can only be found by its cut prefix.
  std::string project = dir_ / "projects";
  while (project.size() < 260) project += "/deep_folder";
  const std::string name = claudeProjectDirName(project);
  const std::string prefix = name.substr(0, kMaxProjectDirName) + "-";
  // A decoy with the same prefix whose recorded path is a subfolder. It sorts before the right
  // folder, so taking the first prefix match would pick it.
  writeTranscript(root() + "/" + prefix + "other/" + kID2 + ".jsonl", cwdLine(project + "/sub"));
  writeTranscript(root() + "/" + prefix + "x1y2z3/" + kID1 + ".jsonl", cwdLine(project));
  EXPECT_EQ(claudeProjectFolder(root(), project), root() + "/" + prefix + "x1y2z3");
  // The listing takes a path relative to the projects folder; the extra 1 drops the slash between
  // them.
  std::string rel = project.substr((dir_ / "projects").size() + 1);
  json::array rows = claudeSessionsListing(places(), rel, {});
  // One row shows that the decoy's conversation is not mixed in.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), json::string(kID1));
}

TEST_F(DiscoveryTest, AllProjectsListingShowsLastMessages) {
  // Two user messages, so the row tells whether the first or the last one was taken.
  writeTranscript(root() + "/-a/" + kID1 + ".jsonl", cwdLine("/a") + userLine("first") + userLine("last"), 1000);
  // Without a cwd the project comes from the folder name: "-b-c" gives /b/c.
  writeTranscript(root() + "/-b-c/" + kID2 + ".jsonl", userLine("b's"), 2000);
  json::array rows = allClaudeSessionsListing(places(), [](std::string_view id) { return id == kID2; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(jsonEncode(rows[0]), R"({"id":")" + kID2 +
                                     R"(","project":"/b/c","lastMsg":"b's","modTime":"1970-01-01T00:33:20Z","exists":true})");
  EXPECT_EQ(rows[1].at("lastMsg"), "last");
  EXPECT_TRUE(allClaudeSessionsListing({.root = dir_ / "none", .home = "", .projectsDir = ""}, {}).empty());
}

TEST_F(DiscoveryTest, ProjectsListingNamesFoldersWithTheirMCPServers) {
  ASSERT_TRUE(mkdirAll(dir_ / "projects/app", 0755));
  // This hidden folder and the plain file below must both stay out of the listing, which leaves
  // "app" alone.
  ASSERT_TRUE(mkdirAll(dir_ / "projects/.hidden", 0755));
  ASSERT_TRUE(writeFileInPlace(dir_ / "projects/file.txt", "", 0644));
  ASSERT_TRUE(writeFileInPlace(dir_ / "projects/app/.mcp.json", R"({"mcpServers":{"db":{}}})", 0644));
  EXPECT_EQ(jsonEncode(projectsListing(mcpFiles_, places())), R"([{"mcpServers":["db"],"name":"app"}])");
  // A projects folder that does not exist gives an empty array.
  EXPECT_EQ(jsonEncode(projectsListing(mcpFiles_, {.root = "", .home = "", .projectsDir = dir_ / "none"})), "[]");
}

TEST_F(DiscoveryTest, MCPFilesMergeAndFilter) {
  const std::string home = dir_ / "home";
  const std::string projects = dir_ / "projects";
  ASSERT_TRUE(mkdirAll(projects + "/app", 0755));
  ASSERT_TRUE(mkdirAll(home, 0755));
  // "b" is defined here and in the project with different commands, so the filtered file shows
  // which definition wins.
  ASSERT_TRUE(writeFileInPlace(home + "/.mcp.json",
                               R"({"mcpServers":{"a":{"command":"a"},"b":{"command":"home-b"}}})", 0644));
  ASSERT_TRUE(writeFileInPlace(home + "/.claude.json", R"({"mcpServers":{"c":{"url":"u"}},"other":1})", 0644));
  ASSERT_TRUE(writeFileInPlace(projects + "/app/.mcp.json", R"({"mcpServers":{"b":{"command":"proj-b"}}})", 0644));
  // Outside the projects folder: a project name with ".." must never reach it.
  ASSERT_TRUE(writeFileInPlace(dir_ / ".mcp.json", R"({"mcpServers":{"escaped":{}}})", 0644));

  // Three names for four definitions: the shared "b" appears once.
  EXPECT_THAT(mcpServersIn(mcpFiles_, home, projects, "app"), UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(mcpServersIn(mcpFiles_, home, projects, ""), UnorderedElementsAre("a", "b", "c"));
  // A project name that climbs out loses only its own file; the user's servers are still listed,
  // and "escaped" is not among them.
  EXPECT_THAT(mcpServersIn(mcpFiles_, home, projects, ".."), UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(mcpServersIn(mcpFiles_, home, projects, "app/../.."), UnorderedElementsAre("a", "b", "c"));
  // With no projects folder an absolute project is accepted, so the same file refused above is now
  // read.
  EXPECT_THAT(mcpServersIn(mcpFiles_, home, "", dir_.path()), UnorderedElementsAre("a", "b", "c", "escaped"));
  // An empty home leaves out the user's files and so "a" and "c"; "b" comes from the project.
  EXPECT_THAT(mcpServersIn(mcpFiles_, "", projects, "app"), UnorderedElementsAre("b"));

  // "a" is removed, and "zz", which matches no server, has no effect.
  auto filtered = buildFilteredMCPConfig(mcpFiles_, home, mcpProjectFolder(projects, "app"), {"a", "zz"});
  ASSERT_TRUE(filtered) << filtered.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(filtered->c_str(), &st), 0);
  // Only the owner may read or write the generated file, which repeats the servers' settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(baseName(*filtered).starts_with("vantle-mcp-"));
  // "b" carries the project's command, not the home one, and the unrelated "other" key of
  // .claude.json is not carried over.
  EXPECT_EQ(*readFile(*filtered), R"({"mcpServers":{"b":{"command":"proj-b"},"c":{"url":"u"}}})");
  (void)removeFile(*filtered);

  // Disabling every server still yields a file with an empty server object, not an error.
  auto none = buildFilteredMCPConfig(mcpFiles_, home, mcpProjectFolder(projects, "app"), {"a", "b", "c"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*readFile(*none), R"({"mcpServers":{}})");
  (void)removeFile(*none);
}

// The real CLI's transcript of a turn that many messages were steered into, and of a
// resumed turn that got the same: it writes a "queue-operation" record for each before its
// first record that names the project (scripts/claude-steer-fixture).
TEST_F(DiscoveryTest, SteeredTranscriptOfTheRealCliIsFoundWithItsHistory) {
  const std::string id = "5d0c7a43-9e2b-4f61-8c3a-1b7e6f2d9a04";
  const std::string project = dir_ / "projects/home-user";
  const std::string folder = joinPath(root(), claudeProjectDirName(project));
  // VANTLE_SOURCE_DIR must be defined by the build, so that the fixture is found whatever folder
  // the test runs in.
  auto fixture = readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/claude/testdata/steered.jsonl");
  ASSERT_TRUE(fixture);
  // The folder is named after a temporary path while the transcript records another one, so the
  // checks below tell a recorded path from a decoded one.
  writeTranscript(folder + "/" + id + ".jsonl", *fixture);
  ASSERT_TRUE(mkdirAll(project, 0755));

  ClaudeSessionFile f = findClaudeSessionFileIn(root(), id);
  EXPECT_EQ(f.transcriptPath, folder + "/" + id + ".jsonl");
  EXPECT_EQ(f.projectPath, "/home/user/project");
  auto h = transcriptHistory(f.transcriptPath);
  ASSERT_FALSE(h.err);
  std::vector<std::string> roles;
  for (const core::Message& m : *h.messages) roles.push_back(m.role);
  // Strict alternation over four exchanges: the steered messages do not show up as extra user
  // entries in a row.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user",
                                             "assistant", "user", "assistant"}));

  auto all = scanCLISessionsIn(root(), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].project, "/home/user/project");
  EXPECT_EQ(all[0].title, "Tell me a long story. [[slow]]");
  // The listing goes by the folder's name, so it finds the conversation although the recorded path
  // differs from the project asked for.
  json::array rows = claudeSessionsListing(places(), "home-user", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("firstMsg"), "Tell me a long story. [[slow]]");
  // Compared with the first assistant message of the history, so the two readers of the file must
  // agree on the model.
  EXPECT_EQ(rows[0].at("model"), json::string((*h.messages)[1].model));
}

TEST_F(DiscoveryTest, TranscriptHistoryOfAFoundFile) {
  // Unlike the title and path readers, this one reports a missing file as an error.
  EXPECT_TRUE(transcriptHistory(dir_ / "nope.jsonl").err);
  // A single record holds both the cwd, which the lookup needs, and the message, which the history
  // needs.
  writeTranscript(root() + "/-p/" + kID1 + ".jsonl",
                  R"({"type":"user","uuid":"u","cwd":"/p","message":{"content":"hi"}})" "\n");
  auto h = transcriptHistory(findClaudeSessionFileIn(root(), kID1).transcriptPath);
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.messages->size(), 1u);
}

}  // namespace
}  // namespace vantle::claude
