// codex_environment.h: the environment the Codex app server starts with.
//
// It is ours, with VANTLE_BIN naming the agent's executable (the coding agent's share
// command runs it). Codex links its command sandbox's helper (codex-linux-sandbox) into a
// folder of its home at start, and will not when that home lies inside the system's
// temporary folder ($TMPDIR, else /tmp): it logs "could not create PATH aliases" and every
// sandboxed command then fails with "bwrap: execvp codex-linux-sandbox: No such file or
// directory". A home under /tmp is what a user started without TMPDIR has when HOME or
// CODEX_HOME lies there, so the app server is then given a temporary folder of the agent's
// own instead.
//
//   spawn.env = codexEnvironment(ourEnvironment, executablePath(), joinPath(dataDir, kCodexTempFolder));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::codex {

// kCodexTempFolder: the data folder's folder that serves as the app server's TMPDIR when
// the system's would hold its home.
inline constexpr std::string_view kCodexTempFolder = ".codex-tmp";

// codexHomeOf: the Codex home an environment ("K=V" entries) gives the app server:
// CODEX_HOME when set and not empty, else HOME's ".codex"; "" when neither is known.
std::string codexHomeOf(const std::vector<std::string>& env);

// codexEnvironment: `env` without any VANTLE_BIN, then VANTLE_BIN=`selfExe`; and when the
// Codex home lies inside the temporary folder of `env` (TMPDIR when not empty, else /tmp),
// TMPDIR=`ownTmp` in place of any TMPDIR. Paths are compared with their links resolved
// where they exist, one whole path element at a time ("/tmpx" is not inside "/tmp"). An
// empty `ownTmp` changes no TMPDIR.
std::vector<std::string> codexEnvironment(std::vector<std::string> env, const std::string& selfExe,
                                          const std::string& ownTmp);

}  // namespace vantle::codex
