#include "agent/cursor/cursor_rpc.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::cursor {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// replyID: a reply's id as our integer; nullopt for any other value.
std::optional<int64_t> replyID(const json::value& id) {
  if (id.is_int64()) return id.as_int64();
  if (id.is_uint64() && id.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(id.as_uint64());
  }
  return std::nullopt;
}

Error rpcError(const json::object& error) {
  int64_t code = 0;
  if (const json::value* c = error.if_contains("code"); c && c->is_number()) {
    code = c->is_double() ? static_cast<int64_t>(c->as_double()) : c->to_number<int64_t>();
  }
  std::string message;
  if (const json::value* m = error.if_contains("message"); m && m->is_string()) {
    message = std::string(m->as_string());
  }
  return Error(fmt::format("cursor ACP error {}: {}", code, message), std::string(kRPCError));
}

}  // namespace

CursorRPC::CursorRPC(CursorRPCOptions options) : options_(std::move(options)) {}

CursorRPC::~CursorRPC() {
  // The owners' callbacks may point into things that go with us.
  if (transport_) transport_->Close();
}

Result<std::shared_ptr<CursorRPC>> CursorRPC::Start(CursorRPCOptions options) {
  SpawnOptions spawn = core::newCommand(options.dir, options.bin, {"acp"});
  if (options.command) options.command(spawn);
  auto child = core::startCliChild(spawn, options.bin, {.name = "Cursor Agent", .variable = "VANTLE_CURSOR_BIN"});
  if (!child) return fail(child.error());
  std::shared_ptr<CursorRPC> rpc(new CursorRPC(std::move(options)));
  rpc->transport_ = core::CliTransport::ForClient(std::move(*child), rpc,
                                                  {.label = "cursor", .closeGrace = rpc->options_.closeGrace},
                                                  &CursorRPC::handleLine, &CursorRPC::failAll);
  if (rpc->options_.configure) rpc->options_.configure(*rpc);
  rpc->transport_->Begin();
  return rpc;
}

pid_t CursorRPC::pid() const { return transport_->pid(); }

void CursorRPC::markActivity() {
  {
    std::lock_guard lock(mu_);
    ++activity_;
  }
  cv_.notify_all();
}

void CursorRPC::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  markActivity();
  auto parsed = jsonParse(line);
  if (!parsed || !parsed->is_object()) {
    logf("[cursor] non-json line: {}", printable(line.substr(0, 200)));
    return;
  }
  const json::object& msg = parsed->as_object();
  const json::value* id = msg.if_contains("id");
  if (id && id->is_null()) id = nullptr;
  std::string method;
  if (const json::value* m = msg.if_contains("method"); m && m->is_string()) {
    method = std::string(m->as_string());
  }
  static const json::value kNoParams = json::object{};
  const json::value* params = msg.if_contains("params");
  if (!params) params = &kNoParams;
  try {
    if (id && !method.empty()) {
      if (options_.onRequest) options_.onRequest(*id, method, *params);
    } else if (!method.empty()) {
      if (options_.onNotify) options_.onNotify(method, *params);
    } else if (id) {
      deliver(msg);
    }
  } catch (const std::exception& e) {
    logf("[cursor] handler of {} failed: {}", method, e.what());
  }
}

void CursorRPC::deliver(const json::object& reply) {
  auto id = replyID(reply.at("id"));
  if (!id) return;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    Pending& p = *it->second;
    const json::value* error = reply.if_contains("error");
    if (error && error->is_object()) {
      p.error = rpcError(error->as_object());
    } else if (const json::value* r = reply.if_contains("result")) {
      p.result = *r;
    }
    p.answered = true;
    pending_.erase(it);
  }
  cv_.notify_all();
}

void CursorRPC::failAll() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, p] : pending_) {
      // A waiting call gets the agent's error form, code -1; the code stays kNotRunning.
      p->error = Error(fmt::format("{} -1: {}", kRPCError, kNotRunning), std::string(kNotRunning));
      p->answered = true;
    }
    pending_.clear();
  }
  cv_.notify_all();
}

