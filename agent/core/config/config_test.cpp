/*
 * Checks the way configuration travels between disk, environment and memory, from the path and
 * text functions up to loadConfig, fillDefaults and loadCredentials. The loaders take no path:
 * they find their files through the environment, so a test that touches files declares a
 * HomeSandbox first and writes into it before the call. Where warnings matter, a LogCapture is
 * created before the call that should log. Table tests stream the row's name or input into the
 * expectations, so a failure points at its row. Several tests compare the file's text or mode
 * afterwards, because what must not be written matters as much as what is loaded.
 */
#include "agent/core/config/config.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/paths.h"

namespace vantle::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HomeSandbox;
using testing::LogCapture;
using testing::modeOf;
using testing::readText;
using testing::writeText;

// writeConfig: config.json with `text`, its folder made first.
void writeConfig(const HomeSandbox& sandbox, const std::string& text, mode_t mode = 0600) {
  // The folder comes first because writeText opens the path with an ofstream, which creates a file
  // but no folders. A failed ASSERT leaves only this helper, so the calling test carries on after
  // it.
  ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
  // writeText sets the mode with chmod after writing, so the file has exactly `mode` whatever the
  // umask is.
  ASSERT_TRUE(writeText(sandbox.configFile(), text, mode));
}

// The same functions are asked twice in one process with different variables between, so they must
// read the environment on each call and not remember an earlier answer.
TEST(ConfigPaths, FollowXDGThenHome) {
  HomeSandbox sandbox;
  EXPECT_EQ(configDir(), sandbox.dir / "config/vantle");
  EXPECT_EQ(configFilePath(), sandbox.dir / "config/vantle/config.json");
  EXPECT_EQ(credentialsFilePath(), sandbox.dir / "config/vantle/credentials.json");
  EXPECT_EQ(defaultDataDir(), sandbox.dir / "data/vantle");

  // Two ways to reach the home fallback are tried at once: one variable is unset, the other is set
  // to a value that is not absolute.
  sandbox.env.set("XDG_CONFIG_HOME", std::nullopt);
  sandbox.env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(configDir(), sandbox.home() + "/.config/vantle");
  EXPECT_EQ(defaultDataDir(), sandbox.home() + "/.local/share/vantle");
}

