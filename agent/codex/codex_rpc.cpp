#include "agent/codex/codex_rpc.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>

#include "agent/codex/codex_environment.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"

extern char** environ;

namespace vantle::codex {

namespace json = boost::json;

CodexRPC::CodexRPC(CodexRPCOptions options) : options_(std::move(options)) {}

CodexRPC::~CodexRPC() {
  // The owners' callbacks may point into things that go with us.
  if (transport_) transport_->Close();
}

Result<std::shared_ptr<CodexRPC>> CodexRPC::Start(CodexRPCOptions options) {
  SpawnOptions spawn = core::newCommand(options.dir, options.bin, {"app-server"});
  std::string self = options.selfExe.empty() ? executablePath() : options.selfExe;
  std::vector<std::string> ours;
  for (char** e = environ; e && *e; ++e) ours.emplace_back(*e);
  std::vector<std::string> env = codexEnvironment(std::move(ours), self, options.tempDir);
  if (!options.tempDir.empty() && std::find(env.begin(), env.end(), "TMPDIR=" + options.tempDir) != env.end()) {
    if (auto made = mkdirAll(options.tempDir, 0700); !made) logf("[codex] {}", made.error().message());
  }
  spawn.env = std::move(env);
  if (options.command) options.command(spawn);
  auto child = core::startCliChild(spawn, options.bin, {.name = "codex CLI", .variable = "VANTLE_CODEX_BIN"});
  if (!child) return fail(child.error());
  std::shared_ptr<CodexRPC> rpc(new CodexRPC(std::move(options)));
  rpc->transport_ = core::CliTransport::ForClient(
      std::move(*child), rpc, {.label = "codex", .closeGrace = rpc->options_.closeGrace}, &CodexRPC::handleLine,
      [](CodexRPC& r) { r.failAll(kNotRunning); });
  rpc->transport_->Begin();
  return rpc;
}

pid_t CodexRPC::pid() const { return transport_->pid(); }

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void CodexRPC::handleLine(std::string_view raw) {
  std::string_view line = trimmed(raw);
  if (line.empty()) return;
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
  std::shared_ptr<Pending> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    waiter = it->second;
    pending_.erase(it);
  }
  // Without the lock: the hook may take its owner's.
  if (waiter->onResult && !msg.error && !msg.result.empty()) {
    if (auto result = jsonParse(msg.result)) waiter->onResult(*result);
  }
  std::lock_guard lock(mu_);
  waiter->reply = msg;
  waiter->cv.notify_all();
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

bool CodexRPC::Alive() const { return transport_->Alive(); }

void CodexRPC::onDone(std::function<void()> fn) { transport_->onDone(std::move(fn)); }

bool CodexRPC::waitDone(std::chrono::milliseconds limit) const { return transport_->waitDone(limit); }

Status CodexRPC::writeLine(std::string line, std::chrono::milliseconds timeout) {
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(kNotRunning));
  }
  auto st = transport_->Write(line, timeout);
  if (!st && st.error().is(kClosed)) return fail(std::string(kNotRunning));
  return st;
}

Result<json::value> CodexRPC::Call(std::string_view method, std::optional<json::value> params,
                                   std::chrono::milliseconds timeout,
                                   std::function<void(const json::value&)> onResult) {
  auto waiter = std::make_shared<Pending>();
  waiter->onResult = std::move(onResult);
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(kNotRunning));
    id = ++nextID_;
    pending_[id] = waiter;
  }
  json::object request{{"id", id}, {"method", method}, {"params", params ? *params : json::object{}}};
  // The time-out covers the write too: a server that stops reading is no reason to wait
  // longer than for one that stops answering.
  const auto started = std::chrono::steady_clock::now();
  auto timedOut = [&] {
    return fail(fmt::format("codex {} timed out after {}", method, goDuration(timeout)), std::string(kTimeout));
  };
  if (auto st = writeLine(jsonEncode(request, JsonEscape::kRaw), timeout); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    if (st.error().is(kTimeout) && timeout > std::chrono::milliseconds(0)) return timedOut();
    return fail(st.error());
  }
  std::optional<codexMsg> reply;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return waiter->reply.has_value(); };
    if (timeout <= std::chrono::milliseconds(0)) {
      waiter->cv.wait(lock, ready);
    } else if (!waiter->cv.wait_until(lock, started + timeout, ready)) {
      pending_.erase(id);
      return timedOut();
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
  transport_->Close();
  failAll(kNotRunning);
}

}  // namespace vantle::codex
