// config.h: the run-time configuration, config.json, credentials.json and the CLI lookups.
//
// The server builds its Config once at start with loadConfig: config.json first, then the
// environment (VANTLE_*), then built-in defaults. Each backend's CLI settings are its own
// (the *_program.h of its folder), read from the same file and environment. The command-line manager reads and writes
// config.json itself with loadConfigFile and saveConfigFile.
//
//   Config config = loadConfig(fillBackendDefaults);  // logs warnings, never fails
//   ConfigFile file = loadConfigFile();
//   file.projectsDir = expandHome("~/code");
//   saveConfigFile(file);                          // mode 0600 in a 0700 folder
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantle::core {

// kDefaultPort, kDefaultWhisperModel: the built-in defaults.
inline constexpr int kDefaultPort = 3847;
inline constexpr std::string_view kDefaultWhisperModel = "gpt-4o-transcribe";

// ConfigFile: the persisted form in config.json. Every key is optional; strings, the port
// and e2e are left out of the file when empty, zero or false. autoUpdate and telemetry
// have three states: absent (the default, on), true, or an explicit false that is kept.
struct ConfigFile {
  std::string projectsDir;
  int port = 0;
  // programs: each backend's CLI under the key its registration names (a key ending in
  // "Bin", core::BackendRegistration::configKey), written in the order of the keys.
  std::map<std::string, std::string, std::less<>> programs;
  std::string dataDir;
  std::string whisperModel;
  std::string gatewayURL;
  std::string appURL;     // the hosted web app, as VANTLE_APP_URL
  std::string updateURL;  // the download base, as VANTLE_UPDATE_URL
  std::string agentName;
  bool e2e = false;
  std::optional<bool> autoUpdate;
  std::optional<bool> telemetry;

  bool operator==(const ConfigFile&) const = default;
};

// Config: the one run-time configuration, built once at start and never changed after.
struct Config {
  int64_t port = 0;             // may lie outside 1..65535; the server then refuses to start
  std::string projectsDir;
  std::string dataDir;
  std::string whisperModel;     // carried only; nothing in the agent acts on it
  std::string gatewayURL;       // "" turns the tunnel, push, telemetry and share hint off
  std::string appURL;           // appURLSetting: "" for the build's hosted web app
  std::string updateURL;        // updateURLSetting: "" for the build's download base
  std::string agentName;
  bool e2e = false;
  bool autoUpdate = true;
  bool telemetry = true;
  // file: config.json as it was read, before the environment: each backend reads its own
  // keys from it with its own variables (startup_backends.h).
  ConfigFile file;
};

// Credentials: the gateway login in credentials.json; usable only with a non-empty token.
struct Credentials {
  std::string token;
  std::string slug;
};

// configDir: $XDG_CONFIG_HOME/vantle, else <home>/.config/vantle.
std::string configDir();

// configFilePath: <configDir()>/config.json.
std::string configFilePath();

// credentialsFilePath: <configDir()>/credentials.json.
std::string credentialsFilePath();

// defaultDataDir: $XDG_DATA_HOME/vantle, else <home>/.local/share/vantle.
std::string defaultDataDir();

// encodeConfigFile: the exact text of config.json: the keys present, in the order of the
// fields above, indented by two blanks, <, > and & escaped, one final line feed.
std::string encodeConfigFile(const ConfigFile& file);

// isProgramKey: whether `key` of config.json names a backend's CLI: ends in "Bin" after
// at least one more character.
bool isProgramKey(std::string_view key);

// programOf: the CLI `file` names under `key` ("" when none).
std::string programOf(const ConfigFile& file, std::string_view key);

// ConfigFileDecode: what decodeConfigFile read. `error` is "" for clean text; otherwise it
// says what was wrong, and `file` still holds every key that had the right type.
struct ConfigFileDecode {
  ConfigFile file;
  std::string error;
};

// decodeConfigFile: reads config.json text. Text that is not a JSON object gives nothing;
// a key whose value has the wrong type (a port that is no integer in int range, too) is
// skipped and named in `error`; null and unknown keys are ignored.
ConfigFileDecode decodeConfigFile(std::string_view text);

// loadConfigFile: the parsed config.json; empty when the file is missing or unreadable
// (no message). Text that does not decode logs "warning: failed to parse config file
// <path>: <error>" and gives the keys that did decode.
ConfigFile loadConfigFile();

// saveConfigFile: writes config.json in place with mode 0600 (also over an older file with
// wider permissions), creating the folder with mode 0700. Failures are logged as warnings.
void saveConfigFile(const ConfigFile& file);

// expandHome: "~/rest" becomes <home>/rest, cleaned; every other path ("~", "~user",
// "~\\x", absolute or relative paths), and any path when the home folder is unknown, comes
// back unchanged.
std::string expandHome(std::string_view path);

// BackendDefaults: completes the backends' own keys of `file` for first use (start-up's
// fillBackendDefaults: each backend's registration fills its own); empty: none.
using BackendDefaults = std::function<void(ConfigFile& file)>;

// fillDefaults: completes `file` for first use and saves it: projectsDir defaults to
// <home>/projects (or "projects" without a home folder) and is created with mode 0755
// (a failure is a warning), port 0 becomes 3847, then `backends` fills their keys.
void fillDefaults(ConfigFile& file, const BackendDefaults& backends);

// portSetting: the port the server listens on: VANTLE_PORT when it is a signed decimal
// number, else the port of `file`; 0 from either means 3847. The value may lie
// outside 1..65535 (the server then refuses to start). The command line probes the same.
int64_t portSetting(const ConfigFile& file);

// appURLSetting: VANTLE_APP_URL trimmed when not blank, else the file's appURL; "" when
// neither is set. updateURLSetting: VANTLE_UPDATE_URL when not empty, else the file's
// updateURL. Read where they are used (gateway_settings.h, release_download.h), so that an
// agent started without a shell's environment finds them too.
std::string appURLSetting(const ConfigFile& file);
std::string updateURLSetting(const ConfigFile& file);

// loadConfig: builds the run-time configuration: config.json, then the environment
// (VANTLE_PROJECTS_DIR, _DATA_DIR, _WHISPER_MODEL when non-empty; VANTLE_PORT as
// portSetting says;
// VANTLE_GATEWAY_URL whenever defined, even empty; VANTLE_APP_URL and VANTLE_UPDATE_URL as
// appURLSetting and updateURLSetting say; VANTLE_E2E "1"/"true" only switches on;
// VANTLE_AUTO_UPDATE and VANTLE_TELEMETRY, when non-empty, on for exactly "1"/"true" and
// off otherwise), then defaults. The backends' keys are read by the backends from `file`
// (startup_backends.h). Without a projects folder it saves first-use defaults built on the
// file's own values, `backends` filling theirs, so nothing taken from the environment
// becomes permanent; a config.json that exists but could not be read or decoded is never
// replaced. Never fails.
Config loadConfig(const BackendDefaults& backends);

// loadCredentials: the gateway login; nullopt when credentials.json is missing,
// unreadable, not a JSON object with string fields, or holds an empty token.
std::optional<Credentials> loadCredentials();

}  // namespace vantle::core
