// cursor_rpc.h: the Agent Client Protocol connection to one Cursor agent process.
//
// Start runs `<bin> acp` in a folder, over a core::CliTransport. JSON-RPC 2.0 requests,
// notifications and answers go to its standard input, one JSON object a line, each write
// bounded by the call's time-out (or the transport's write deadline); its standard output
// is read line by line on the transport's reader, which matches replies to the waiting
// calls and hands the agent's notifications and requests to two callbacks, one at a time
// in line order. A call may bound its whole wait and, apart from that, the time without
// any traffic from the agent: every non-empty line read and every successful Respond counts
// as traffic, and restarts the idle clock of every call waiting at that moment. When the
// output ends every waiting call fails with kNotRunning and the process is killed and
// reaped. A callback must never Call on its own connection (only the reader could read
// the reply); it may Notify, Respond or hand work to another task. After Close (or the last
// owner letting go) no callback runs. The pending calls, the ids, the deadlines and the
// idle clock are core::JsonRpcClient's.
//
//   auto rpc = CursorRPC::Start({.bin = options.bin, .dir = folder, .onNotify = f});
//   if (!rpc) return fail(rpc.error());
//   auto reply = (*rpc)->Call("session/new", params, 60s, 0s);
//   (*rpc)->Close();
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/core/turn/json_rpc_client.h"
#include "agent/platform/error.h"
#include "agent/platform/process.h"

namespace vantle::cursor {

// kNotRunning: the error (text and code) of a connection whose process ended or was closed.
inline constexpr std::string_view kNotRunning = "cursor ACP process is not running";
// kIdle: the code of a call that saw no traffic for its idle limit.
inline constexpr std::string_view kIdle = "cursor ACP request became idle";
// kRPCError: the code of an error answer of the agent ("cursor ACP error <code>: <message>").
inline constexpr std::string_view kRPCError = "cursor ACP error";

using NotifyCallback =
    std::function<void(const std::string& method, const boost::json::value& params)>;
using RequestCallback = std::function<void(const boost::json::value& id, const std::string& method,
                                           const boost::json::value& params)>;

class CursorRPC;

struct CursorRPCOptions {
  std::string bin{};
  std::string dir{};
  NotifyCallback onNotify{};    // empty: notifications are dropped
  RequestCallback onRequest{};  // empty: requests are dropped unanswered
  // configure: called once with the new connection before its reader starts.
  std::function<void(CursorRPC&)> configure{};
  // command: a last look at the child before it starts (tests set its environment).
  std::function<void(SpawnOptions&)> command{};
  std::chrono::milliseconds closeGrace{2'000};  // Close: end of input, then kill
};

class CursorRPC {
 public:
  // Start: the live connection. A missing executable gives "Cursor Agent not found at
  // "<bin>" — install it or set VANTLE_CURSOR_BIN" (code kNotFound).
  static Result<std::shared_ptr<CursorRPC>> Start(CursorRPCOptions options);

  CursorRPC(const CursorRPC&) = delete;
  CursorRPC& operator=(const CursorRPC&) = delete;

  // Call: one request (ids 1, 2, 3, ... per connection); the reply's "result" (null when
  // absent). `timeout` bounds the whole wait, `idle` the time without traffic; zero turns
  // either off; `stop` ends it too. Errors: an error answer (code kRPCError), no reply in
  // time "cursor <method> timed out after <d>" (kTimeout), no traffic "cursor ACP request
  // became idle: <method> produced no ACP traffic for <d>" (kIdle, unless idlePaused says
  // to keep waiting), a stop "cursor <method> was stopped" (kCanceled), a connection that
  // is finished kNotRunning; one that finishes while the call waits "cursor ACP error -1:
  // cursor ACP process is not running" (code kNotRunning).
  Result<boost::json::value> Call(std::string_view method, std::optional<boost::json::value> params,
                                  std::chrono::milliseconds timeout, std::chrono::milliseconds idle,
                                  std::stop_token stop = {});

  Status Notify(std::string_view method, const boost::json::value& params);
  // Respond: answers a request of the agent; a successful write counts as traffic.
  Status Respond(const boost::json::value& id, const boost::json::value& result);
  // RespondError: answers it with an error object; no traffic.
  Status RespondError(const boost::json::value& id, int64_t code, std::string_view message);

  // setIdlePaused: asked (without the connection's lock) when an idle limit runs out;
  // true keeps the call waiting another full limit.
  void setIdlePaused(std::function<bool()> paused);

  // Close: ends the input, waits up to closeGrace for the output to end, else kills; then
  // fails every waiting call and waits until no callback runs. Idempotent, from any task;
  // never held up by a write in flight.
  void Close();

  bool Alive() const;
  // waitDone: waits until the output ended or `limit` passed (zero: no limit).
  bool waitDone(std::chrono::milliseconds limit) const;
  pid_t pid() const;

 private:
  explicit CursorRPC(std::shared_ptr<core::JsonRpcClient> rpc) : rpc_(std::move(rpc)) {}

  std::shared_ptr<core::JsonRpcClient> rpc_;
};

}  // namespace vantle::cursor
