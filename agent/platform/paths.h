// paths.h: where things live on this machine, and the environment.
//
//   std::string cfg = userConfigDir();        // "$XDG_CONFIG_HOME" or "~/.config"
//   if (cfg.empty()) return fail("no home folder");
//   if (auto v = lookupEnv("VANTLE_GATEWAY_URL")) gateway = *v;   // defined, maybe empty
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle {

// homeDir: $HOME when set and non-empty, else the password database's entry; "" when unknown.
std::string homeDir();

// userConfigDir: $XDG_CONFIG_HOME when absolute, else <home>/.config; "" when unknown.
std::string userConfigDir();

// userDataDir: $XDG_DATA_HOME when absolute, else <home>/.local/share; "" when unknown.
std::string userDataDir();

// tempDir: $TMPDIR when non-empty, else "/tmp".
std::string tempDir();

// executablePath: the running program's path (/proc/self/exe resolved); "" on failure.
std::string executablePath();

// selfProgramPath: executablePath(), or when /proc/self/exe cannot be read, the name the
// program was started with (argv[0]) made absolute by absoluteProgramPath.
std::string selfProgramPath();

// absoluteProgramPath: `argv0` as an absolute path: as it is when it begins with "/";
// joined to `cwd` when it holds a "/"; else the first match in the ":"-separated `pathList`
// that is an executable file; unchanged when none is.
std::string absoluteProgramPath(std::string_view argv0, std::string_view cwd,
                                std::string_view pathList);

// hostName: the machine's host name; "" when it cannot be read.
std::string hostName();

// getEnv: the variable's value; "" when unset.
std::string getEnv(const std::string& name);

// lookupEnv: the variable's value, or nullopt when it is not defined (defined-but-empty
// gives "").
std::optional<std::string> lookupEnv(const std::string& name);

}  // namespace vantle
