#include "agent/claude/claude_backend.h"

#include <unistd.h>

#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/claude/claude_registration.h"
#include "agent/claude/discovery.h"
#include "agent/claude/mcp_config.h"
#include "agent/claude/stdin_writer.h"
#include "agent/claude/user_content.h"
#include "agent/core/services.h"
#include "agent/core/config/config.h"
#include "agent/core/config/host_hint.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/cli_error.h"
#include "agent/core/turn/cli_transport.h"
#include "agent/core/turn/turn_attachments.h"
#include "agent/core/turn/turn_processes.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/log_text.h"
#include "agent/platform/text.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"

extern char** environ;

namespace vantle::claude {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxAttempts = 3;
constexpr size_t kStderrTail = 64 * 1024;

// ErrorTail: the last kStderrTail bytes of the CLI's error stream, gathered on the
// transport's drain, so a CLI that writes without end cannot fill the agent's memory.
class ErrorTail {
 public:
  void add(std::string_view more) {
    std::lock_guard lock(mu_);
    text_.append(more);
    // Trimmed in steps of at least the kept size, so appending stays linear.
    if (text_.size() >= 2 * kStderrTail) text_.erase(0, text_.size() - kStderrTail);
  }
  std::string take() {
    std::lock_guard lock(mu_);
    std::string out = std::move(text_);
    if (out.size() > kStderrTail) out.erase(0, out.size() - kStderrTail);
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// TempFile: removes the file when it goes out of scope.
struct TempFile {
  std::string path;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty()) (void)removeFile(path);
  }
};

// CliLaunch: what every attempt of a turn starts the CLI with.
struct CliLaunch {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  std::string pidPath;
  std::string firstLine;  // the turn's own message
  std::string permissionMode;
  int64_t messageCount = 0;
  TempFile mcpFile;  // the session's MCP configuration without its disabled servers
};

// prepareLaunch: fills `launch` from the session's settings and the turn.
void prepareLaunch(const ClaudeOptions& options, core::Session& s, const core::QueuedTurn& turn,
                   bool fresh, CliLaunch& launch) {
  ClaudeArgsInput in{.sessionId = s.id, .fresh = fresh};
  std::vector<std::string> disabled;
  {
    std::lock_guard lock(s.mu);
    in.permissionMode = s.permissionMode;
    in.model = s.model;
    in.effort = s.effort;
    disabled = s.disabledMCPs;
    launch.messageCount = s.messageCount;
  }
  launch.permissionMode = in.permissionMode;
  if (!disabled.empty()) {
    std::string home = options.home ? options.home() : homeDir();
    std::string projectFolder =
        mcpProjectFolder(s.manager ? s.manager->ProjectsDir() : std::string(), s.project);
    if (auto path = buildFilteredMCPConfig(*options.mcpFiles, home, projectFolder, disabled)) {
      launch.mcpFile.path = *path;
      in.mcpConfigPath = *path;
    } else {
      logf("[{}] failed to build MCP config: {}", s.id, path.error().message());
    }
  }
  in.hostHint = core::hostSystemHintFor(options.gatewayURL);
  launch.args = claudeArgs(in);
  launch.dir = s.ProjectPath();
  launch.pidPath = core::turnPidPath(s.manager, s.id);

  // Built before the CLI starts (images are read and encoded here), so that the first
  // line can be written before anything else can reach the CLI.
  const core::TurnAttachments attachments =
      core::sortAttachments(turn.images, core::uploadsDirOf(s), core::ImageBytes::kRead);
  core::reportRefusedImages(s, attachments);
  launch.firstLine = encodeCliRecord(userMessageRecord(buildUserContent(turn.prompt, attachments)));
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  launch.env = claudeEnvironment(inherited, options.selfExe);
  // Every process the turn starts inherits it, so the turn's end finds them all.
  if (std::string marker = core::turnMarker(s.manager, s.id); !marker.empty()) launch.env.push_back(marker);
}

Result<ChildProcess> spawnCli(const ClaudeOptions& options, const CliLaunch& launch) {
  SpawnOptions opt = core::newCommand(launch.dir, options.claudeBin, launch.args);
  opt.env = launch.env;
  if (options.command) options.command(opt);
  return ChildProcess::Spawn(opt);
}

// reportStartFailure: fails the turn with a reason the user can act on.
void reportStartFailure(core::Session& s, const Error& error, const std::string& claudeBin,
                        core::Hub* hub) {
  logf("[{}] start error: {}", s.id, error.message());
  core::failTurnStart(s,
                      error.is(kNotFound) ? "Claude CLI not found at \"" + claudeBin +
                                                "\". Install it or set VANTLE_CLAUDE_BIN."
                                          : "Failed to start Claude CLI: " + error.message(),
                      hub);
}

// kErrorLineLimit: how many bytes of a CLI's last error line a turn's error keeps.
constexpr size_t kErrorLineLimit = 500;

// lastErrorLine: the last non-blank line of the CLI's error output, cut to kErrorLineLimit
// bytes and made printable; "" when it wrote none.
std::string lastErrorLine(std::string_view errText) {
  std::string_view text = trimSpace(errText);
  const size_t at = text.rfind('\n');
  std::string_view line = trimSpace(at == std::string_view::npos ? text : text.substr(at + 1));
  const bool cut = line.size() > kErrorLineLimit;
  if (cut) line = line.substr(0, completeUTF8Prefix(line.substr(0, kErrorLineLimit)));
  std::string out = printable(line);
  if (cut) out += "…";
  return out;
}

// reportReplylessExit: a CLI that ended with no result and no stop asked for (it failed
// before taking the turn, or wrote no stream): the turn's message keeps its place with
// the CLI's last error line as the reason, as when it could not be started.
void reportReplylessExit(core::Session& s, int exitCode, std::string_view errText, core::Hub* hub) {
  {
    std::lock_guard lock(s.mu);
    if (s.lastResult || s.stopRequested || s.deleted) return;
  }
  const std::string line = lastErrorLine(errText);
  core::failTurnStart(s, "Claude CLI exited with code " + std::to_string(exitCode) +
                             (line.empty() ? std::string(" without a reply") : ": " + line),
                      hub);
}

// sendFirstMessage: publishes the started CLI, writes the turn's message and only then
// publishes the writer, so a steer, an interrupt or a settings change always comes after
// it. A stop or a deletion meanwhile finds no writer and kills the CLI here.
void sendFirstMessage(core::Session& s, const std::shared_ptr<ChildProcess>& child,
                      const std::shared_ptr<StdinWriter>& writer, const std::string& firstLine,
                      size_t promptBytes) {
  bool startAllowed = false;
  {
    std::lock_guard lock(s.mu);
    s.currentProcess = child;
    startAllowed = !s.stopRequested && !s.deleted;
  }
  if (startAllowed) {
    if (auto st = writer->writeLine(firstLine); !st) {
      logf("[{}] failed to write user message: {}", s.id, st.error().message());
    } else {
      logf("[{}] sent user message via stdin ({} bytes)", s.id, promptBytes);
    }
    std::lock_guard lock(s.mu);
    startAllowed = !s.stopRequested && !s.deleted;
    if (startAllowed) s.currentStdin = writer;
    // Until the CLI's first line shows it began the turn, a stop leaves the message unread.
    if (startAllowed && !s.activeSends.empty()) s.activeSends.front().unacknowledged = true;
  }
  if (!startAllowed) {
    // A stop or a deletion came while the CLI was starting: killed before it could read the
    // turn's message, which its end keeps in its place with the reason.
    writer->close();
    child->KillGroup(SIGKILL);
    std::lock_guard lock(s.mu);
    if (!s.deleted) s.startFailure = std::string(core::kStoppedUnreadText);
  }
}

// CliStream: the transport's client: the stream of one CLI process, set before its
// reader begins.
struct CliStream {
  std::unique_ptr<ClaudeStream> stream;
  void line(std::string_view l) { stream->handleLine(l); }
  void end() { stream->finish(); }
};

// streamUntilExit: runs the started CLI over its transport: writes the turn's message,
// relays the output to its end (a stop or the shutdown ends it through `live`), keeps
// the tail of the error output in `errText` and reaps the CLI; its exit code, -1 when it
// could not be reaped.
int streamUntilExit(core::Session& s, const std::shared_ptr<ChildProcess>& child, const CliLaunch& launch,
                    size_t promptBytes, const StreamContext& context, const ClaudeTimings& timings,
                    LiveTransports& live, std::string& errText) {
  auto errors = std::make_shared<ErrorTail>();
  auto client = std::make_shared<CliStream>();
  auto transport = core::CliTransport::ForClient(
      child, client,
      {.label = s.id,
       .onStderr = [errors](std::string_view bytes) { errors->add(bytes); },
       .exitGrace = timings.exitGrace},
      &CliStream::line, &CliStream::end);
  auto writer = std::make_shared<StdinWriter>(StdinWriter::forTransport(transport));
  client->stream = std::make_unique<ClaudeStream>(s, writer, context);
  live.put(&s, transport);
  sendFirstMessage(s, child, writer, launch.firstLine, promptBytes);
  if (!launch.pidPath.empty()) (void)writeFileInPlace(launch.pidPath, std::to_string(child->pid()), 0644);
  if (auto st = transport->Begin(); !st) {
    // Nothing reads the CLI, which is killed: the turn ends as one that could not start.
    live.drop(&s, transport.get());
    core::failTurnStart(s, "Failed to start Claude CLI: " + st.error().message(), context.hub);
    return -1;
  }
  (void)transport->waitDone(std::chrono::milliseconds(0));
  transport->Close();
  live.drop(&s, transport.get());
  if (!transport->waitErrorsEnd(timings.errorsGrace)) {
    logf("[{}] the CLI's error stream is still open {} after its end; going on without the rest", s.id,
         durationText(timings.errorsGrace));
  }
  errText = errors->take();
  std::string_view err = trimSpace(errText);
  if (!err.empty()) {
    logf("[{}] stderr: {}", s.id, printable(err));
    auto cls = core::classifyCLIError(err);
    std::lock_guard lock(s.mu);
    s.lastErrClass = cls.errorClass;
    s.lastErrFp = cls.fingerprint;
  }
  // The transport has reaped the CLI unless its reader did not finish in time.
  const std::optional<int> waited = child->exited() ? child->WaitFor(std::chrono::milliseconds(0)) : std::nullopt;
  if (!waited) logf("[{}] claude exited with error: not reaped", s.id);
  int exitCode = waited.value_or(-1);
  logf("[{}] claude exited with code {}", s.id, exitCode);
  return exitCode;
}

// pauseBeforeRetry: waits out the pause between attempts, ending early when the turn is
// stopped.
void pauseBeforeRetry(core::Session& s, const ClaudeTimings& timings) {
  auto until = std::chrono::steady_clock::now() + timings.missingRetryPause;
  while (std::chrono::steady_clock::now() < until && !core::turnStopped(s)) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        timings.stopPoll, until - std::chrono::steady_clock::now()));
  }
}

}  // namespace

