/*
 * Builds the settings a run uses from three layers: environment variables, then config.json, then
 * defaults. loadConfig keeps the file's values apart from the merged ones, because only the former
 * may be saved again. Decoding keeps the values it could read and reports the rest as an error,
 * and that error stops the first-use step from rewriting the file. Problems with the config file
 * are logged as warnings and do not stop the load. Credentials live in a separate file and are
 * accepted whole or not at all.
 */
#include "agent/core/config/config.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/platform/text.h"

namespace vantle::core {

namespace {

namespace json = boost::json;

// portFromJSON: any JSON number that is a whole number in int range.
std::optional<int> portFromJSON(const json::value& v) {
  // Both int limits are exact as doubles, so one pair of bounds serves the integer and the
  // floating-point checks.
  constexpr double kMin = std::numeric_limits<int>::min();
  constexpr double kMax = std::numeric_limits<int>::max();
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < kMin || n > kMax) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Accepts 8080.0 as 8080 and refuses 8080.5. The range test must come before the cast, which
    // is undefined for a double that does not fit an int.
    if (!std::isfinite(d) || d != std::trunc(d) || d < kMin || d > kMax) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

// parsePortEnv: an optional sign and decimal digits, nothing else. A value beyond the
// 64-bit range is held at the nearest limit, so it stays out of range rather than being
// ignored like text.
std::optional<int64_t> parsePortEnv(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // std::from_chars stops quietly at the first non-digit, so "80x" would read as 80 without this
  // loop. It also refuses a second sign, as in "+-5".
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  // magnitude is at most the int64_t maximum and not negative here, so negating it cannot
  // overflow.
  return negative ? -magnitude : magnitude;
}

// The match is exact: "TRUE", "yes" and "on" all count as false.
bool isTrueWord(std::string_view s) { return s == "1" || s == "true"; }

// applyFirstUseDefaults: fillDefaults without the save.
void applyFirstUseDefaults(ConfigFile& file, const BackendDefaults& backends) {
  if (file.projectsDir.empty()) {
    std::string home = homeDir();
    file.projectsDir = home.empty() ? "projects" : joinPath(home, "projects");
  }
  // A failure is only logged. The path stays in file, so the caller still gets a projects
  // directory name.
  if (auto st = mkdirAll(file.projectsDir, 0755); !st) {
    logf("warning: could not create {}: {}", file.projectsDir, st.error().message());
  }
  if (file.port == 0) file.port = kDefaultPort;
  // Runs last, so the callback sees projectsDir and port already filled in. An empty callback is
  // allowed.
  if (backends) backends(file);
}

// ReadConfig: config.json as loadConfig needs it: the values, and whether the file exists
// but could not be read or decoded, in which case it must not be written over.
struct ReadConfig {
  ConfigFile file;
  bool damaged = false;
};

ReadConfig readConfigFile() {
  std::string path = configFilePath();
  auto text = readFile(path);
  // A missing file is the normal first start and not damage; any other read error is.
  if (!text) return {ConfigFile{}, !text.error().is(kNotFound)};
  ConfigFileDecode decoded = decodeConfigFile(*text);
  if (!decoded.error.empty()) {
    logf("warning: failed to parse config file {}: {}", path, decoded.error);
    // The fields that did decode are still returned, so one bad key does not cost the user the
    // other settings in this run.
    return {std::move(decoded.file), true};
  }
  return {std::move(decoded.file), false};
}

// An empty variable counts as unset and leaves field alone.
void overrideFromEnv(std::string& field, const char* name) {
  if (std::string v = getEnv(name); !v.empty()) field = std::move(v);
}

bool switchFromEnv(std::optional<bool> fileValue, const char* name) {
  // On unless told otherwise. A non-empty variable beats the file, and anything but "1" or "true"
  // turns the switch off.
  bool on = fileValue.value_or(true);
  if (std::string v = getEnv(name); !v.empty()) on = isTrueWord(v);
  return on;
}

}  // namespace

std::string configDir() {
  std::string base = userConfigDir();
  if (base.empty()) base = joinPath(homeDir(), ".config");
  return joinPath(base, "vantle");
}

std::string configFilePath() { return joinPath(configDir(), "config.json"); }

std::string credentialsFilePath() { return joinPath(configDir(), "credentials.json"); }

std::string defaultDataDir() {
  std::string base = userDataDir();
  if (base.empty()) base = joinPath(homeDir(), ".local/share");
  return joinPath(base, "vantle");
}

// The length test refuses the bare word "Bin"; "codexBin" is a program key.
bool isProgramKey(std::string_view key) { return key.size() > 3 && key.ends_with("Bin"); }

std::string programOf(const ConfigFile& file, std::string_view key) {
  auto it = file.programs.find(key);
  return it == file.programs.end() ? std::string() : it->second;
}

std::string encodeConfigFile(const ConfigFile& f) {
  json::object o;
  putIfSet(o, "projectsDir", f.projectsDir);
  putIfSet(o, "port", int64_t{f.port});
  for (const auto& [key, bin] : f.programs) putIfSet(o, key, bin);
  putIfSet(o, "dataDir", f.dataDir);
  putIfSet(o, "whisperModel", f.whisperModel);
  putIfSet(o, "gatewayURL", f.gatewayURL);
  putIfSet(o, "appURL", f.appURL);
  putIfSet(o, "updateURL", f.updateURL);
  putIfSet(o, "agentName", f.agentName);
  // e2e is written only when true, whereas the two optional switches below are written whenever
  // they hold a value, so an explicit false survives a save and an unset one stays unset.
  if (f.e2e) o["e2e"] = true;
  if (f.autoUpdate) o["autoUpdate"] = *f.autoUpdate;
  if (f.telemetry) o["telemetry"] = *f.telemetry;
  return jsonEncodeIndented(o, JsonEscape::kHtmlSafe) + "\n";
}

ConfigFileDecode decodeConfigFile(std::string_view text) {
  ConfigFileDecode out;
  auto parsed = jsonParse(text);
  if (!parsed) {
    out.error = parsed.error().message();
    return out;
  }
  if (!parsed->is_object()) {
    out.error = fmt::format("the file holds {}, not a JSON object", jsonKindName(*parsed));
    return out;
  }
  const json::object& o = parsed->as_object();
  JsonFieldReader r(o);
  ConfigFile& f = out.file;
  r.str("projectsDir", f.projectsDir);
  if (const json::value* v = r.find("port")) {
    if (auto port = portFromJSON(*v)) {
      f.port = *port;
    } else if (v->is_number()) {
      r.mismatchDescribed("port", "an integer port number", jsonEncode(*v));
    } else {
      r.mismatch("port", "a number", *v);
    }
  }
  std::vector<std::string> programKeys;
  for (const auto& field : o) {
    if (isProgramKey(field.key())) programKeys.emplace_back(field.key());
  }
  // Reads the keys in a fixed order, whatever order the file lists them in.
  std::sort(programKeys.begin(), programKeys.end());
  for (const std::string& key : programKeys) {
    std::string bin;
    if (r.str(key, bin) && !bin.empty()) f.programs[key] = std::move(bin);
  }
  r.str("dataDir", f.dataDir);
  r.str("whisperModel", f.whisperModel);
  r.str("gatewayURL", f.gatewayURL);
  r.str("appURL", f.appURL);
  r.str("updateURL", f.updateURL);
  r.str("agentName", f.agentName);
  r.boolean("e2e", f.e2e);
  // Assigned only when the reader returns true. Otherwise the optional stays empty, which
  // switchFromEnv later takes as on.
  if (bool b = false; r.boolean("autoUpdate", b)) f.autoUpdate = b;
  if (bool b = false; r.boolean("telemetry", b)) f.telemetry = b;
  // Joins all mismatches into one message. The decoded fields stay in out.file, so a caller must
  // look at error to know that the file was not fully understood.
  for (const auto& m : r.mismatches()) {
    if (!out.error.empty()) out.error += "; ";
    out.error += fmt::format("key \"{}\" holds {}, not {}", m.key, m.got, m.want);
  }
  return out;
}

ConfigFile loadConfigFile() { return readConfigFile().file; }

void saveConfigFile(const ConfigFile& file) {
  // The modes keep both the directory and the file to the owner. Without the directory there is
  // nowhere to write, so the save ends here.
  if (auto st = mkdirAll(configDir(), 0700); !st) {
    logf("warning: could not create config dir: {}", st.error().message());
    return;
  }
  if (auto st = writeFileInPlace(configFilePath(), encodeConfigFile(file), 0600); !st) {
    logf("warning: could not save config: {}", st.error().message());
  }
}

std::string expandHome(std::string_view path) {
  // Only a leading "~/" is expanded; "~" alone and "~name/x" come back unchanged.
  if (!path.starts_with("~/")) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  return joinPath(home, path.substr(2));
}

void fillDefaults(ConfigFile& file, const BackendDefaults& backends) {
  applyFirstUseDefaults(file, backends);
  saveConfigFile(file);
}

int64_t portSetting(const ConfigFile& file) {
  const std::optional<int64_t> env = parsePortEnv(getEnv("VANTLE_PORT"));
  // A variable that parses wins even when it is 0, and 0 then means the default port, not the
  // file's. Text such as "abc" is ignored in favour of the file. The range is not checked, so
  // 70000 is returned as it is.
  const int64_t port = env ? *env : file.port;
  return port != 0 ? port : kDefaultPort;
}

std::string appURLSetting(const ConfigFile& file) {
  const std::string env = getEnv("VANTLE_APP_URL");
  // A value of nothing but spaces counts as unset and falls back to the file.
  if (std::string_view trimmed = trimSpace(env); !trimmed.empty()) return std::string(trimmed);
  return file.appURL;
}

std::string updateURLSetting(const ConfigFile& file) {
  if (std::string env = getEnv("VANTLE_UPDATE_URL"); !env.empty()) return env;
  return file.updateURL;
}

Config loadConfig(const BackendDefaults& backends) {
  ReadConfig read = readConfigFile();
  const ConfigFile& fromFile = read.file;

  // Environment values go into this copy only. fromFile must stay untouched, since it is what
  // first use saves and what c.file hands on.
  ConfigFile merged = fromFile;
  overrideFromEnv(merged.projectsDir, "VANTLE_PROJECTS_DIR");
  overrideFromEnv(merged.dataDir, "VANTLE_DATA_DIR");
  overrideFromEnv(merged.whisperModel, "VANTLE_WHISPER_MODEL");
  const int64_t port = portSetting(merged);
  // Unlike the overrides above, this does not skip an empty value, so a variable set to nothing
  // can clear the file's gateway for a run.
  if (auto gateway = lookupEnv("VANTLE_GATEWAY_URL")) merged.gatewayURL = *gateway;
  // The environment can switch e2e on but not off.
  if (isTrueWord(getEnv("VANTLE_E2E"))) merged.e2e = true;

  Config c;
  c.autoUpdate = switchFromEnv(fromFile.autoUpdate, "VANTLE_AUTO_UPDATE");
  c.telemetry = switchFromEnv(fromFile.telemetry, "VANTLE_TELEMETRY");

  // Tests the merged value, so a projects directory given by the environment skips this whole
  // step: no folder is created and nothing is saved.
  if (merged.projectsDir.empty()) {
    // First use. What is saved is the file's own values completed with defaults: a value
    // given by the environment holds for this run only. A file that exists but could not
    // be read or decoded is left for the user to repair.
    ConfigFile firstUse = fromFile;
    if (read.damaged) {
      applyFirstUseDefaults(firstUse, backends);
    } else {
      fillDefaults(firstUse, backends);
    }
    // Only the directory is taken over. The port needs no copy because portSetting has already
    // applied its default.
    merged.projectsDir = firstUse.projectsDir;
  }

  if (merged.dataDir.empty()) merged.dataDir = defaultDataDir();
  if (merged.whisperModel.empty()) merged.whisperModel = std::string(kDefaultWhisperModel);
  if (merged.agentName.empty()) merged.agentName = hostName();

  c.port = port;
  c.projectsDir = merged.projectsDir;
  c.dataDir = merged.dataDir;
  c.whisperModel = merged.whisperModel;
  c.gatewayURL = merged.gatewayURL;
  c.appURL = appURLSetting(fromFile);
  c.updateURL = updateURLSetting(fromFile);
  c.agentName = merged.agentName;
  c.e2e = merged.e2e;
  c.file = fromFile;
  return c;
}

std::optional<Credentials> loadCredentials() {
  auto text = readFile(credentialsFilePath());
  if (!text) return std::nullopt;
  auto parsed = jsonParse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Credentials c;
  JsonFieldReader r(parsed->as_object());
  r.str("token", c.token);
  r.str("slug", c.slug);
  // A field of the wrong type rejects the whole file, even when the token itself was readable.
  if (!r.mismatches().empty()) return std::nullopt;
  if (c.token.empty()) return std::nullopt;
  return c;
}

}  // namespace vantle::core
