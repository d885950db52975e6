// The settings table of docs/configuration.md names every key config.json can hold, and the
// built-in defaults it states are the code's.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>
#include <string>

#include "agent/core/config/config.h"
#include "agent/core/config/config_test_support.h"
#include "tests/markdown_table.h"

namespace vantle::core {
namespace {

TEST(ConfigDocs, SettingsTableNamesEveryKeyWithTheBuiltInDefaults) {
  const std::string file = std::string(VANTLE_SOURCE_DIR) + "/docs/configuration.md";
  const auto text = testing::readText(file);
  ASSERT_TRUE(text) << file;
  const auto table = markdown::section(*text, "## Settings");
  ASSERT_TRUE(table) << "no \"## Settings\" section in " << file;

  std::set<std::string> documented;
  std::string portDefault, whisperDefault;
  for (const auto& cells : markdown::tableRows(*table)) {
    if (cells.size() < 3 || !cells[0].starts_with('`')) continue;  // the header row
    const std::string key = cells[0].substr(1, cells[0].find('`', 1) - 1);
    documented.insert(key);
    if (key == "port") portDefault = cells[1];
    if (key == "whisperModel") whisperDefault = cells[1];
  }

  // Every key the file can hold: a record with every field set, as it is saved.
  const ConfigFile full{.projectsDir = "p", .port = 1,
                        .programs = {{"claudeBin", "c"}, {"codexBin", "x"}, {"cursorBin", "u"}},
                        .dataDir = "d", .whisperModel = "w",
                        .gatewayURL = "g", .appURL = "h", .updateURL = "i", .agentName = "a", .e2e = true,
                        .autoUpdate = true,
                        .telemetry = true};
  const boost::json::value encoded = boost::json::parse(encodeConfigFile(full));
  std::set<std::string> saved;
  for (const auto& member : encoded.as_object()) {
    saved.insert(std::string(member.key()));
  }
  EXPECT_EQ(documented, saved) << file << "'s settings table differs from config.json's keys";
  EXPECT_EQ(portDefault, std::to_string(kDefaultPort));
  EXPECT_EQ(whisperDefault, "`" + std::string(kDefaultWhisperModel) + "`");
}

}  // namespace
}  // namespace vantle::core