std::vector<std::string> claudeEnvironment(const std::vector<std::string>& inherited,
                                           const std::string& selfExe) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + 2);
  // An earlier copy of either entry would be the one the CLI reads.
  for (const std::string& e : inherited) {
    if (e.starts_with("DISABLE_AUTOUPDATER=") || e.starts_with("VANTLE_BIN=") ||
        e.starts_with(std::string(core::kTurnMarkerVariable) + "=")) {
      continue;
    }
    env.push_back(e);
  }
  env.emplace_back("DISABLE_AUTOUPDATER=1");
  env.push_back("VANTLE_BIN=" + selfExe);
  return env;
}

ClaudeOptions claudeOptionsFrom(const core::Config& config, const core::DetectedCli& program, core::Hub* hub,
                                std::shared_ptr<RateLimitState> rateLimits) {
  ClaudeOptions o;
  o.claudeBin = program.bin.empty() ? std::string("claude") : program.bin;
  o.claudeVersion = program.version;
  o.gatewayURL = config.gatewayURL;
  o.selfExe = selfProgramPath();
  o.hub = hub;
  o.rateLimits = std::move(rateLimits);
  o.projectsDir = config.projectsDir;
  return o;
}

std::string claudeCliPermissionMode(std::string_view sessionMode) {
  if (sessionMode.empty() || sessionMode == "bypassPermissions") return "default";
  return std::string(sessionMode);
}

