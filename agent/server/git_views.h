// git_views.h: the read-only views of a session's work folder: the git branch, the diff
// against HEAD, the recent commits, and the Markdown documents.
//
// Every git call goes through execCmd (time limit, output cap) and turns any failure (no
// git, no repository) into empty text. A work folder is not trusted: git runs with no
// pager and with every setting by which the repository could start a program of its own
// (file-system monitor, hooks, its own filter drivers, diff and text-conversion drivers,
// signature checks, fetches) turned off. The document walk never follows a symbolic link.
//
//   std::string diff = gitDiff(dir);
//   boost::json::object log = gitLog(dir, 100);   // {"branch", "commits"}
//   boost::json::array docs = findMarkdownDocs(dir);
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/server/exec_cmd.h"

namespace vantle::server {

// gitBranch: `git rev-parse --abbrev-ref HEAD` in `dir`, white space trimmed.
std::string gitBranch(const std::string& dir, const ExecLimits& limits = {});

// gitDiff: `git diff --no-ext-diff --no-textconv --ignore-submodules=dirty --no-color HEAD
// --` in `dir`, as it is.
std::string gitDiff(const std::string& dir, const ExecLimits& limits = {});

// parseGitLog: the commit records of `git log` output in the format gitLog asks for:
// records end with 0x1E, fields are split by 0x1F; records with fewer than eight fields
// are skipped. Keys sorted: author, date, email, hash, refs, short, subject, ts.
boost::json::array parseGitLog(std::string_view out);

// gitLog: {"branch": gitBranch, "commits": the last `count` commits, newest first}.
boost::json::object gitLog(const std::string& dir, int count, const ExecLimits& limits = {});

// kMaxDocBytes, kMaxDocsTotalBytes: the most content read of one document (as the file
// content endpoint gives) and of all documents together.
inline constexpr size_t kMaxDocBytes = 512 * 1024;
inline constexpr size_t kMaxDocsTotalBytes = 4 * 1024 * 1024;

// findMarkdownDocs: [{"content", "path"}] of every "*.md" file in `dir` and up to four
// levels of folders below it, depth first in name order. Folders named "node_modules" or
// beginning with "." (the work folder itself included) are not entered; symbolic links are
// skipped; unreadable entries are skipped. A document's content is cut to kMaxDocBytes and
// to what kMaxDocsTotalBytes leaves (past it, content is empty), at a character boundary;
// a cut record also has "size" (the file's bytes) and "truncated": true.
boost::json::array findMarkdownDocs(const std::string& dir);

}  // namespace vantle::server
