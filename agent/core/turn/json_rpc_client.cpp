/*
 * Sends requests, notifications and answers as single lines through a `CliTransport` and pairs
 * replies with the threads blocked in `Call`. `Call` registers a `Pending` under a fresh id,
 * writes its line and sleeps in `awaitReply`; the transport hands lines to `handleLine`, whose
 * `deliver` fills that entry and wakes the waiters. `mu_` guards the pending map, the closed flag
 * and the traffic counter, and is released before writes and callbacks. `failAll` marks the
 * connection finished and answers whatever still waits.
 */
#include "agent/core/turn/json_rpc_client.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/log_text.h"
#include "agent/platform/time_util.h"

namespace vantle::core {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The client must be in a `shared_ptr` before the transport is built, because `ForClient` takes it
// as the receiver of both callbacks. Label and grace are read from `rpc->options_`, since
// `options` has been moved from.
std::shared_ptr<JsonRpcClient> JsonRpcClient::Create(std::shared_ptr<ChildProcess> child, JsonRpcOptions options) {
  std::shared_ptr<JsonRpcClient> rpc(new JsonRpcClient(std::move(options)));
  rpc->transport_ = CliTransport::ForClient(std::move(child), rpc,
                                            {.label = rpc->options_.label, .closeGrace = rpc->options_.closeGrace},
                                            &JsonRpcClient::handleLine, &JsonRpcClient::failAll);
  return rpc;
}

JsonRpcClient::~JsonRpcClient() {
  // The owners' callbacks may point into things that go with us.
  if (transport_) transport_->Close();
}

Status JsonRpcClient::Begin() { return transport_->Begin(); }

Error JsonRpcClient::failure(int64_t code, std::string_view message) const {
  return Error(fmt::format("{} {}: {}", options_.dialect.errorPrefix, code, message),
               std::string(options_.dialect.errorPrefix));
}

// One counter serves the whole connection, so traffic for one call extends the idle limit of the
// other waiting calls too.
void JsonRpcClient::markActivity() {
  {
    std::lock_guard lock(mu_);
    ++activity_;
  }
  cv_.notify_all();
}

void JsonRpcClient::handleLine(std::string_view raw) {
  std::string_view line = trimmed(raw);
  if (line.empty()) return;
  // Counted before parsing, so a line that is not JSON still counts as traffic.
  markActivity();
  auto msg = parseRpcLine(line);
  if (!msg) {
    logf("[{}] non-json line: {}", options_.label, printable(line.substr(0, 200)));
    return;
  }
  try {
    switch (rpcLineKind(*msg)) {
      case RpcLineKind::kRequest:
        if (options_.onRequest) options_.onRequest(*msg);
        break;
      case RpcLineKind::kNotification:
        if (options_.onNotify) options_.onNotify(*msg);
        break;
      case RpcLineKind::kReply:
        deliver(*msg);
        break;
      case RpcLineKind::kNone:
        break;
    }
  } catch (const std::exception& e) {
    logf("[{}] handler of {} failed: {}", options_.label, msg->method, e.what());
  }
}

void JsonRpcClient::deliver(const RpcLine& reply) {
  auto id = replyID(reply);
  if (!id) return;
  std::shared_ptr<Pending> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    // A reply whose call already gave up finds no entry and is dropped; so is a second reply with
    // the same id, since the first one removes the entry.
    if (it == pending_.end()) return;
    waiter = it->second;
    pending_.erase(it);
  }
  // Without the lock: the hook may take its owner's.
  if (waiter->onResult && !reply.error && !reply.result.empty()) {
    if (auto result = jsonParse(reply.result)) waiter->onResult(*result);
  }
  {
    std::lock_guard lock(mu_);
    // Filled in only after the hook has returned, so `Call` cannot hand out a result that its hook
    // has not seen.
    waiter->error = reply.error;
    waiter->result = reply.result;
    waiter->answered = true;
  }
  cv_.notify_all();
}

// `closed_` and the map change under the same lock `Call` registers under, so a call is either
// failed here or refused there. The code -1 with the `notRunning` text is what `Call` later
// recognises as the end of the connection. A second run returns at once.
void JsonRpcClient::failAll() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, p] : pending_) {
      p->error = RpcLineError{.code = -1, .message = std::string(options_.dialect.notRunning)};
      p->answered = true;
    }
    pending_.clear();
  }
  cv_.notify_all();
}

void JsonRpcClient::setIdlePaused(std::function<bool()> paused) {
  std::lock_guard lock(mu_);
  idlePaused_ = std::move(paused);
}

Status JsonRpcClient::writeLine(const json::value& message, std::chrono::milliseconds timeout,
                                std::string_view rawId) {
  // A raw id is written as the child's own bytes, so a string or a large number comes back without
  // being decoded.
  std::string line = rawId.empty() ? jsonEncode(message, JsonEscape::kRaw)
                                   : jsonEncodeWithRaw(message.as_object(), "id", rawId, JsonEscape::kRaw);
  line.push_back('\n');
  const std::string notRunning(options_.dialect.notRunning);
  {
    // The lock ends before the write, so the reader can deliver replies while a slow write blocks.
    std::lock_guard lock(mu_);
    if (closed_) return fail(notRunning, notRunning);
  }
  auto st = transport_->Write(line, timeout);
  if (!st && st.error().is(kClosed)) return fail(notRunning, notRunning);
  return st;
}

namespace {

constexpr auto kNever = Clock::time_point::max();
constexpr auto kNoLimit = std::chrono::milliseconds(0);

std::unexpected<Error> timedOut(const RpcDialect& d, std::string_view method, std::chrono::milliseconds timeout) {
  return fail(fmt::format("{} {} timed out after {}", d.name, method, durationText(timeout)), std::string(kTimeout));
}

std::unexpected<Error> stopped(const RpcDialect& d, std::string_view method) {
  return fail(fmt::format("{} {} was stopped", d.name, method), std::string(kCanceled));
}

}  // namespace

