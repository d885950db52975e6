/*
 * Exercises the command helpers with fixed tables, real child processes and recorded events. The
 * stderr cases run drainCLIStderr against scripted readers or a child's descriptor while a
 * LogCapture replaces the log sink, then compare the collected lines. The process cases spawn a
 * shell or a shell script through newCommand, and gone also reads /proc. The event cases attach a
 * Session to a testing::Wiring before they call emitBackendWire, which finds its hub through the
 * session's services.
 */
#include "agent/core/turn/cli_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::core {
namespace {

// LogCapture collects log lines without their time stamp while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Swaps in a sink that captures this and keeps the previous one for the destructor to put
    // back; without that, later log lines would reach a destroyed object.
    prev_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drops the first 20 characters, the time stamp; the min keeps substr from throwing on a
      // shorter line.
      std::string s(line.substr(std::min<size_t>(20, line.size())));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  ~LogCapture() { setLogSink(prev_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// chunkedReader hands out `data` at most `chunk` bytes per read, then end of stream.
StreamReader chunkedReader(std::string data, size_t chunk) {
  // The position sits behind a shared pointer because the lambda is not mutable and std::function
  // may copy it; the copies then advance through the data together.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(CliCommand, IsCommandScript) {
  struct Case {
    const char* program;
    bool script;
  };
  // The folder cases hold a script extension only before the last separator. The bare .cmd counts
  // because its text from the last dot is the whole name.
  const Case cases[] = {
      {"claude.cmd", true},
      {"C:\\tools\\codex.CMD", true},
      {"/opt/bin/run.Bat", true},
      {"x.bAT", true},
      {"claude", false},
      {"/usr/bin/node", false},
      {"/opt/tools.cmd/claude", false},
      {"C:\\tools.bat\\codex", false},
      {"claude.cmd.exe", false},
      {"archive.cmdx", false},
      {".cmd", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCommandScript(c.program), c.script) << c.program;
}

TEST(CliCommand, IsSafeCliWord) {
  for (const char* word : {"claude-sonnet-4-5", "gpt-5.1_mini", "high", "A", "0.9"}) {
    EXPECT_TRUE(isSafeCliWord(word)) << word;
  }
  for (const char* word : {"", "a b", "--model=x;rm", "$(id)", "a/b", "x\n", "mod\u00e9l", "<default>"}) {
    EXPECT_FALSE(isSafeCliWord(word)) << word;
  }
  // The explicit length 3 carries the NUL byte into the view; a plain literal would stop at the a
  // and pass as safe.
  EXPECT_FALSE(isSafeCliWord(std::string_view("a\0b", 3)));
}

TEST(CliCommand, NewCommandRunsTheProgramDirectly) {
  for (const char* program : {"claude", "/opt/x/claude.cmd", "run.bat"}) {
    SpawnOptions opt = newCommand("/tmp", program, {"-p", "hi there"});
    EXPECT_EQ(opt.argv, (std::vector<std::string>{program, "-p", "hi there"}));
    EXPECT_EQ(opt.dir, "/tmp");
    EXPECT_FALSE(opt.env.has_value());
    EXPECT_FALSE(opt.newSession);
  }
}

TEST(CliCommand, ScriptNamedCmdRunsInItsFolderThroughItsShebang) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vantle-clicmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "tool.cmd";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\npwd\necho \"$1\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto out = runWithTimeout(newCommand(dir.string(), script.string(), {"arg one"}),
                            std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_EQ(out->out, std::filesystem::canonical(dir).string() + "\narg one\n");
  std::filesystem::remove_all(dir);
}

// Counts a process as gone when it cannot be signalled or is a zombie, since a killed process
// keeps its PID until it is reaped.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name may itself hold parentheses, so the last one is the anchor: in 12 (a) b) Z 1
  // the state letter Z stands two places after it.
  size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

TEST(CliCommand, KillGroupEndsTheChildAndItsChildren) {
  // The shell starts sleep in the background, prints its PID and waits, so the test learns the
  // grandchild's PID while both processes are alive.
  auto child = ChildProcess::Spawn(newCommand("", "sh", {"-c", "sleep 60 & echo $!; wait"}));
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[64];
  while (out.find('\n') == std::string::npos) {
    auto n = child->readStdout(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    out.append(buf, *n);
  }
  pid_t grandchild = std::stoi(out);
  ASSERT_FALSE(gone(grandchild));
  child->KillGroup(SIGKILL);
  (void)child->Wait();
  // Wait reaps only the shell. The orphaned sleep is reaped elsewhere and at its own time, so its
  // end is polled for up to five seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gone(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone(grandchild));
}

TEST(CliCommand, DrainStderrLines) {
  const std::string l5000(5000, 'a');
  const std::string l20000(20000, 'b');
  const std::string l16384(16384, 'c');
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"plain lines, blanks skipped, white space trimmed",
       "first\n\n   \n  second  \r\nlast without newline",
       {"[codex] stderr: first", "[codex] stderr: second",
        "[codex] stderr: last without newline"}},
      {"long line cut without mark", l5000 + "\nnext\n",
       {"[codex] stderr: " + l5000.substr(0, 4096), "[codex] stderr: next"}},
      {"over-long line logged once with mark", l20000 + "\nnext\n",
       {"[codex] stderr: " + l20000.substr(0, 4096) + " [truncated]", "[codex] stderr: next"}},
      {"line filling the buffer exactly", l16384 + "\nnext",
       {"[codex] stderr: " + l16384.substr(0, 4096) + " [truncated]", "[codex] stderr: next"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // Reads of 3 bytes split lines across many calls, while 1 MiB lets a read fill all the free
    // buffer or take all the input; both must log the same.
    for (size_t chunk : {size_t{3}, size_t{1} << 20}) {
      LogCapture log;
      drainCLIStderr("codex", chunkedReader(c.input, chunk));
      EXPECT_EQ(log.lines(), c.logged) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(CliCommand, DrainStderrLogsReadErrorOnce) {
  LogCapture log;
  int calls = 0;
  drainCLIStderr("cursor", [&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      // The 12 bytes are a finished line of 7, its line feed and 4 more. The unfinished rest is
      // not logged when the next read fails, which leaves two log lines.
      std::memcpy(buf, "partial\nrest", 12);
      return size_t{12};
    }
    return std::unexpected(Error::fromErrno("read", EIO));
  });
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[cursor] stderr: partial");
  EXPECT_EQ(lines[1].rfind("[cursor] stderr read: read: ", 0), 0u) << lines[1];
}

TEST(CliCommand, DrainStderrOfARealChild) {
  LogCapture log;
  auto child = ChildProcess::Spawn(
      newCommand("", "sh", {"-c", "echo one >&2; echo; printf '  two  \\n' >&2"}));
  ASSERT_TRUE(child) << child.error().message();
  drainCLIStderr("codex", child->stderrFd());
  (void)child->Wait();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[codex] stderr: one", "[codex] stderr: two"}));
}

TEST(CliCommand, EmitBackendWireNumbersAndSortsEvents) {
  testing::Wiring w;
  auto& rec = w.events();
  Session s;
  w.attach(s);
  s.id = "s1";
  s.seq = 41;
  boost::json::object inner{{"type", "stream_event"},
                            {"event", boost::json::object{{"type", "message_start"},
                                                          {"message", boost::json::object{
                                                              {"role", "assistant"}, {"id", "m<1>"}}}}}};
  emitBackendWire(s, inner);
  emitBackendWire(s, errorResultPayload("boom"));
  auto events = rec.take();
  ASSERT_EQ(events.size(), 2u);
  // Each expected text stops before the value of ts, which depends on the clock, so only that
  // prefix is compared and ts is checked apart. Keys inside data come out sorted, and angle
  // brackets arrive escaped.
  const std::string want[] = {
      R"({"type":"stream","sessionId":"s1","data":{"event":{"message":{"id":"m\u003c1\u003e",)"
      R"("role":"assistant"},"type":"message_start"},"type":"stream_event"},"seq":42,"ts":)",
      R"({"type":"stream","sessionId":"s1","data":{"error":"boom","subtype":"error_response",)"
      R"("type":"result"},"seq":43,"ts":)",
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].name, "stream");
    EXPECT_EQ(events[i].data.substr(0, want[i].size()), want[i]);
    auto v = jsonParse(events[i].data);
    ASSERT_TRUE(v);
    EXPECT_GT(toInt64(jsonField(v->as_object(), "ts")), 0);
  }
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.seq, 43);
}

TEST(CliCommand, EmitBackendWireNotesTheInFlightTurnsLastSeq) {
  testing::Wiring w;
  Session s;
  w.attach(s);
  s.seq = 7;
  // With no turn in flight this event takes number 8 and no cursor notes it; the next two take 9
  // and 10, so the cursor ends at 10.
  emitBackendWire(s, errorResultPayload("no turn"));
  s.inFlightTurn = InFlightTurn{.userMsgSeq = 1};
  emitBackendWire(s, errorResultPayload("one"));
  emitBackendWire(s, errorResultPayload("two"));
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.inFlightTurn->wireSeqCursor, 10);
}

}  // namespace
}  // namespace vantle::core
