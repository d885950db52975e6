// Ask rules: their syntax, matching, the settings files and the cache.
#include <gtest/gtest.h>

#include "agent/claude/ask_rules.h"
#include "agent/claude/ask_rules_cases.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;

// Runs the rule matcher from its smallest pieces up: splitting a rule, the glob, one argument
// against one tool input, then whole rules, the settings files and the cache. Larger case sets are
// tables whose loop prints the failing row. Matching works on JSON built in memory, while the last
// two tests write real settings files into a temporary folder, and the cache test also supplies
// its own clock and home folder.
TEST(AskRules, Examples) {
  std::vector<std::string> rules = {"Bash(git push:*)", "Edit(*.env)", "WebFetch"};
  EXPECT_TRUE(matchesAskRule(rules, "Bash", json::object{{"command", "git push origin"}}));
  EXPECT_FALSE(matchesAskRule(rules, "Bash", json::object{{"command", "git status"}}));
  // No place is given here, so the plain glob decides: a star also runs over slashes, and "*.env"
  // covers "/p/.env".
  EXPECT_TRUE(matchesAskRule(rules, "Edit", json::object{{"file_path", "/p/.env"}}));
  EXPECT_TRUE(matchesAskRule(rules, "WebFetch", json::object{{"url", "https://x"}}));
  EXPECT_FALSE(matchesAskRule(rules, "", json::object{}));
}

TEST(SplitRule, Table) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitRule("  Bash(git push:*)  "), P("Bash", "git push:*"));
  // Empty parentheses give the same pair as the bare name, so such a rule covers every input of
  // the tool.
  EXPECT_EQ(splitRule("Edit()"), P("Edit", ""));
  EXPECT_EQ(splitRule("Edit"), P("Edit", ""));
  // Without a final ")" the whole text stays the name, which then equals no real tool name, so the
  // rule matches nothing.
  EXPECT_EQ(splitRule("Edit(x"), P("Edit(x", ""));
  EXPECT_EQ(splitRule("Bash(a(b))"), P("Bash", "a(b)"));
}

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // The start and end pieces may not share characters: "ab*ba" needs at least four, so "aba"
  // fails. In "a*c*" the last piece is empty, and the run after "c", "X\nY", is still checked for
  // a line feed.
  const Case cases[] = {
      {"*.env", "/a/.env", true},      {"*.env", "/a/.env.bak", false},
      {"*", "", true},                 {"*", "a\nb", false},
      {"a*b*c", "aXbYc", true},        {"a*b*c", "abc", true},
      {"a*b*c", "aXc", false},         {"a*b", "a\nb", false},
      {"ab*ba", "aba", false},         {"exact", "exact", true},
      {"src/*/x", "src/a/x", true},    {"a*c*", "acX\nY", false},
  };
  for (const Case& c : cases) EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

TEST(RuleArgMatches, PrefixFormAndCompoundCommands) {
  struct Case {
    std::string arg, tool, command;
    bool want;
  };
  // "git pushx" fails because the character after the prefix must be a blank. A doubled separator
  // such as "&&" leaves an empty part between its two characters, which is dropped. "echo git
  // push" stays one part, and "echo" is not a word that is skipped, so the prefix is not at its
  // start.
  const Case cases[] = {
      {"git push:*", "Bash", "git push", true},
      {"git push:*", "Bash", "git push --force", true},
      {"git push:*", "Bash", "git pushx", false},
      {"git push:*", "Bash", "cd repo && git push", true},
      {"git push:*", "Bash", "make; git push -f", true},
      {"git push:*", "Bash", "ls | git push", true},
      {"git push:*", "Bash", "false || git push", true},
      {"git push:*", "Bash", "echo a\ngit push", true},
      {"git push:*", "Bash", "echo git push", false},
      {"rm *", "Bash", "ls && rm -rf x", true},
      {"rm *", "Bash", "ls", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruleArgMatches(c.arg, c.tool, json::object{{"command", c.command}}), c.want)
        << c.arg << " / " << c.command;
  }
  // Other tools take the first non-empty of command, file_path, path, url, pattern.
  EXPECT_TRUE(ruleArgMatches("*.md", "Read", json::object{{"command", ""}, {"path", "a.md"}}));
  EXPECT_FALSE(ruleArgMatches("*", "Read", json::value("not an object")));
  // False only because no project is given: with one, a file tool without a path is tested against
  // the project folder, and "*" would match that.
  EXPECT_FALSE(ruleArgMatches("*", "Read", json::object{}));
}

