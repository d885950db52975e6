#include "agent/codex/codex_rpc.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"

extern char** environ;

namespace vantle::codex {

namespace json = boost::json;

namespace {

// childEnvironment: ours, with VANTLE_BIN naming the agent's executable.
std::vector<std::string> childEnvironment(const std::string& selfExe) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("VANTLE_BIN=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("VANTLE_BIN=" + selfExe);
  return env;
}

}  // namespace

CodexRPC::CodexRPC(CodexRPCOptions options) : options_(std::move(options)) {}

CodexRPC::~CodexRPC() {
  // The tasks hold the connection alive while they run, so whichever ends last gets here.
  for (auto* t : {&reader_, &stderrDrain_, &reaper_}) {
    if (t->joinable()) t->detach();
  }
}

Result<std::shared_ptr<CodexRPC>> CodexRPC::Start(CodexRPCOptions options) {
  // A write to a child that has closed its input must fail with EPIPE, not end us.
  ignoreSigpipe();
  SpawnOptions spawn = core::newCommand(options.dir, options.bin, {"app-server"});
  std::string self = options.selfExe.empty() ? executablePath() : options.selfExe;
  spawn.env = childEnvironment(self);
  if (options.command) options.command(spawn);
  auto child = ChildProcess::Spawn(spawn);
  if (!child) {
    if (child.error().is(kNotFound)) {
      return fail(fmt::format("codex CLI not found at {} — install it or set VANTLE_CODEX_BIN",
                              jsonQuote(options.bin, JsonEscape::kRaw)),
                  std::string(kNotFound));
    }
    return fail(child.error());
  }
  std::shared_ptr<CodexRPC> rpc(new CodexRPC(std::move(options)));
  rpc->child_ = std::make_shared<ChildProcess>(std::move(*child));
  rpc->reader_ = std::thread([rpc] { rpc->readLoop(); });
  rpc->stderrDrain_ = std::thread([rpc] { core::drainCLIStderr("codex", rpc->child_->stderrFd()); });
  rpc->reaper_ = std::thread([rpc] {
    rpc->waitDone(std::chrono::milliseconds(0));
    // KillGroup is a no-op once the child is reaped, and only this task reaps it.
    rpc->child_->KillGroup(SIGKILL);
    (void)rpc->child_->Wait();
  });
  return rpc;
}

pid_t CodexRPC::pid() const { return child_->pid(); }

void CodexRPC::readLoop() {
  CodexLineSplitter lines;
  std::string buf(64 << 10, '\0');
  auto handle = [this](std::string_view line) { handleLine(line); };
  while (true) {
    auto n = child_->readStdout(buf.data(), buf.size());
    if (!n) {
      logf("[codex] read loop ended: {}", n.error().message());
      break;
    }
    if (*n == 0) {
      lines.finish(handle);
      break;
    }
    lines.feed(std::string_view(buf.data(), *n), handle);
  }
  failAll(kNotRunning);
  markDone();
}

void CodexRPC::handleLine(std::string_view line) {
  auto msg = parseCodexMsg(line);
  if (!msg) {
    logf("[codex] non-json line: {}", printable(line.substr(0, 200)));
    return;
  }
  try {
    switch (codexMsgKind(*msg)) {
      case CodexMsgKind::kRequest:
        if (options_.onRequest) options_.onRequest(msg->id, msg->method, msg->params);
        break;
      case CodexMsgKind::kNotification:
        if (options_.onNotify) options_.onNotify(msg->method, msg->params);
        break;
      case CodexMsgKind::kReply:
        deliver(*msg);
        break;
      case CodexMsgKind::kNone:
        break;
    }
  } catch (const std::exception& e) {
    logf("[codex] handler of {} failed: {}", msg->method, e.what());
  }
}

void CodexRPC::deliver(const codexMsg& msg) {
  auto id = replyID(msg);
  if (!id) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*id);
  if (it == pending_.end()) return;
  it->second->reply = msg;
  it->second->cv.notify_all();
  pending_.erase(it);
}

void CodexRPC::failAll(std::string_view why) {
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  waiting.swap(pending_);
  for (auto& [id, p] : waiting) {
    p->reply = codexMsg{.error = codexRPCError{.code = -1, .message = std::string(why)}};
    p->cv.notify_all();
  }
}

void CodexRPC::markDone() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
    watchers.swap(doneWatchers_);
    doneCv_.notify_all();
  }
  for (auto& fn : watchers) fn();
}

bool CodexRPC::Alive() const {
  std::lock_guard lock(doneMu_);
  return !done_;
}

void CodexRPC::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(doneMu_);
    if (!done_) {
      doneWatchers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool CodexRPC::waitDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(doneMu_);
  if (limit <= std::chrono::milliseconds(0)) {
    doneCv_.wait(lock, [this] { return done_; });
    return true;
  }
  return doneCv_.wait_for(lock, limit, [this] { return done_; });
}

Status CodexRPC::writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (closed_ || !stdinOpen_) return fail(std::string(kNotRunning));
  return child_->writeStdin(line);
}

Result<json::value> CodexRPC::Call(std::string_view method, std::optional<json::value> params,
                                   std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(kNotRunning));
    id = ++nextID_;
    pending_[id] = waiter;
  }
  json::object request{{"id", id}, {"method", method}, {"params", params ? *params : json::object{}}};
  if (auto st = writeLine(jsonEncode(request, JsonEscape::kRaw)); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return fail(st.error());
  }
  std::optional<codexMsg> reply;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return waiter->reply.has_value(); };
    if (timeout <= std::chrono::milliseconds(0)) {
      waiter->cv.wait(lock, ready);
    } else if (!waiter->cv.wait_for(lock, timeout, ready)) {
      pending_.erase(id);
      return fail(fmt::format("codex {} timed out after {}", method, goDuration(timeout)),
                  std::string(kTimeout));
    }
    reply = std::move(waiter->reply);
  }
  if (reply->error) return fail(reply->error->text(), std::string(kRPCErrorCode));
  if (reply->result.empty()) return json::value(nullptr);
  auto result = jsonParse(reply->result);
  if (!result) return fail(result.error().wrap(fmt::format("codex {} result", method)));
  return std::move(*result);
}

Status CodexRPC::Notify(std::string_view method, const json::value& params) {
  return writeLine(jsonEncode(json::object{{"method", method}, {"params", params}}, JsonEscape::kRaw));
}

Status CodexRPC::Respond(std::string_view rawId, const json::value& result) {
  json::object o{{"id", nullptr}, {"result", result}};
  return writeLine(jsonEncodeWithRaw(o, "id", rawId, JsonEscape::kRaw));
}

Status CodexRPC::RespondError(std::string_view rawId, int64_t code, std::string_view message) {
  json::object o{{"error", json::object{{"code", code}, {"message", message}}}, {"id", nullptr}};
  return writeLine(jsonEncodeWithRaw(o, "id", rawId, JsonEscape::kRaw));
}

void CodexRPC::Close() {
  {
    std::lock_guard lock(mu_);
    if (stdinOpen_) {
      stdinOpen_ = false;
      child_->closeStdin();
    }
  }
  if (!waitDone(options_.closeGrace)) child_->KillGroup(SIGKILL);
  failAll(kNotRunning);
}

}  // namespace vantle::codex