// Only HOME is replaced here, without a sandbox: expansion works on the text of the path, so
// /home/u need not exist.
TEST(ExpandHome, Table) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/u");
  struct Case {
    const char* in;
    const char* want;
  };
  // Only a leading "~/" is expanded, and only then is the path cleaned: in "~/a/../b//c/" the ".."
  // cancels "a", the double slash becomes one and the last slash goes, giving /home/u/b/c. The
  // unchanged rows guard against expanding a "~" that stands alone, names a user, or sits in the
  // middle of a path.
  const Case cases[] = {
      {"~/code", "/home/u/code"},
      {"~/", "/home/u"},
      {"~/a/../b//c/", "/home/u/b/c"},
      {"~", "~"},
      {"~\\code", "~\\code"},
      {"~user/code", "~user/code"},
      {"/srv/~/code", "/srv/~/code"},
      {"code/~/x", "code/~/x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expandHome(c.in), c.want) << c.in;
}

// Compares whole texts, so key order, indentation, escaping and the final line feed are all fixed
// by this test; a new key in ConfigFile needs its place in the expected text too.
TEST(EncodeConfigFile, ExactBytes) {
  EXPECT_EQ(encodeConfigFile({}), "{}\n");

  ConfigFile full;
  full.projectsDir = "/home/u/projects";
  full.port = 4000;
  full.programs = {{"claudeBin", "/usr/bin/claude"}, {"codexBin", "/usr/bin/codex"}, {"cursorBin", "/usr/bin/agent"}};
  full.dataDir = "/var/vantle";
  full.whisperModel = "whisper-1";
  full.gatewayURL = "wss://gw.example/tunnel?a=1&b=2";
  full.appURL = "https://app.example";
  full.updateURL = "https://dl.example/dl";
  full.agentName = "<lab> \"box\"";
  full.e2e = true;
  // An explicit false has to appear in the output, because leaving it out would read back as
  // absent, which means on. A plain bool such as e2e is dropped when false.
  full.autoUpdate = false;
  full.telemetry = true;
  EXPECT_EQ(encodeConfigFile(full),
            "{\n"
            "  \"projectsDir\": \"/home/u/projects\",\n"
            "  \"port\": 4000,\n"
            "  \"claudeBin\": \"/usr/bin/claude\",\n"
            "  \"codexBin\": \"/usr/bin/codex\",\n"
            "  \"cursorBin\": \"/usr/bin/agent\",\n"
            "  \"dataDir\": \"/var/vantle\",\n"
            "  \"whisperModel\": \"whisper-1\",\n"
            "  \"gatewayURL\": \"wss://gw.example/tunnel?a=1\\u0026b=2\",\n"
            "  \"appURL\": \"https://app.example\",\n"
            "  \"updateURL\": \"https://dl.example/dl\",\n"
            "  \"agentName\": \"\\u003clab\\u003e \\\"box\\\"\",\n"
            "  \"e2e\": true,\n"
            "  \"autoUpdate\": false,\n"
            "  \"telemetry\": true\n"
            "}\n");

  ConfigFile sparse;
  sparse.port = -1;  // kept: only zero means "not set"
  sparse.telemetry = false;
  EXPECT_EQ(encodeConfigFile(sparse), "{\n  \"port\": -1,\n  \"telemetry\": false\n}\n");
}

// Each row checks two separate results: the record that could still be read and the error text. A
// bad value costs only its own key, while text that is not a JSON object costs everything.
TEST(DecodeConfigFile, Table) {
  struct Case {
    const char* name;
    const char* text;
    ConfigFile want;
    const char* errorPart;  // "" for clean text
  };
  ConfigFile named;
  named.agentName = "box";
  ConfigFile port3848;
  port3848.port = 3848;
  ConfigFile switchesOff;
  switchesOff.autoUpdate = false;
  switchesOff.telemetry = false;
  ConfigFile switchesOn;
  switchesOn.autoUpdate = true;
  switchesOn.telemetry = true;
  ConfigFile bigPort;
  bigPort.port = 99999;
  // The agentName in the wrong-type rows proves that reading goes on past the bad key. For the
  // port, 3848.0 is whole and accepted, 3848.5 is not; 99999 fits an int and stays, while 1e12
  // exceeds 2147483647 and leaves the port at 0. The cut-off text yields an empty record even
  // though its agentName pair is complete.
  const Case cases[] = {
      {"empty object", "{}", {}, ""},
      {"unknown and null keys", R"({"other": 1, "port": null, "autoUpdate": null})", {}, ""},
      {"switches off", R"({"autoUpdate": false, "telemetry": false})", switchesOff, ""},
      {"switches on", R"({"autoUpdate": true, "telemetry": true})", switchesOn, ""},
      {"float port that is whole", R"({"port": 3848.0})", port3848, ""},
      {"port beyond 16 bits kept", R"({"port": 99999})", bigPort, ""},
      {"port as string", R"({"port": "4000", "agentName": "box"})", named, "\"port\""},
      {"fractional port", R"({"port": 3848.5, "agentName": "box"})", named, "\"port\""},
      {"port beyond int", R"({"port": 1e12, "agentName": "box"})", named, "\"port\""},
      {"bool as string", R"({"e2e": "true", "agentName": "box"})", named, "\"e2e\""},
      {"string as number", R"({"dataDir": 5, "agentName": "box"})", named, "\"dataDir\""},
      {"not JSON", "{\"agentName\": \"box\"", {}, "invalid JSON"},
      {"array", "[1, 2]", {}, "not a JSON object"},
      {"empty text", "", {}, "invalid JSON"},
  };
  for (const Case& c : cases) {
    ConfigFileDecode got = decodeConfigFile(c.text);
    // The comparison covers the optionals as well, so a null autoUpdate has to come back as
    // absent; an explicit false would fail the row.
    EXPECT_EQ(got.file, c.want) << c.name;
    // Clean text needs an exact comparison, since HasSubstr("") matches every string and would let
    // an unexpected error pass.
    if (*c.errorPart == '\0') {
      EXPECT_EQ(got.error, "") << c.name;
    } else {
      EXPECT_THAT(got.error, HasSubstr(c.errorPart)) << c.name;
    }
  }
}

// Absent and true both mean "on" when the configuration is built, but they must stay distinct in
// the file: otherwise loading and saving would turn a default into a stored choice.
TEST(ConfigFileRoundTrip, KeepsThreeStateSwitches) {
  for (std::optional<bool> state : {std::optional<bool>(), std::optional<bool>(true),
                                    std::optional<bool>(false)}) {
    ConfigFile f;
    f.projectsDir = "/p";
    f.autoUpdate = state;
    f.telemetry = state;
    ConfigFileDecode back = decodeConfigFile(encodeConfigFile(f));
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.file, f);
  }
}