TEST(AskRules, RuleFormsOfTheCLI) {
  // The two folders must not contain each other, or the rows that tell a home path from a project
  // path would lose their meaning.
  const AskPlace at{.project = "/proj", .home = "/home/u"};
  for (const AskCase& c : kAskCases) {
    const std::string value = c.valueAt(at.project, at.home);
    EXPECT_EQ(matchesAskRule({c.rule}, c.tool, json::object{{c.key, value}}, at), c.agent)
        << c.rule << " / " << c.tool << " " << value;
    // Checks the table rather than the matcher: a row may expect more asking than the CLI, as for
    // docs.example.com, but a row with `cli` true and `agent` false is an error in the table.
    EXPECT_TRUE(c.agent || !c.cli) << "asks less than the CLI: " << c.rule << " " << c.value;
  }
}

TEST(AskRules, SettingsFilesAndBadContent) {
  vantle::testing::TempDir dir;
  const std::string home = dir / "home", project = dir / "proj";
  ASSERT_TRUE(mkdirAll(joinPath(home, ".claude"), 0755));
  ASSERT_TRUE(mkdirAll(joinPath(project, ".claude"), 0755));
  ASSERT_TRUE(writeFileInPlace(joinPath(home, ".claude/settings.json"),
                               R"({"permissions":{"ask":["Read"]}})", 0644));
  ASSERT_TRUE(writeFileInPlace(joinPath(home, ".claude/settings.local.json"), "{not json", 0644));
  // One entry that is no text voids the whole list, so "Grep" must not show up in the result
  // either.
  ASSERT_TRUE(writeFileInPlace(joinPath(project, ".claude/settings.json"),
                               R"({"permissions":{"ask":["Grep", 3]}})", 0644));
  // The raw string needs the delimiter "j" because the rule's own `)"` would end a plain one.
  ASSERT_TRUE(writeFileInPlace(joinPath(project, ".claude/settings.local.json"),
                               R"j({"permissions":{"ask":["Edit(*.env)"],"allow":["x"]}})j", 0644));
  auto files = askSettingsFiles(home, project);
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> all;
  for (auto& f : files) {
    auto r = readAskRules(f);
    all.insert(all.end(), r.begin(), r.end());
  }
  // The order is home before project, and a bad file adds nothing without stopping the files after
  // it.
  EXPECT_EQ(all, (std::vector<std::string>{"Read", "Edit(*.env)"}));
  EXPECT_EQ(askSettingsFiles("", "").size(), 0u);
}

TEST(AskRuleCache, ReadsAtMostOncePerWindow) {
  vantle::testing::TempDir dir;
  const std::string project = dir / "proj";
  const std::string file = joinPath(project, ".claude/settings.json");
  ASSERT_TRUE(mkdirAll(joinPath(project, ".claude"), 0755));
  ASSERT_TRUE(writeFileInPlace(file, R"({"permissions":{"ask":["Read"]}})", 0644));
  auto now = std::chrono::steady_clock::now();
  // The clock lambda holds `now` by reference, so adding to the variable moves the cache's time.
  // The empty home keeps the settings of whoever runs the test out of the result.
  AskRuleCache cache({.maxAge = std::chrono::seconds(5),
                      .now = [&now] { return now; },
                      .home = [] { return std::string(); }});
  EXPECT_EQ(cache.rulesFor(project), std::vector<std::string>{"Read"});
  ASSERT_TRUE(writeFileInPlace(file, R"({"permissions":{"ask":["Write"]}})", 0644));
  now += std::chrono::milliseconds(4900);
  EXPECT_EQ(cache.rulesFor(project), std::vector<std::string>{"Read"});
  // Now 5100 ms after the first read, past the 5000 ms limit. The hit at 4900 ms must not have
  // renewed the entry's age, or the old rule would still be returned here.
  now += std::chrono::milliseconds(200);
  EXPECT_EQ(cache.rulesFor(project), std::vector<std::string>{"Write"});
}

}  // namespace
}  // namespace vantle::claude