bool CursorRPC::Alive() const { return transport_->Alive(); }

bool CursorRPC::waitDone(std::chrono::milliseconds limit) const { return transport_->waitDone(limit); }

void CursorRPC::setIdlePaused(std::function<bool()> paused) {
  std::lock_guard lock(mu_);
  idlePaused_ = std::move(paused);
}

Status CursorRPC::writeLine(const json::value& message, std::chrono::milliseconds timeout) {
  std::string line = jsonEncode(message, JsonEscape::kRaw);
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(kNotRunning), std::string(kNotRunning));
  }
  auto st = transport_->Write(line, timeout);
  if (!st && st.error().is(kClosed)) return fail(std::string(kNotRunning), std::string(kNotRunning));
  return st;
}

Result<json::value> CursorRPC::Call(std::string_view method, std::optional<json::value> params,
                                    std::chrono::milliseconds timeout,
                                    std::chrono::milliseconds idle) {
  auto waiter = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(kNotRunning), std::string(kNotRunning));
    id = ++nextID_;
    pending_[id] = waiter;
  }
  // Keys in lexicographic order.
  json::object request{{"id", id},
                       {"jsonrpc", "2.0"},
                       {"method", method},
                       {"params", params && !params->is_null() ? *params : json::object{}}};
  constexpr auto kNever = Clock::time_point::max();
  const auto zero = std::chrono::milliseconds(0);
  // The time-out covers the write too: an agent that stops reading is no reason to wait
  // longer than for one that stops answering.
  const Clock::time_point deadline = timeout > zero ? Clock::now() + timeout : kNever;
  auto timedOut = [&] {
    return fail(fmt::format("cursor {} timed out after {}", method, goDuration(timeout)), std::string(kTimeout));
  };
  if (auto st = writeLine(request, timeout); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    if (st.error().is(kTimeout) && timeout > zero) return timedOut();
    return fail(st.error());
  }

  std::unique_lock lock(mu_);
  Clock::time_point idleDeadline = idle > zero ? Clock::now() + idle : kNever;
  uint64_t seen = activity_;
  while (!waiter->answered) {
    const Clock::time_point until = std::min(deadline, idleDeadline);
    if (until == kNever) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
    if (waiter->answered) break;
    const auto now = Clock::now();
    if (idle > zero && activity_ != seen) {
      seen = activity_;
      idleDeadline = now + idle;
    }
    if (now >= deadline) {
      pending_.erase(id);
      return timedOut();
    }
    if (now < idleDeadline) continue;
    if (std::function<bool()> paused = idlePaused_) {
      lock.unlock();
      bool keepWaiting = paused();
      lock.lock();
      if (keepWaiting) {
        idleDeadline = Clock::now() + idle;
        continue;
      }
      if (waiter->answered) break;
    }
    pending_.erase(id);
    return fail(fmt::format("{}: {} produced no ACP traffic for {}", kIdle, method, goDuration(idle)),
                std::string(kIdle));
  }
  if (waiter->error) return fail(*waiter->error);
  return waiter->result ? std::move(*waiter->result) : json::value(nullptr);
}

Status CursorRPC::Notify(std::string_view method, const json::value& params) {
  return writeLine(json::object{{"jsonrpc", "2.0"},
                                {"method", method},
                                {"params", params.is_null() ? json::value(json::object{}) : params}});
}

Status CursorRPC::Respond(const json::value& id, const json::value& result) {
  auto st = writeLine(json::object{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
  if (st) markActivity();
  return st;
}

Status CursorRPC::RespondError(const json::value& id, int64_t code, std::string_view message) {
  return writeLine(json::object{{"error", json::object{{"code", code}, {"message", message}}},
                                {"id", id},
                                {"jsonrpc", "2.0"}});
}

void CursorRPC::Close() {
  transport_->Close();
  failAll();
}

}  // namespace vantle::cursor
