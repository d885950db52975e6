// Discovery against the real Claude Code CLI (with the fake model server): the folder the
// CLI makes for a project, a real conversation in the listings and resumed by its ID, and
// disabled MCP servers left out of the CLI's init line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/claude/claude_listings.h"
#include "agent/claude/claude_test_fixture.h"
#include "agent/claude/discovery.h"
#include "agent/claude/project_dirs.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using vantle::testing::FakeModelServer;
using vantle::testing::realClaudeBin;

std::string rootOf(const std::string& home) { return home + "/.claude/projects"; }

// runCLI: one print-mode turn of the real CLI in `dir`; its stream-json output.
std::string runCLI(const FakeModelServer& server, const std::string& home, const std::string& dir) {
  auto out = runWithTimeout({.argv = {realClaudeBin(), "-p", "hello", "--output-format",
                                      "stream-json", "--verbose"},
                             .dir = dir,
                             .env = server.cliEnv(home)},
                            120s);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (!out) return {};
  EXPECT_EQ(out->exitCode, 0) << out->err;
  return out->out;
}

TEST(DiscoveryCli, FolderNamesFollowTheCLI) {
  vantle::testing::TempDir dir;
  FakeModelServer server(dir.path());
  const std::string home = dir / "home";
  ASSERT_TRUE(mkdirAll(home, 0700));
  const std::string plain = dir / "my_proj.v2 x/sub";
  // Characters of two, three and four bytes in UTF-8.
  const std::string accented = dir / "proj caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80";
  std::string deep = dir / "deep";
  while (deep.size() < 260) deep += "/long_part.x";
  for (const std::string& project : {plain, accented, deep}) {
    ASSERT_TRUE(mkdirAll(project, 0755));
    runCLI(server, home, project);
  }

  // The short path's folder is exactly its encoded name.
  for (const std::string& project : {plain, accented}) {
    EXPECT_TRUE(isDir(joinPath(rootOf(home), claudeProjectDirName(project))))
        << claudeProjectDirName(project) << " not in "
        << ::testing::PrintToString(listDir(rootOf(home)).value_or(std::vector<std::string>{}));
  }
  // The long one is cut and hashed by the CLI, and found by its prefix and recorded path.
  const std::string longFolder = claudeProjectFolder(rootOf(home), deep);
  ASSERT_FALSE(longFolder.empty());
  EXPECT_TRUE(baseName(longFolder).starts_with(claudeProjectDirName(deep).substr(0, kMaxProjectDirName) + "-"));

  auto found = scanCLISessionsIn(rootOf(home), 0);
  ASSERT_EQ(found.size(), 3u);
  std::vector<std::string> projects;
  for (const auto& e : found) {
    projects.push_back(e.project);
    EXPECT_EQ(e.title, "hello");
    EXPECT_EQ(findClaudeSessionFileIn(rootOf(home), e.id).projectPath, e.project);
  }
  EXPECT_THAT(projects, UnorderedElementsAre(plain, accented, deep));
}

// DiscoveryCliTurn: turns of the real CLI, whose conversations the listings find.
class DiscoveryCliTurn : public testing::RealCliFixture {};

TEST_F(DiscoveryCliTurn, RealConversationIsListedAndResumesByItsID) {
  runTurn("remember the word pelican");
  ASSERT_EQ(live.settled("turn_done").size(), 1u);
  const std::string id = session->id;

  ListingPlaces at{.root = rootOf(home()), .home = home(), .projectsDir = dir_.path()};
  json::array rows = claudeSessionsListing(at, "project", [&](std::string_view s) { return s == id; });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), json::string(id));
  EXPECT_EQ(rows[0].at("firstMsg"), "remember the word pelican");
  EXPECT_EQ(rows[0].at("exists"), true);
  EXPECT_FALSE(rows[0].at("model").as_string().empty());
  json::array all = allClaudeSessionsListing(at, {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("project"), json::string(project()));
  EXPECT_EQ(all[0].at("lastMsg"), "remember the word pelican");

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ClaudeSessionFile file = findClaudeSessionFileIn(rootOf(home()), upper);
  EXPECT_EQ(file.projectPath, project());
  EXPECT_TRUE(isRegularFile(file.transcriptPath));

  // A new session on the conversation found on disk resumes it.
  manager_->Delete(id);
  session = manager_->CreateWithID(id, {.project = file.projectPath});
  ASSERT_TRUE(session);
  runTurn("which word?");
  auto argv = argvs();
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_THAT(argv[1], Contains("--resume"));
  auto sent = server_->messageRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(jsonEncode(sent.back()), HasSubstr("pelican"));
}

TEST_F(DiscoveryCliTurn, DisabledMCPServersAreLeftOutOfTheInitLine) {
  ASSERT_TRUE(writeFileInPlace(
      home() + "/.mcp.json",
      R"({"mcpServers":{"keep":{"command":"/bin/false"},"drop":{"command":"/bin/false"}}})", 0644));
  {
    std::lock_guard lock(session->mu);
    session->disabledMCPs = {"drop"};
  }
  runTurn("hello");
  ASSERT_EQ(live.settled("turn_done").size(), 1u);
  std::vector<std::string> names;
  for (auto& d : live.streamData()) {
    if (d["type"] != "system" || d["subtype"] != "init") continue;
    for (const json::value& s : d["mcp_servers"].as_array()) {
      names.push_back(std::string(s.as_object().at("name").as_string()));
    }
  }
  EXPECT_THAT(names, UnorderedElementsAre("keep"));
  auto argv = argvs();
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_THAT(argv[0], Contains("--strict-mcp-config"));
}

}  // namespace
}  // namespace vantle::claude
