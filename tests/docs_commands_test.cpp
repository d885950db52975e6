// The command lists of README.md and docs/cli.md are the ones `vantle help` prints: the same
// commands, each with the same options.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "e2e_support.h"
#include "tests/markdown_table.h"

namespace vantle {
namespace {

using namespace e2e;

// Commands: each command ("" for none, "service install" for a subcommand) with its options.
using Commands = std::map<std::string, std::set<std::string>>;

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// optionsIn: every "--name" word of `text`, without what follows it.
std::set<std::string> optionsIn(std::string_view text) {
  std::set<std::string> out;
  for (std::string w : words(text)) {
    const size_t start = w.find("--");
    if (start == std::string::npos) continue;
    w = w.substr(start);
    w = w.substr(0, w.find_first_not_of("-abcdefghijklmnopqrstuvwxyz"));
    if (w.size() > 2) out.insert(w);
  }
  return out;
}

// helpCommands: the "Commands:" block of the help. A line indented by two blanks starts a
// command ("(no command)", a word, or "service" and its subcommand); the lines indented
// further describe it, options included.
Commands helpCommands(std::string_view help) {
  const size_t start = help.find("\nCommands:\n");
  const size_t end = help.find("\nHow it works:\n");
  EXPECT_NE(start, std::string_view::npos);
  EXPECT_NE(end, std::string_view::npos);
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  Commands commands;
  std::string current;
  std::istringstream lines{std::string(help.substr(start, end - start))};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      const auto w = words(line);
      current = line.starts_with("  (no command)") ? ""
                : w[0] == "service" && w.size() > 1 ? w[0] + " " + w[1]
                                                    : w[0];
      commands[current];
    }
    if (line.starts_with("  ")) {
      for (const auto& o : optionsIn(line)) commands[current].insert(o);
    }
  }
  return commands;
}

// documentedCommands: the table rows of `file` whose first cell is "`vantle …`": the words
// that are not options or their placeholders name the command, the "--name" words are its
// options.
Commands documentedCommands(const std::string& file) {
  const auto text = readText(file);
  EXPECT_TRUE(text) << file;
  if (!text) return {};
  Commands commands;
  for (const auto& cells : markdown::tableRows(*text)) {
    if (cells.empty() || !cells[0].starts_with("`vantle") || !cells[0].ends_with('`')) continue;
    const std::string cell = cells[0].substr(1, cells[0].size() - 2);
    std::string command;
    for (const auto& w : words(cell)) {
      if (w == "vantle" || w.starts_with('[') || w.starts_with('-') || w.ends_with(']') ||
          std::isupper(static_cast<unsigned char>(w[0]))) {
        continue;
      }
      command += (command.empty() ? "" : " ") + w;
    }
    auto& options = commands[command];
    for (const auto& o : optionsIn(cell)) options.insert(o);
  }
  return commands;
}

TEST(DocsCommands, ReadmeAndCliReferenceListWhatHelpPrints) {
  HomeSandbox sandbox;
  const RunOutput help = runVantle(sandbox, {"help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  const Commands printed = helpCommands(help.out);
  ASSERT_GE(printed.size(), 10u) << help.out;
  ASSERT_TRUE(printed.contains("service status")) << help.out;
  ASSERT_EQ(printed.at("setup"), (std::set<std::string>{"--port", "--projects-dir"}));

  for (const char* doc : {"README.md", "docs/cli.md"}) {
    const Commands listed = documentedCommands(std::string(VANTLE_SOURCE_DIR) + "/" + doc);
    EXPECT_EQ(listed, printed) << doc << "'s command table differs from `vantle help`";
  }
}

}  // namespace
}  // namespace vantle
