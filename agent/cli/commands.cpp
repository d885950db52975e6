/*
 * Composes the general help text and tells whether standard output is a console. printHelp loads
 * the configuration once, turns it into the addresses to show, formats four sections around them
 * and adds notes for settings that are still placeholders. Wrapping comes last, on the whole text,
 * because the inserted addresses and paths can make a line of any length.
 */
#include "agent/cli/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "agent/cli/cli_paths.h"
#include "agent/cli/cli_settings.h"
#include "agent/cli/login.h"
#include "agent/core/config/config.h"
#include "agent/gateway/gateway_settings.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/server/pid_file.h"
#include "agent/server/release_download.h"
#include "agent/server/version.h"

namespace vantle::cli {

// A closed standard output fails fstat and counts as no console. /dev/null is a character device
// as well, so the isatty test is what rules it out.
bool isTerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO) == 1;
}

namespace {

// hostOf: the host (and port) of an absolute URL; the text itself without a scheme.
std::string hostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

// HelpAddresses: the addresses the help text shows where the user acts: a placeholder is
// never shown, but "not configured" and the setting that gives it. The lines they make
// are wrapped with the rest of the text.
struct HelpAddresses {
  // Each is a phrase made for its place in the help text, punctuation included: upgrade closes its
  // sentence with a full stop, while download ends in a comma because the next literal line
  // carries on with "replaces the binary".
  std::string tunnel, access, login, upgrade, download;
};

// Picks each phrase from the configuration, replacing a placeholder by words that name the
// variable to set. tunnel and access share one source and differ in wording only when it is not
// configured.
HelpAddresses helpAddresses(const core::ConfigFile& file) {
  HelpAddresses a;
  const std::string webApp = webAppAddress(file);
  if (namesPlaceholderHost(webApp)) {
    a.tunnel = "not configured: set VANTLE_APP_URL";
    a.access = "the hosted web app (not configured: set VANTLE_APP_URL)";
  } else {
    a.tunnel = webApp;
    a.access = webApp;
  }
  // The device page is on the product site; without one, where the login goes.
  std::string login = gateway::productDomain();
  // Only the host of the login origin is kept, since the path /auth/device is appended below.
  if (isPlaceholderHost(login)) login = hostOf(deviceLoginOrigin(file));
  // Checked a second time because the fallback origin may be a placeholder itself.
  a.login = isPlaceholderHost(login) ? "the gateway's /auth/device page (not configured: set VANTLE_GATEWAY_URL)"
                                     : login + "/auth/device";
  const std::string site = updateSiteURL(file);
  if (namesPlaceholderHost(site)) {
    a.upgrade = "the download site and install it (not configured: set VANTLE_UPDATE_URL).";
    a.download = "the download site (not configured: set VANTLE_UPDATE_URL), stops the old agent,";
  } else {
    a.upgrade = hostOf(site) + " and install it.";
    a.download = hostOf(site) + ", stops the old agent,";
  }
  return a;
}

// commandsHelp: the title, the usage line and every command.
std::string commandsHelp(const HelpAddresses& addresses) {
  // The fields are {0} version, {1} tunnel, {2} login and {3} upgrade. A literal brace in this
  // text would have to be doubled. Descriptions start at column 18 counted from 0, and wrapped
  // recognises an entry by that column, so moving it here means changing the test there.
  return fmt::format(
      "Vantle {0} - mobile remote interface for Claude Code agents\n"
      "\n"
      "Usage: vantle [command]\n"
      "\n"
      "Commands:\n"
      "  (no command)    Set up with defaults on first run, then start the agent in\n"
      "                  the background. Configuration never blocks on questions.\n"
      "                  If already running, prints status and exits.\n"
      "\n"
      "  setup           Explicit setup entry point used by the one-line installer.\n"
      "                  Optional: --projects-dir DIR, --port PORT. With no options,\n"
      "                  uses ~/projects and port 3847. Safe to run again.\n"
      "\n"
      "  run             Run the server in the foreground. This is what the service\n"
      "                  manager (systemd/autostart entry) invokes.\n"
      "\n"
      "  start           Start the agent in the background as a detached daemon.\n"
      "                  Without a console (from a service manager): the same as run.\n"
      "\n"
      "  stop            Stop the running agent: sends SIGTERM (SIGKILL if it does\n"
      "                  not end in time) to the process of the PID file.\n"
      "                  The agent shuts down gracefully, saving all sessions.\n"
      "\n"
      "  status          Show agent status. Checks PID file and /health endpoint:\n"
      "                  - PID, version, run mode (daemon or autostart entry)\n"
      "                  - Local URL (http://localhost:<port>)\n"
      "                  - Tunnel URL ({1})\n"
      "                  Cleans up stale PID files if process is no longer alive.\n"
      "\n"
      "  login           Authenticate with the gateway for remote access.\n"
      "                  Generates a device code - enter it at {2}\n"
      "                  from any browser. No browser needed on this machine.\n"
      "                  Credentials saved to config dir; the agent is restarted\n"
      "                  so the tunnel picks them up right away.\n"
      "  login --browser Legacy flow: opens a browser on this machine for OAuth.\n"
      "\n"
      "  upgrade         Download the latest version from {3}\n"
      "                  Checks meta.json for new version, downloads the binary\n"
      "                  for your OS/arch, and runs 'install' automatically.\n"
      "\n"
      "  install         Install the agent for this user:\n"
      "                  1. Stop old version (if running)\n"
      "                  2. Copy binary to canonical install path\n"
      "                  3. Set up auto-start on login (XDG autostart entry)\n"
      "                  4. Start the agent\n"
      "                  Safe to re-run for upgrades - always stops old first.\n"
      "\n"
      "  share FILE      Share an .ipa or .apk with your phone: the build is encrypted\n"
      "                  here, uploaded to the gateway and printed as an install link\n"
      "                  (the key is only in the link). Options: --ttl 30m|12h|1d\n"
      "                  (default and longest 24h), --name TITLE, --json.\n"
      "  share --list    Your live shared builds.\n"
      "  share --revoke ID  Delete a shared build now.\n"
      "  share --recipes [ios|android]  How to produce an installable build.\n"
      "\n"
      "  service install Print how to run the agent as a systemd user service.\n"
      "  service uninstall  Print how to remove that service (nothing is deleted).\n"
      "  service status  Show whether the autostart entry is installed.\n"
      "\n"
      "  help [COMMAND]  Show this help message, or the usage of COMMAND (which\n"
      "                  every command also prints for -h).\n"
      "\n"
      "  version         Print the version (also -V).\n"
      "\n",
      server::kVersion, addresses.tunnel, addresses.login, addresses.upgrade);
}

// workingsHelp: how the agent works and is upgraded.
std::string workingsHelp(const HelpAddresses& addresses) {
  // {0} stands in the middle of a sentence, so access has to read as a noun phrase even when
  // nothing is configured. {1} ends its line, and the sentence goes on in the next one.
  return fmt::format(
      "How it works:\n"
      "  The agent runs as a background process on your machine. It spawns Claude\n"
      "  CLI subprocesses, manages sessions, and connects to the gateway via an\n"
      "  outbound WebSocket tunnel - no open ports or firewall changes needed.\n"
      "\n"
      "  Access from your phone at {0} or via native iOS/Android\n"
      "  apps. Push notifications alert you when Claude finishes or needs permission.\n"
      "\n"
      "  The 'vantle' binary serves two roles:\n"
      "  - Without args / start / stop / status / login - CLI manager (sends signals)\n"
      "  - With 'run' - the server itself (HTTP, tunnel, Claude processes)\n"
      "\n"
      "  CLI communicates with the server via two primitives:\n"
      "  - PID file - who is running, send signals (SIGTERM, kill -0)\n"
      "  - HTTP /health - is the server alive and responding\n"
      "\n"
      "Upgrading:\n"
      "  vantle upgrade\n"
      "    Downloads the latest binary from {1}\n"
      "    replaces the binary, and restarts the service. One command.\n"
      "    Sessions and config are preserved - only the binary changes.\n"
      "    The download is installed only when its SHA-256 matches meta.json.\n"
      "\n"
      "  The running agent also checks for updates once a day and installs them\n"
      "  automatically - but only when fully idle (no active turns, no client\n"
      "  activity for 15 minutes). Disable with \"autoUpdate\": false in config.json\n"
      "  or VANTLE_AUTO_UPDATE=0.\n"
      "\n",
      addresses.access, addresses.download);
}

// pathsHelp: where the agent keeps its files.
std::string pathsHelp() {
  // The config folder and the log path come from the same calls that runInstall prints after an
  // installation, so the two outputs agree.
  return fmt::format(
      "Paths:\n"
      "  Config:     {0}\n"
      "  Data:       {1}\n"
      "  PID file:   {2}\n"
      "  Logs:       {3}\n"
      "\n",
      core::configDir(), core::defaultDataDir(), server::pidFilePath(), logFilePath());
}

// environmentHelp: the environment variables the agent reads.
std::string environmentHelp() {
  // Names are padded to 22 characters, which puts the descriptions at column 24 after the two
  // leading blanks. The longest name, VANTLE_GATEWAY_DOMAIN, has 21; one of 22 or more would touch
  // its description. Argument {2} is the default port, so the numbers of the later names are
  // shifted by one.
  return fmt::format(
      "Environment variables:\n"
      "  {0:<22}Override projects directory\n"
      "  {1:<22}Override server port (default {2})\n"
      "  {3:<22}Override data directory\n"
      "  {4:<22}Override Claude CLI binary path\n"
      "  {5:<22}Override gateway WebSocket URL\n"
      "  {6:<22}Enable end-to-end encryption\n"
      "  {7:<22}Disable the daily auto-update check\n"
      "  {8:<22}Override the update/download base URL\n"
      "  {9:<22}Hosted web app address (https://...)\n"
      "  {10:<22}The gateway domain that has pinned fallbacks\n",
      "VANTLE_PROJECTS_DIR", "VANTLE_PORT", core::kDefaultPort, "VANTLE_DATA_DIR", "VANTLE_CLAUDE_BIN",
      "VANTLE_GATEWAY_URL", "VANTLE_E2E=1", "VANTLE_AUTO_UPDATE=0", "VANTLE_UPDATE_URL", "VANTLE_APP_URL",
      "VANTLE_GATEWAY_DOMAIN");
}

// columns: the width of `line` on a terminal, one column per character.
size_t columns(std::string_view line) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 of an
  // accented e count once. A double-width character also counts as one column.
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// wrapped: `text` with every line longer than `width` broken at blanks. A continuation
// starts where the line's text does: in the description column of a command entry, after
// "Note: ", else at the line's own indentation.
std::string wrapped(std::string_view text, size_t width) {
  // Every line put out ends in a newline, even if the last line of `text` had none.
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) eol = text.size();
    std::string line(text.substr(start, eol - start));
    start = eol + 1;
    // A line of blanks alone, or an empty one, gives npos; min turns that into the line's length,
    // so the indent stays usable.
    size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (line.starts_with("Note: ")) indent = 6;
    // A command entry has its name at column 2, blanks at 16 and 17 and text at 18. The test of
    // column 18 keeps out the environment lines: "  VANTLE_PORT" is blank at 16 and 17 but at 18
    // too, so its indent stays 2. The size test comes first because line[18] is read.
    if (indent == 2 && line.size() > 18 && line.substr(16, 2) == "  " && line[18] != ' ') indent = 18;
    // Each pass puts out one piece and places the rest behind the indent. The cut lies beyond the
    // indent, so the line shrinks by at least two bytes and the loop ends.
    while (columns(line) > width) {
      size_t cut = std::string::npos;
      // Finds the last blank within the width. Bytes are indexed by i and columns by col, so a cut
      // does not fall inside a multi-byte character. Blanks up to the indent do not count: cutting
      // there would leave a piece without text and the rest as long as before.
      for (size_t i = 0, col = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
        if (col > width) break;
        if (line[i] == ' ' && i > indent) cut = i;
      }
      // A single word wider than the limit, such as a long path, is left whole so that it can
      // still be copied.
      if (cut == std::string::npos) break;
      out += line.substr(0, cut) + "\n";
      line = std::string(indent, ' ') + line.substr(cut + 1);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

void printHelp() {
  // Loaded once and passed on, so the addresses in the text and the notes below are judged by the
  // same settings.
  const core::ConfigFile file = core::loadConfigFile();
  const HelpAddresses addresses = helpAddresses(file);
  std::string text = commandsHelp(addresses) + workingsHelp(addresses) + pathsHelp() + environmentHelp();
  // Said where the settings are listed, as long as the addresses in force are placeholders.
  std::string notes;
  // The prefix "Note: " is also what wrapped looks for when it aligns continuation lines, so the
  // two have to change together.
  if (RemoteAccess remote = remoteAccessOf(file); !remote.ready()) notes += "Note: " + remote.needs() + ".\n";
  if (namesPlaceholderHost(updateSiteURL(file))) notes += "Note: " + server::updateSiteNeeds() + ".\n";
  if (!notes.empty()) text += "\n" + notes;
  // The width is fixed at 80 columns, whatever the terminal's size, so piped output looks the
  // same.
  std::fputs(wrapped(text, 80).c_str(), stdout);
}

}  // namespace vantle::cli