std::vector<std::string> claudeArgs(const ClaudeArgsInput& in) {
  std::vector<std::string> args = {"--print",          "--verbose",
                                   "--output-format",  "stream-json",
                                   "--include-partial-messages",
                                   "--input-format",   "stream-json",
                                   "--permission-prompt-tool", "stdio"};
  args.push_back(in.fresh ? "--session-id" : "--resume");
  args.push_back(in.sessionId);
  // Always named: a resumed CLI otherwise keeps the mode the conversation last ran in
  // (plan mode, say, long after the session left it). The CLI never bypasses permissions
  // itself: in that mode the agent's own decisions allow the tools.
  args.push_back("--permission-mode");
  args.push_back(claudeCliPermissionMode(in.permissionMode));
  if (!in.model.starts_with("<") && core::isSafeCliWord(in.model)) {
    args.push_back("--model");
    args.push_back(in.model);
  }
  if (core::isSafeCliWord(in.effort) && modelSupportsEffort(in.model)) {
    args.push_back("--effort");
    args.push_back(in.effort);
    if (in.effort != "ultracode") {
      args.push_back("--settings");
      args.push_back(R"({"ultracode":false})");
    }
  }
  if (!in.mcpConfigPath.empty()) {
    args.push_back("--mcp-config");
    args.push_back(in.mcpConfigPath);
    args.push_back("--strict-mcp-config");
  }
  if (!in.hostHint.empty()) {
    args.push_back("--append-system-prompt");
    args.push_back(in.hostHint);
  }
  return args;
}