// The mode given when opening a file counts only if the file is created, so an existing 0644 file
// keeps its permissions unless they are changed explicitly. The old port key must vanish too,
// since saving replaces the content and does not merge.
TEST(SaveConfigFile, WritesMode0600OverAWiderOlderFile) {
  HomeSandbox sandbox;
  writeConfig(sandbox, "{\"port\": 1}\n", 0644);
  ConfigFile f;
  f.projectsDir = "/p";
  saveConfigFile(f);
  EXPECT_EQ(readText(sandbox.configFile()), "{\n  \"projectsDir\": \"/p\"\n}\n");
  EXPECT_EQ(modeOf(sandbox.configFile()), 0600);
  EXPECT_EQ(loadConfigFile(), f);
}

// The sandbox creates only its home and bin folders, so both "config" and "config/vantle" are
// missing here and the save has to make them.
TEST(SaveConfigFile, MakesItsFolderPrivate) {
  HomeSandbox sandbox;
  saveConfigFile({});
  EXPECT_EQ(modeOf(sandbox.configDir()), 0700);
  EXPECT_EQ(modeOf(sandbox.configFile()), 0600);
  EXPECT_EQ(readText(sandbox.configFile()), "{}\n");
}

TEST(SaveConfigFile, UnwritableFolderIsAWarning) {
  HomeSandbox sandbox;
  // A regular file named "config" makes it impossible to create "config/vantle" below it. Unlike
  // removed write permission, this also fails when the tests run as root.
  ASSERT_TRUE(writeText(sandbox.dir / "config", "a file where the folder should be"));
  LogCapture log;
  saveConfigFile({});
  EXPECT_THAT(log.text(), HasSubstr("warning: could not create config dir: "));
}

// A missing file is the normal state before the first start, so it must not produce a warning.
TEST(LoadConfigFile, MissingGivesEmptyQuietly) {
  HomeSandbox sandbox;
  LogCapture log;
  EXPECT_EQ(loadConfigFile(), ConfigFile{});
  EXPECT_EQ(log.text(), "");
}

