/*
 * Describes CLI child processes, turns their error stream into log lines and puts numbered events
 * on a session's live stream. The SpawnOptions from newCommand are only a description; the caller
 * spawns the child and then hands a reader or descriptor to drainCLIStderr, which blocks until the
 * stream ends or fails. emitBackendWire and failTurnStart share the session's seq counter, which
 * they touch only under session.mu, and broadcast after the lock is released.
 */
#include "agent/core/turn/cli_command.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::core {

namespace {

constexpr size_t kStderrBuffer = 16 * 1024;
// Smaller than the buffer, so a line between the two limits is cut without a mark: 5000 bytes log
// as 4096, while 20000 bytes also get the [truncated] mark.
constexpr size_t kStderrLineLimit = 4096;

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

void logStderrLine(std::string_view label, std::string_view line, bool truncated) {
  // The cut comes before the trim, so leading white space counts towards the 4096 bytes.
  std::string text(trimSpace(line.substr(0, kStderrLineLimit)));
  if (truncated) text += " [truncated]";
  if (!text.empty()) logf("[{}] stderr: {}", label, printable(text));
}

}  // namespace

bool isCommandScript(std::string_view program) {
  size_t sep = program.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? program : program.substr(sep + 1);
  // Searching only the part after the last separator keeps the dot of a folder such as tools.cmd
  // out of the result.
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".cmd" || ext == ".bat";
}

bool isSafeCliWord(std::string_view word) {
  auto safe = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  };
  return !word.empty() && std::all_of(word.begin(), word.end(), safe);
}

SpawnOptions newCommand(std::string dir, std::string program, std::vector<std::string> args) {
  SpawnOptions opt;
  opt.argv.reserve(args.size() + 1);
  opt.argv.push_back(std::move(program));
  for (auto& a : args) opt.argv.push_back(std::move(a));
  opt.dir = std::move(dir);
  opt.newSession = false;  // own process group, killed as a group
  return opt;
}

void drainCLIStderr(std::string_view label, const StreamReader& read) {
  std::string buf(kStderrBuffer, '\0');
  size_t len = 0;
  bool skipping = false;  // inside the rest of a line that overflowed the buffer
  for (;;) {
    auto n = read(buf.data() + len, buf.size() - len);
    if (!n) {
      logf("[{}] stderr read: {}", label, n.error().message());
      return;
    }
    if (*n == 0) {
      // A last line without a line feed is still logged, unless it is the tail of one already
      // logged as truncated.
      if (len > 0 && !skipping) logStderrLine(label, std::string_view(buf.data(), len), false);
      return;
    }
    len += *n;
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', len - start);
      if (!nl) break;
      size_t end = static_cast<const char*>(nl) - buf.data();
      if (skipping) {
        // This line feed ends the over-long line, so the text before it is dropped and logging
        // resumes with the next line.
        skipping = false;
      } else {
        logStderrLine(label, std::string_view(buf.data() + start, end - start), false);
      }
      start = end + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, len - start);
      len -= start;
    }
    // The buffer is full and holds no line feed. Emptying it also keeps the next read from asking
    // for 0 bytes, whose result of 0 would look like end of stream.
    if (len == buf.size()) {
      if (!skipping) logStderrLine(label, std::string_view(buf.data(), len), true);
      skipping = true;
      len = 0;
    }
  }
}

void drainCLIStderr(std::string_view label, int fd) {
  drainCLIStderr(label, [fd](char* b, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, b, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return std::unexpected(Error::fromErrno("read", errno));
    }
  });
}

void emitBackendWire(Session& session, const boost::json::object& payload) {
  int64_t seq = 0;
  int64_t ts = 0;
  {
    std::lock_guard lock(session.mu);
    seq = ++session.seq;
    ts = nowUnixMillis();
    if (session.inFlightTurn) session.inFlightTurn->wireSeqCursor = seq;
  }
  // The payload is a key-value map, and maps are written with sorted keys.
  std::string data = streamPayload(session.id, sortedKeysDeep(payload), seq, ts);
  if (Hub* hub = session.services().hub) hub->BroadcastAll(kEventStream, data);
}

void failTurnStart(Session& session, std::string_view reason, Hub* hub) {
  int64_t seq = 0;
  {
    std::lock_guard lock(session.mu);
    seq = ++session.seq;
    if (session.inFlightTurn) session.inFlightTurn->wireSeqCursor = seq;
    // Stored in the same locked step as the number and before the broadcast, so whoever reacts to
    // the error event finds the reason already set.
    session.startFailure = std::string(reason);
  }
  if (!hub) hub = session.services().hub;
  if (hub) hub->BroadcastAll(kEventStream, streamPayload(session.id, errorResultPayload(reason), seq, nowUnixMillis()));
}

}  // namespace vantle::core