bool isClaudeCliMissing(std::string_view text) {
  return text.find("Cannot find module") != std::string_view::npos &&
         (text.find("claude-code") != std::string_view::npos ||
          text.find("cli.js") != std::string_view::npos);
}

ClaudeBackend::ClaudeBackend(ClaudeOptions options)
    : options_(std::move(options)), askRules_(options_.askRules), workflows_(options_.workflows) {
  if (options_.selfExe.empty()) options_.selfExe = selfProgramPath();
  if (!options_.mcpFiles) options_.mcpFiles = std::make_shared<MCPFileCache>();
}

std::string ClaudeBackend::Name() const { return std::string(kClaudeName); }

int ClaudeBackend::RunTurn(core::Session& s, const core::QueuedTurn& turn, bool fresh) {
  CliLaunch launch;
  prepareLaunch(options_, s, turn, fresh, launch);
  const StreamContext context{.hub = options_.hub ? options_.hub : s.services().hub,
                              .askRules = &askRules_,
                              .rateLimits = options_.rateLimits.get(),
                              .timings = options_.timings.stream};
  int exitCode = 1;
  for (int attempt = 1; !core::turnStopped(s); ++attempt) {
    logf("[{}] spawning claude (turn {}, perm={}, usePermPrompt=true, attempt={})", s.id,
         launch.messageCount, launch.permissionMode, attempt);
    auto spawned = spawnCli(options_, launch);
    if (!spawned) {
      reportStartFailure(s, spawned.error(), options_.claudeBin, context.hub);
      return exitCode;
    }
    auto child = std::make_shared<ChildProcess>(std::move(*spawned));
    std::string errText;
    exitCode = streamUntilExit(s, child, launch, turn.prompt.size(), context, options_.timings, live_, errText);
    if (exitCode == 0 || !isClaudeCliMissing(errText)) {
      reportReplylessExit(s, exitCode, errText, context.hub);
      return exitCode;
    }
    if (attempt >= kMaxAttempts) {
      logf("[{}] claude cli still missing after {} attempts, giving up", s.id, kMaxAttempts);
      return exitCode;
    }
    logf("[{}] claude cli missing (likely npm auto-update in progress), retrying in {}", s.id,
         durationText(options_.timings.missingRetryPause));
    pauseBeforeRetry(s, options_.timings);
  }
  return exitCode;
}

