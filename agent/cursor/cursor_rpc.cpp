/*
 * Runs the Cursor agent as a child process and passes JSON-RPC calls, notifications and answers
 * through a core::JsonRpcClient, which does the waiting and matching. Start builds the command,
 * spawns the child, wraps the callbacks and only then begins reading. Incoming lines reach the
 * callbacks as parsed JSON, while outgoing answers turn the id back into JSON text.
 */
#include "agent/cursor/cursor_rpc.h"

#include <boost/json.hpp>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

// The error texts here are also the codes callers test with is(): an agent error -32601 reads
// "cursor ACP error -32601: ..." and carries kRPCError.
constexpr core::RpcDialect kDialect{.name = "cursor",
                                    .errorPrefix = kRPCError,
                                    .notRunning = kNotRunning,
                                    .idle = kIdle,
                                    .traffic = "ACP",
                                    .jsonrpc2 = true};

// decoded: a raw member of a line the reader already parsed whole; {} when absent.
json::value decoded(const std::string& raw) {
  if (raw.empty()) return json::object{};
  auto v = jsonParse(raw);
  // Text that fails to parse also becomes {}, so a callback is still run.
  return v ? std::move(*v) : json::value(json::object{});
}

}  // namespace

Result<std::shared_ptr<CursorRPC>> CursorRPC::Start(CursorRPCOptions options) {
  SpawnOptions spawn = core::newCommand(options.dir, options.bin, {"acp"});
  if (options.command) options.command(spawn);
  auto child = core::startCliChild(spawn, options.bin, {.name = "Cursor Agent", .variable = "VANTLE_CURSOR_BIN"});
  if (!child) return fail(child.error());
  core::JsonRpcOptions rpc{.label = "cursor", .dialect = kDialect, .closeGrace = options.closeGrace};
  // An empty callback is left unset: a lambda wrapped around it would look callable and throw
  // std::bad_function_call when run.
  if (options.onNotify) {
    rpc.onNotify = [f = std::move(options.onNotify)](const core::RpcLine& m) { f(m.method, decoded(m.params)); };
  }
  if (options.onRequest) {
    rpc.onRequest = [f = std::move(options.onRequest)](const core::RpcLine& m) {
      f(decoded(m.id), m.method, decoded(m.params));
    };
  }
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<CursorRPC> out(new CursorRPC(core::JsonRpcClient::Create(std::move(*child), std::move(rpc))));
  // Must come before Begin, so that a hook such as setIdlePaused is in place before the first line
  // is handled.
  if (options.configure) options.configure(*out);
  if (auto st = out->rpc_->Begin(); !st) return fail(st.error());
  return out;
}

pid_t CursorRPC::pid() const { return rpc_->transport().pid(); }
bool CursorRPC::Alive() const { return rpc_->transport().Alive(); }
bool CursorRPC::waitDone(std::chrono::milliseconds limit) const { return rpc_->transport().waitDone(limit); }
void CursorRPC::setIdlePaused(std::function<bool()> paused) { rpc_->setIdlePaused(std::move(paused)); }

Result<json::value> CursorRPC::Call(std::string_view method, std::optional<json::value> params,
                                    std::chrono::milliseconds timeout, std::chrono::milliseconds idle,
                                    std::stop_token stop) {
  return rpc_->Call(method, std::move(params), {.timeout = timeout, .idle = idle, .stop = std::move(stop)});
}

Status CursorRPC::Notify(std::string_view method, const json::value& params) { return rpc_->Notify(method, params); }

Status CursorRPC::Respond(const json::value& id, const json::value& result) {
  // Encoding keeps the id's JSON type, so 7 goes back as 7 and "7" as "7" with its quotes.
  return rpc_->Respond(jsonEncode(id, JsonEscape::kRaw), result);
}

Status CursorRPC::RespondError(const json::value& id, int64_t code, std::string_view message) {
  return rpc_->RespondError(jsonEncode(id, JsonEscape::kRaw), code, message);
}

void CursorRPC::Close() { rpc_->Close(); }

}  // namespace vantle::cursor
