// json_rpc_client.h: the JSON-RPC client of a long-lived CLI child (the Codex app server,
// the Cursor agent), over one core::CliTransport.
//
// Requests, notifications and answers go to the child's standard input, one JSON object a
// line with its keys in lexical order ("jsonrpc": "2.0" in each when the dialect asks for
// it); its output is read on the transport's reader, which matches replies to the waiting
// calls by their integer id and hands the child's notifications and requests to two
// callbacks, one at a time in line order. Every call ends: at its deadline, when its
// caller's stop token is asked to stop, when the child has sent nothing for its idle limit
// (unless idlePaused says to keep waiting), and when the output ends or Close runs, which
// fail every waiting call. Every non-empty line read and every successful Respond count as
// traffic for the idle limits. A callback must never Call on its own connection (only the
// reader could read the reply); it may Notify, Respond or hand work to another task. After
// Close (or the last owner letting go) no callback runs.
//
//   auto rpc = JsonRpcClient::Create(std::move(child), {.label = "cursor", .dialect = kDialect,
//                                                        .onNotify = f});
//   rpc->Begin();
//   auto reply = rpc->Call("session/new", params, {.timeout = 60s});
//   rpc->Close();
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/core/turn/cli_transport.h"
#include "agent/core/turn/rpc_line.h"
#include "agent/platform/error.h"

namespace vantle::core {

// RpcDialect: how one CLI's connection names its errors, and its lines' one difference.
struct RpcDialect {
  // name: "<name> <method> timed out after <d>", "<name> <method> was stopped".
  std::string_view name;
  // errorPrefix: an error answer is "<errorPrefix> <code>: <message>", with this code.
  std::string_view errorPrefix;
  // notRunning: the text and code of a call on a finished connection; a call that was
  // waiting when it finished gets "<errorPrefix> -1: <notRunning>" with this code.
  std::string_view notRunning;
  // idle: the code of a call that saw no traffic for its idle limit, and its text's start:
  // "<idle>: <method> produced no <traffic> traffic for <d>".
  std::string_view idle = "request became idle";
  std::string_view traffic = "RPC";
  bool jsonrpc2 = false;  // every line written carries "jsonrpc": "2.0"
};

// CallLimits: the ends of one call besides the connection's own.
struct CallLimits {
  std::chrono::milliseconds timeout{0};  // the whole call, its write included; 0: none
  std::chrono::milliseconds idle{0};     // no traffic for this long; 0: none
  std::stop_token stop{};                // the caller's stop (code kCanceled)
  // onResult: sees a successful result first, on the reader and before it reads the next
  // line, so what the caller learns from the reply is known to the callbacks of the lines
  // that follow it.
  std::function<void(const boost::json::value&)> onResult{};
};

struct JsonRpcOptions {
  std::string label{};  // the log area: "[<label>] non-json line: ..."
  RpcDialect dialect{};
  std::function<void(const RpcLine&)> onNotify{};   // empty: notifications are dropped
  std::function<void(const RpcLine&)> onRequest{};  // empty: requests are dropped unanswered
  std::chrono::milliseconds closeGrace{2'000};      // Close: end of input, then kill
};

class JsonRpcClient : public std::enable_shared_from_this<JsonRpcClient> {
 public:
  // Create: the client over a started child; nothing is read before Begin.
  static std::shared_ptr<JsonRpcClient> Create(std::shared_ptr<ChildProcess> child, JsonRpcOptions options);
  ~JsonRpcClient();
  JsonRpcClient(const JsonRpcClient&) = delete;
  JsonRpcClient& operator=(const JsonRpcClient&) = delete;

  // Begin: starts reading; once. Fails as CliTransport::Begin does.
  Status Begin();

  // Call: one request (ids 1, 2, 3, ... per connection; params null or absent are sent as
  // {}); the reply's "result" decoded, null when absent. Errors as the dialect names them,
  // a deadline with the code kTimeout, a stop with kCanceled.
  Result<boost::json::value> Call(std::string_view method, std::optional<boost::json::value> params,
                                  CallLimits limits);

  Status Notify(std::string_view method, const boost::json::value& params);
  // Respond: answers the child's request `rawId` (its id as it came, byte for byte); a
  // successful write counts as traffic.
  Status Respond(std::string_view rawId, const boost::json::value& result);
  // RespondError: answers it with an error object; no traffic.
  Status RespondError(std::string_view rawId, int64_t code, std::string_view message);

  // setIdlePaused: asked (without the client's lock) when an idle limit runs out; true
  // keeps the call waiting another full limit.
  void setIdlePaused(std::function<bool()> paused);

  // Close: ends the input, waits up to closeGrace for the output to end, else kills the
  // group; then fails every waiting call and waits until no callback runs. Idempotent.
  void Close();

  // transport: the child's connection (Alive, waitDone, onDone, pid).
  CliTransport& transport() const { return *transport_; }

 private:
  struct Pending {
    std::optional<RpcLineError> error;
    std::string result;  // raw
    bool answered = false;
    std::function<void(const boost::json::value&)> onResult;
  };

  JsonRpcClient(JsonRpcOptions options) : options_(std::move(options)) {}
  Status writeLine(const boost::json::value& message, std::chrono::milliseconds timeout = {},
                   std::string_view rawId = {});
  // awaitReply: waits for the call's reply within its limits, then takes its error or raw
  // result; fails when the deadline, the idle limit or the stop came first.
  Status awaitReply(Pending& waiter, int64_t id, std::string_view method, const CallLimits& limits,
                    std::chrono::steady_clock::time_point deadline, std::optional<RpcLineError>& error,
                    std::string& raw);
  void handleLine(std::string_view line);
  void deliver(const RpcLine& reply);
  void markActivity();
  void failAll();
  Error failure(int64_t code, std::string_view message) const;

  JsonRpcOptions options_;
  std::shared_ptr<CliTransport> transport_;  // set before its reader begins

  mutable std::mutex mu_;       // nextID, pending, closed, activity, idlePaused; never held across a write
  std::condition_variable cv_;  // a reply, traffic, a stop or the end: every waiting call looks
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  // activity_: counts traffic; a call compares it with what it saw last, so a burst of
  // lines is never lost to a call that was not looking at the moment.
  uint64_t activity_ = 0;
  std::function<bool()> idlePaused_{};
};

}  // namespace vantle::core