bool ClaudeBackend::Steer(core::Session& s, const core::QueuedTurn& turn) {
  const core::TurnAttachments attachments =
      core::sortAttachments(turn.images, core::uploadsDirOf(s), core::ImageBytes::kRead);
  json::object record = userMessageRecord(buildUserContent(turn.prompt, attachments));
  std::shared_ptr<core::CliInputWriter> writer;
  bool wasSteered = false;
  {
    std::lock_guard lock(s.mu);
    if (!s.processing || s.stopRequested || s.deleted || !s.currentStdin) return false;
    writer = s.currentStdin;
    // Set before the write so that a result racing with it keeps standard input open.
    wasSteered = s.steered;
    s.steered = true;
  }
  if (auto st = writer->writeJSON(record); !st) {
    logf("[{}] steer write failed, queueing the message instead: {}", s.id, st.error().message());
    std::lock_guard lock(s.mu);
    s.steered = wasSteered;
    return false;
  }
  logf("[{}] steered a user message into the running turn ({} bytes)", s.id, turn.prompt.size());
  // A message that goes back to the queue reports its refused images when its turn runs.
  core::reportRefusedImages(s, attachments);
  {
    // Until the CLI's output shows it took the message up, a crash would lose it.
    std::lock_guard lock(s.mu);
    for (core::QueuedTurn& t : s.activeSends) {
      if (t.userMsgSeq == turn.userMsgSeq && &t != &s.activeSends.front()) t.unacknowledged = true;
    }
  }
  return true;
}

std::string ClaudeBackend::home() const { return options_.home ? options_.home() : homeDir(); }

std::string ClaudeBackend::projectsRoot() const {
  const std::string home = this->home();
  return home.empty() ? std::string() : joinPath(joinPath(home, ".claude"), "projects");
}

bool ClaudeBackend::ConversationExists(const core::Session& s) const {
  const std::string root = projectsRoot();
  if (root.empty()) return true;  // nothing to look in: let the CLI decide
  return !findClaudeSessionFileIn(root, s.id).transcriptPath.empty();
}

void ClaudeBackend::Stop(core::Session& s) {
  std::shared_ptr<ChildProcess> proc;
  std::shared_ptr<core::CliInputWriter> writer;
  std::deque<core::QueuedTurn> emptied;  // kept from the CLI: recorded once the stop is saved
  {
    std::lock_guard lock(s.mu);
    emptied.swap(s.queue);
    core::reserveStoppedSendsReason(s, !emptied.empty());
    proc = s.currentProcess;
    s.stopRequested = s.processing || proc != nullptr;
    ++s.stopVersion;
    if (proc) writer = s.currentStdin;
  }
  bool interrupted = false;
  if (writer) {
    json::object interrupt{
        {"request", json::object{{"cancel_queued", true}, {"subtype", "interrupt"}}},
        {"request_id", newUUID()},
        {"type", "control_request"}};
    if (auto st = writer->writeJSON(interrupt); !st) {
      logf("[{}] interrupt write failed, killing: {}", s.id, st.error().message());
    } else {
      interrupted = true;
    }
  }
  core::persistStop(s);
  core::recordStoppedSends(s, {emptied.begin(), emptied.end()});
  if (!proc) return;
  // Between two attempts no CLI of the turn runs, and the killed one is already reaped.
  const std::shared_ptr<core::CliTransport> transport = live_.find(&s);
  if (!interrupted || !transport) {
    if (transport) {
      transport->Kill();
    } else {
      proc->KillGroup(SIGKILL);
    }
    return;
  }
  // An ended output counts even before the turn loop has cleared the CLI (the turn's
  // completion may be waiting for the dispatch lock).
  if (transport->waitDone(options_.timings.interruptGrace)) return;
  logf("[{}] CLI ignored interrupt for {}, killing", s.id, durationText(options_.timings.interruptGrace));
  transport->Kill();
}

void LiveTransports::put(const core::Session* session, std::shared_ptr<core::CliTransport> transport) {
  std::lock_guard lock(mu_);
  live_[session] = std::move(transport);
}

void LiveTransports::drop(const core::Session* session, const core::CliTransport* transport) {
  std::lock_guard lock(mu_);
  auto it = live_.find(session);
  if (it != live_.end() && it->second.get() == transport) live_.erase(it);
}

std::shared_ptr<core::CliTransport> LiveTransports::find(const core::Session* session) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(session);
  return it == live_.end() ? nullptr : it->second;
}

void LiveTransports::killAll() const {
  std::vector<std::shared_ptr<core::CliTransport>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, transport] : live_) all.push_back(transport);
  }
  for (const auto& t : all) t->Kill();
}

}  // namespace vantle::claude