TEST(LoadConfigFile, WrongTypeWarnsAndKeepsTheRest) {
  HomeSandbox sandbox;
  writeConfig(sandbox, R"({"port": "4000", "gatewayURL": "wss://gw", "e2e": true})");
  LogCapture log;
  ConfigFile f = loadConfigFile();
  // The string "4000" is not converted to a number; the port keeps 0, which later stands for "not
  // set".
  EXPECT_EQ(f.port, 0);
  EXPECT_EQ(f.gatewayURL, "wss://gw");
  EXPECT_TRUE(f.e2e);
  EXPECT_THAT(log.text(),
              HasSubstr("warning: failed to parse config file " + sandbox.configFile() + ": "));
}

// One row of the precedence of config.json, the environment and the defaults. Every file
// has a projects folder, so nothing is saved.
struct PrecedenceCase {
  const char* name;
  // Pasted into the JSON object after projectsDir with a comma between; an empty string adds
  // nothing.
  const char* file;  // the keys after "projectsDir"
  std::vector<std::pair<const char*, std::optional<std::string>>> env;
  // Wider than the int in ConfigFile because a port from the environment may exceed 32 bits.
  int64_t port;
  const char* gatewayURL;
  bool e2e;
  bool autoUpdate;
  bool telemetry;
};

TEST(LoadConfig, PrecedenceTable) {
  // Must outlive the table: the gateway rows keep the pointer from gw.c_str(), not a copy of the
  // text.
  const std::string gw = R"("gatewayURL": "wss://gw.example/tunnel")";
  // A variable counts as a port only if the whole text is a number: "3848 " falls back to the
  // file's 4000, while "0" is a number, beats 4000 and then becomes 3847. 4294967297 is 2^32 + 1
  // and would turn into the valid port 1 if cut to 32 bits, so it has to survive whole. The
  // switches differ: e2e can only be turned on by its variable, whereas a non-empty value other
  // than "1" or "true" turns auto-update or telemetry off.
  const PrecedenceCase cases[] = {
      {"defaults", "", {}, 3847, "", false, true, true},
      {"file values", R"("port": 4000, "e2e": true, "autoUpdate": false, "telemetry": false)",
       {}, 4000, "", true, false, false},
      {"port letters ignored", R"("port": 4000)", {{"VANTLE_PORT", "abc"}}, 4000, "", false,
       true, true},
      {"port letters, no file port", "", {{"VANTLE_PORT", "abc"}}, 3847, "", false, true, true},
      {"port zero means default", R"("port": 4000)", {{"VANTLE_PORT", "0"}}, 3847, "", false,
       true, true},
      {"port with plus sign", R"("port": 4000)", {{"VANTLE_PORT", "+3848"}}, 3848, "", false,
       true, true},
      {"port out of 16 bits kept", "", {{"VANTLE_PORT", "99999"}}, 99999, "", false, true, true},
      {"negative port kept", "", {{"VANTLE_PORT", "-1"}}, -1, "", false, true, true},
      // Kept as given, so that the server reports it out of range instead of using another.
      {"port beyond 32 bits kept", R"("port": 4000)", {{"VANTLE_PORT", "4294967297"}},
       4294967297, "", false, true, true},
      {"port beyond 64 bits held at the limit", R"("port": 4000)",
       {{"VANTLE_PORT", "99999999999999999999"}}, std::numeric_limits<int64_t>::max(), "", false,
       true, true},
      {"port with blank ignored", R"("port": 4000)", {{"VANTLE_PORT", "3848 "}}, 4000, "", false,
       true, true},
      {"empty port ignored", R"("port": 4000)", {{"VANTLE_PORT", ""}}, 4000, "", false, true,
       true},
      {"gateway from file", gw.c_str(), {}, 3847, "wss://gw.example/tunnel", false, true, true},
      {"gateway defined empty", gw.c_str(), {{"VANTLE_GATEWAY_URL", ""}}, 3847, "", false, true,
       true},
      {"gateway from env", gw.c_str(), {{"VANTLE_GATEWAY_URL", "wss://other"}}, 3847,
       "wss://other", false, true, true},
      {"e2e cannot be switched off", R"("e2e": true)", {{"VANTLE_E2E", "0"}}, 3847, "", true,
       true, true},
      {"e2e on with 1", "", {{"VANTLE_E2E", "1"}}, 3847, "", true, true, true},
      {"e2e on with true", "", {{"VANTLE_E2E", "true"}}, 3847, "", true, true, true},
      {"e2e not on with TRUE", "", {{"VANTLE_E2E", "TRUE"}}, 3847, "", false, true, true},
      {"auto-update off in file", R"("autoUpdate": false)", {}, 3847, "", false, false, true},
      {"auto-update on by env", R"("autoUpdate": false)", {{"VANTLE_AUTO_UPDATE", "true"}}, 3847,
       "", false, true, true},
      {"auto-update True means off", R"("autoUpdate": true)", {{"VANTLE_AUTO_UPDATE", "True"}},
       3847, "", false, false, true},
      {"auto-update empty env keeps file", R"("autoUpdate": false)",
       {{"VANTLE_AUTO_UPDATE", ""}}, 3847, "", false, false, true},
      {"auto-update 0 over default", "", {{"VANTLE_AUTO_UPDATE", "0"}}, 3847, "", false, false,
       true},
      {"telemetry on by env 1", R"("telemetry": false)", {{"VANTLE_TELEMETRY", "1"}}, 3847, "",
       false, true, true},
      {"telemetry off by env word", "", {{"VANTLE_TELEMETRY", "no"}}, 3847, "", false, true,
       false},
  };
  for (const PrecedenceCase& c : cases) {
    // A fresh sandbox for each row clears the variables set by the row before, so the order of the
    // rows does not matter.
    HomeSandbox sandbox;
    // The projects folder is named but not created; a non-empty projectsDir is enough to keep
    // loadConfig from saving first-use defaults.
    std::string text = "{\"projectsDir\": \"" + sandbox.home() + "/p\"";
    if (*c.file != '\0') text += std::string(", ") + c.file;
    text += "}\n";
    writeConfig(sandbox, text);
    for (const auto& [name, value] : c.env) sandbox.env.set(name, value);

    Config got = loadConfig({});
    EXPECT_EQ(got.port, c.port) << c.name;
    EXPECT_EQ(got.gatewayURL, c.gatewayURL) << c.name;
    EXPECT_EQ(got.e2e, c.e2e) << c.name;
    EXPECT_EQ(got.autoUpdate, c.autoUpdate) << c.name;
    EXPECT_EQ(got.telemetry, c.telemetry) << c.name;
    // The text is written on one line while the encoder indents its keys, so even a save with
    // identical values would show up here.
    EXPECT_EQ(readText(sandbox.configFile()), text) << c.name << ": the file was rewritten";
  }
}

TEST(LoadConfig, TheWebAppAndDownloadAddressesComeFromTheFileUnlessTheVariableIsSet) {
  struct Case {
    std::optional<std::string> env;  // both variables
    std::string app, update;
  };
  // The row with a single blank separates the two rules: the app address is trimmed first, so a
  // blank counts as unset and the file wins, whereas the update address is only checked for being
  // empty, so the blank is taken as it is.
  for (const Case& c : std::vector<Case>{{std::nullopt, "https://app.file", "https://dl.file/dl"},
                                         {"", "https://app.file", "https://dl.file/dl"},
                                         {" ", "https://app.file", " "},
                                         {"https://env.example", "https://env.example", "https://env.example"}}) {
    HomeSandbox sandbox;
    writeConfig(sandbox, R"({"projectsDir": "/p", "appURL": "https://app.file", "updateURL": "https://dl.file/dl"})");
    sandbox.env.set("VANTLE_APP_URL", c.env);
    sandbox.env.set("VANTLE_UPDATE_URL", c.env);
    const Config config = loadConfig({});
    EXPECT_EQ(config.appURL, c.app) << c.env.value_or("unset");
    EXPECT_EQ(config.updateURL, c.update) << c.env.value_or("unset");
    // Asking the setting function directly with a newly loaded file must agree with the value in
    // Config, as callers may use either.
    EXPECT_EQ(appURLSetting(loadConfigFile()), c.app);
  }
}

TEST(LoadConfig, DamagedFileIsNeverOverwritten) {
  // None of these yields a projectsDir, so each would trigger the first-use save if the damage
  // were not noticed. The last one is valid JSON and still counts as damaged because one key has
  // the wrong type.
  const char* texts[] = {
      "{\"port\": 4000,",                   // not JSON
      "[\"projectsDir\"]",                  // not an object
      "",                                   // empty
      R"({"port": "4000", "agentName": "box"})",  // a key of the wrong type
  };
  for (const char* text : texts) {
    HomeSandbox sandbox;
    // 0644 makes a rewrite visible a second way, as saveConfigFile would leave the mode at 0600.
    writeConfig(sandbox, text, 0644);
    LogCapture log;
    Config c = loadConfig({});
    EXPECT_EQ(readText(sandbox.configFile()), text);
    EXPECT_EQ(modeOf(sandbox.configFile()), 0644) << text;
    EXPECT_THAT(log.text(), HasSubstr("warning: failed to parse config file")) << text;
    // The defaults still reach the running configuration, only the file is left alone. The 4000 in
    // the cut-off first text is not used, since invalid JSON gives no keys.
    EXPECT_EQ(c.port, 3847) << text;
    EXPECT_EQ(c.projectsDir, sandbox.home() + "/projects") << text;
  }
}

TEST(LoadConfig, UnreadableFileIsNeverOverwritten) {
  HomeSandbox sandbox;
  // Reading a folder as a file fails for every user, root included, so this does not depend on
  // permission bits.
  ASSERT_TRUE(mkdirAll(sandbox.configFile(), 0700));  // a folder where the file should be
  LogCapture log;
  Config c = loadConfig({});
  EXPECT_TRUE(isDir(sandbox.configFile()));
  // Saving over a folder would fail and log a warning, so the missing message shows that no save
  // was attempted.
  EXPECT_THAT(log.text(), Not(HasSubstr("could not save config")));
  EXPECT_EQ(c.port, 3847);
}

TEST(FillDefaults, CreatesAGivenProjectsFolderAndKeepsValues) {
  HomeSandbox sandbox;
  ConfigFile f;
  // Several levels are missing, so the parents have to be created along with the projects folder.
  f.projectsDir = sandbox.dir / "deep/er/projects";
  f.port = 4000;
  f.programs["claudeBin"] = "/x/claude";
  // An empty BackendDefaults is allowed and means that no backend adds keys; calling it unchecked
  // would throw std::bad_function_call.
  fillDefaults(f, {});
  EXPECT_TRUE(isDir(f.projectsDir));
  EXPECT_EQ(f.port, 4000);
  EXPECT_EQ(programOf(f, "claudeBin"), "/x/claude");
  EXPECT_EQ(loadConfigFile(), f);
}

// A projects folder that cannot be created must not stop the rest: the port still gets its default
// and the record is still saved, with the path that failed.
TEST(FillDefaults, ProjectsFolderFailureIsAWarning) {
  HomeSandbox sandbox;
  ASSERT_TRUE(writeText(sandbox.dir / "blocker", "x"));
  ConfigFile f;
  f.projectsDir = sandbox.dir / "blocker/projects";
  LogCapture log;
  fillDefaults(f, {});
  EXPECT_THAT(log.text(), HasSubstr("warning: could not create " + f.projectsDir + ": "));
  EXPECT_EQ(f.port, 3847);
  EXPECT_EQ(loadConfigFile(), f) << "saved all the same";
}

TEST(LoadCredentials, Table) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Stricter than config.json: a slug of the wrong type rejects the whole login even with a good
  // token, while a missing slug is accepted and reads as "". A token that is empty, missing or not
  // a string gives no login.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {R"({"token": "t0k", "slug": "acme"})", std::pair<std::string, std::string>{"t0k", "acme"}},
      {R"({"token": "t0k"})", std::pair<std::string, std::string>{"t0k", ""}},
      {R"({"token": "", "slug": "acme"})", std::nullopt},
      {R"({"slug": "acme"})", std::nullopt},
      {R"({"token": 5})", std::nullopt},
      {R"({"token": "t0k", "slug": 5})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    HomeSandbox sandbox;
    if (c.text != nullptr) {
      ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
      // The path comes from the function under test and lands in the sandbox because
      // XDG_CONFIG_HOME points there.
      ASSERT_TRUE(writeText(credentialsFilePath(), c.text, 0600));
    }
    auto got = loadCredentials();
    const char* label = c.text ? c.text : "(no file)";
    // Has to be an ASSERT: once both sides agree, a present `got` guarantees that c.want holds a
    // value, which the lines below dereference.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    if (got) {
      EXPECT_EQ(got->token, c.want->first) << label;
      EXPECT_EQ(got->slug, c.want->second) << label;
    }
  }
}

}  // namespace
}  // namespace vantle::core