Result<json::value> JsonRpcClient::Call(std::string_view method, std::optional<json::value> params,
                                        CallLimits limits) {
  const RpcDialect& d = options_.dialect;
  auto waiter = std::make_shared<Pending>();
  waiter->onResult = std::move(limits.onResult);
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(d.notRunning), std::string(d.notRunning));
    id = ++nextID_;
    // Registered before the write, because the reply may arrive before `writeLine` returns.
    pending_[id] = waiter;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  json::object request{{"id", id}};
  if (d.jsonrpc2) request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params && !params->is_null() ? std::move(*params) : json::object{};

  // The deadline covers the write too: a child that stops reading is no reason to wait
  // longer than for one that stops answering.
  const Clock::time_point deadline = limits.timeout > kNoLimit ? Clock::now() + limits.timeout : kNever;
  if (limits.stop.stop_requested()) {
    forget();
    return stopped(d, method);
  }
  // With a 5 s timeout and a write that takes 2 s, 3 s remain for the reply.
  if (auto st = writeLine(request, limits.timeout); !st) {
    forget();
    if (st.error().is(kTimeout) && limits.timeout > kNoLimit) return timedOut(d, method, limits.timeout);
    return fail(st.error());
  }
  std::optional<RpcLineError> error;
  std::string raw;
  // No `forget` is needed from here on: `awaitReply` erases the entry when it gives up, and
  // `deliver` or `failAll` has removed it when the call was answered.
  if (auto st = awaitReply(*waiter, id, method, limits, deadline, error, raw); !st) return fail(st.error());
  if (error) {
    Error e = failure(error->code, error->message);
    // The end of the connection keeps the code every caller tests for it.
    if (error->code == -1 && error->message == d.notRunning) e = Error(e.message(), std::string(d.notRunning));
    return fail(std::move(e));
  }
  if (raw.empty()) return json::value(nullptr);
  auto result = jsonParse(raw);
  if (!result) return fail(result.error().wrap(fmt::format("{} {} result", d.name, method)));
  return std::move(*result);
}

Status JsonRpcClient::awaitReply(Pending& waiter, int64_t id, std::string_view method, const CallLimits& limits,
                                 Clock::time_point deadline, std::optional<RpcLineError>& error,
                                 std::string& raw) {
  const RpcDialect& d = options_.dialect;
  // A stop wakes the wait; the callback takes the lock so that the wake cannot fall
  // between the wait's look at the token and its sleep.
  std::stop_callback onStop(limits.stop, [this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  // Taken after `onStop` is built and so released before it is destroyed. The callback locks
  // `mu_`, runs inside the constructor when the stop was already requested, and is waited for by
  // its destructor if running elsewhere, so the reverse order could deadlock.
  std::unique_lock lock(mu_);
  Clock::time_point idleDeadline = limits.idle > kNoLimit ? Clock::now() + limits.idle : kNever;
  uint64_t seen = activity_;
  while (!waiter.answered) {
    if (limits.stop.stop_requested()) {
      pending_.erase(id);
      return stopped(d, method);
    }
    const Clock::time_point until = std::min(deadline, idleDeadline);
    if (until == kNever) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
    if (waiter.answered) break;
    const auto now = Clock::now();
    // New traffic restarts the idle limit from now: with a 10 s limit, a line that wakes the call
    // at 7 s moves the end to 17 s.
    if (limits.idle > kNoLimit && activity_ != seen) {
      seen = activity_;
      idleDeadline = now + limits.idle;
    }
    // Tested before the idle limit, so a call for which both have run out reports the timeout.
    if (now >= deadline) {
      pending_.erase(id);
      return timedOut(d, method, limits.timeout);
    }
    if (now < idleDeadline) continue;
    if (std::function<bool()> paused = idlePaused_) {
      lock.unlock();
      bool keepWaiting = paused();
      lock.lock();
      if (keepWaiting) {
        idleDeadline = Clock::now() + limits.idle;
        continue;
      }
      // The reply may have come while the lock was free for `paused`; it wins over the idle error.
      if (waiter.answered) break;
    }
    pending_.erase(id);
    return fail(fmt::format("{}: {} produced no {} traffic for {}", d.idle, method, d.traffic, durationText(limits.idle)),
                std::string(d.idle));
  }
  error = std::move(waiter.error);
  raw = std::move(waiter.result);
  return {};
}

Status JsonRpcClient::Notify(std::string_view method, const json::value& params) {
  json::object o;
  if (options_.dialect.jsonrpc2) o["jsonrpc"] = "2.0";
  o["method"] = method;
  o["params"] = params.is_null() ? json::value(json::object{}) : params;
  return writeLine(o);
}

Status JsonRpcClient::Respond(std::string_view rawId, const json::value& result) {
  json::object o{{"id", nullptr}};
  if (options_.dialect.jsonrpc2) o["jsonrpc"] = "2.0";
  o["result"] = result;
  auto st = writeLine(o, {}, rawId);
  if (st) markActivity();
  return st;
}

Status JsonRpcClient::RespondError(std::string_view rawId, int64_t code, std::string_view message) {
  json::object o{{"error", json::object{{"code", code}, {"message", message}}}, {"id", nullptr}};
  if (options_.dialect.jsonrpc2) o["jsonrpc"] = "2.0";
  return writeLine(o, {}, rawId);
}

void JsonRpcClient::Close() {
  // Closing the transport first lets replies that arrive during the grace still reach their calls.
  // `failAll` then answers the rest, and does nothing when the transport's end callback has
  // already run it.
  transport_->Close();
  failAll();
}

}  // namespace vantle::core
