// codex_rpc.h: the JSON-RPC connection to one `codex app-server` child process.
//
// Start runs `<bin> app-server` in a folder, in the environment of codex_environment.h,
// over a core::CliTransport. Requests and notifications go to its standard
// input as single JSON lines, each write bounded by the call's time-out (or the
// transport's write deadline); its standard output is read line by line on the transport's
// reader, which matches replies to the waiting calls and hands notifications and server
// requests to two callbacks, one at a time in line order. When the output ends every
// waiting call fails with "codex app-server is not running". A callback must never Call on
// its own connection (only the reader could read the reply); it may Notify, Respond or
// hand work to another task. After Close (or the last owner letting go) no callback runs.
// The pending calls, the ids and the deadlines are core::JsonRpcClient's.
//
//   auto rpc = CodexRPC::Start({.bin = options.codexBin, .dir = cfg.projectsDir, .onNotify = f});
//   if (!rpc) return fail(rpc.error());
//   auto reply = (*rpc)->Call("thread/start", params, 60s);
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

namespace vantle::codex {

// kNotRunning: the error of a connection whose process has ended or was closed.
inline constexpr std::string_view kNotRunning = "codex app-server is not running";
// kRPCErrorCode: the Error code of an error answer of the app server, and its text's
// start: "codex rpc error <code>: <message>".
inline constexpr std::string_view kRPCErrorCode = "codex rpc error";

// NotifyCallback, RequestCallback: a notification (method, raw params) and a server request
// (raw id, method, raw params) from the app server.
using NotifyCallback = std::function<void(const std::string& method, const std::string& params)>;
using RequestCallback =
    std::function<void(const std::string& id, const std::string& method, const std::string& params)>;

struct CodexRPCOptions {
  std::string bin{};
  std::string dir{};
  NotifyCallback onNotify{};
  RequestCallback onRequest{};
  std::string selfExe{};  // VANTLE_BIN; "" = this process's executable
  // tempDir: the app server's TMPDIR when the system's holds its home (codex_environment.h);
  // made on first use. "" leaves TMPDIR alone.
  std::string tempDir{};
  // command: a last look at the child before it starts (tests set its environment).
  std::function<void(SpawnOptions&)> command{};
  std::chrono::milliseconds closeGrace{2'000};  // Close: end of input, then kill
};

class CodexRPC {
 public:
  // Start: the live connection. A missing executable gives "codex CLI not found at "<bin>"
  // — install it or set VANTLE_CODEX_BIN" (code kNotFound).
  static Result<std::shared_ptr<CodexRPC>> Start(CodexRPCOptions options);

  CodexRPC(const CodexRPC&) = delete;
  CodexRPC& operator=(const CodexRPC&) = delete;

  // Call: one request with ids 1, 2, 3, ... per connection; waits at most `timeout`
  // (zero: until the connection ends or `stop` is asked). Gives the raw "result" decoded
  // (null when absent). An error answer gives its text with the code kRPCErrorCode; no
  // reply in time "codex <method> timed out after <d>" (code kTimeout); a stop "codex
  // <method> was stopped" (kCanceled); a connection that ends meanwhile code -1 with
  // kNotRunning. `onResult`, when set, sees a successful result first, on the reader and
  // before it reads the next line: what the caller learns from the reply is known to the
  // callbacks of the notifications that follow it.
  Result<boost::json::value> Call(std::string_view method, std::optional<boost::json::value> params,
                                  std::chrono::milliseconds timeout,
                                  std::function<void(const boost::json::value&)> onResult = {},
                                  std::stop_token stop = {});

  // Notify: writes {"method", "params"}.
  Status Notify(std::string_view method, const boost::json::value& params);
  // Respond: writes {"id": the raw id unchanged, "result"}.
  Status Respond(std::string_view rawId, const boost::json::value& result);
  // RespondError: writes {"error": {"code", "message"}, "id": the raw id unchanged}.
  Status RespondError(std::string_view rawId, int64_t code, std::string_view message);

  // Close: ends the input, waits up to closeGrace for the output to end, else kills; then
  // fails every waiting call and waits until no callback runs. Idempotent.
  void Close();

  // Alive: the output has not ended yet.
  bool Alive() const;

  // onDone: runs `fn` once the output has ended (at once when it already has), on the
  // reader task or the caller's.
  void onDone(std::function<void()> fn);

  // waitDone: waits until the output has ended or `limit` passes; true when it ended.
  bool waitDone(std::chrono::milliseconds limit) const;

  pid_t pid() const;

 private:
  explicit CodexRPC(std::shared_ptr<core::JsonRpcClient> rpc) : rpc_(std::move(rpc)) {}

  std::shared_ptr<core::JsonRpcClient> rpc_;
};

}  // namespace vantle::codex
