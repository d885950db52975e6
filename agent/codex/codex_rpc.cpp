/*
 * Starts the app-server child process and wraps it in a JSON-RPC client. Start prepares the
 * command and environment, spawns the child, adapts the two callbacks and begins the connection;
 * the other methods pass through to the client or its transport. A CodexRPC is handed out only
 * after Begin has succeeded.
 */
#include "agent/codex/codex_rpc.h"

#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>

#include "agent/codex/codex_environment.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"


namespace vantle::codex {

namespace json = boost::json;

namespace {

constexpr core::RpcDialect kDialect{.name = "codex", .errorPrefix = kRPCErrorCode, .notRunning = kNotRunning};

}  // namespace

Result<std::shared_ptr<CodexRPC>> CodexRPC::Start(CodexRPCOptions options) {
  SpawnOptions spawn = core::newCommand(options.dir, options.bin, {"app-server"});
  std::string self = options.selfExe.empty() ? executablePath() : options.selfExe;
  std::vector<std::string> env = codexEnvironment(ourEnvironment(), self, options.tempDir);
  // The folder is made only when codexEnvironment really chose it as TMPDIR. A failure is logged
  // and does not stop the start.
  if (!options.tempDir.empty() && std::find(env.begin(), env.end(), "TMPDIR=" + options.tempDir) != env.end()) {
    if (auto made = mkdirAll(options.tempDir, 0700); !made) logf("[codex] {}", made.error().message());
  }
  spawn.env = std::move(env);
  // Runs after the environment is set and before the spawn, so its changes to either reach the
  // child.
  if (options.command) options.command(spawn);
  auto child = core::startCliChild(spawn, options.bin, {.name = "codex CLI", .variable = "VANTLE_CODEX_BIN"});
  if (!child) return fail(child.error());
  core::JsonRpcOptions rpc{.label = "codex", .dialect = kDialect, .closeGrace = options.closeGrace};
  if (options.onNotify) {
    // The handler stays unset when the caller gave no callback, since calling an empty
    // std::function would throw.
    rpc.onNotify = [f = std::move(options.onNotify)](const core::RpcLine& m) { f(m.method, m.params); };
  }
  if (options.onRequest) {
    rpc.onRequest = [f = std::move(options.onRequest)](const core::RpcLine& m) { f(m.id, m.method, m.params); };
  }
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<CodexRPC> out(new CodexRPC(core::JsonRpcClient::Create(std::move(*child), std::move(rpc))));
  // Begin comes last, when both handlers are already in place. On failure the only reference to
  // out is dropped with the return.
  if (auto st = out->rpc_->Begin(); !st) return fail(st.error());
  return out;
}

pid_t CodexRPC::pid() const { return rpc_->transport().pid(); }
bool CodexRPC::Alive() const { return rpc_->transport().Alive(); }
void CodexRPC::onDone(std::function<void()> fn) { rpc_->transport().onDone(std::move(fn)); }
bool CodexRPC::waitDone(std::chrono::milliseconds limit) const { return rpc_->transport().waitDone(limit); }

Result<json::value> CodexRPC::Call(std::string_view method, std::optional<json::value> params,
                                   std::chrono::milliseconds timeout,
                                   std::function<void(const json::value&)> onResult, std::stop_token stop) {
  // onResult travels with the request instead of being run here after the reply, because it must
  // see the result before the reader takes the next line.
  return rpc_->Call(method, std::move(params),
                    {.timeout = timeout, .stop = std::move(stop), .onResult = std::move(onResult)});
}

Status CodexRPC::Notify(std::string_view method, const json::value& params) { return rpc_->Notify(method, params); }

Status CodexRPC::Respond(std::string_view rawId, const json::value& result) { return rpc_->Respond(rawId, result); }

Status CodexRPC::RespondError(std::string_view rawId, int64_t code, std::string_view message) {
  return rpc_->RespondError(rawId, code, message);
}

void CodexRPC::Close() { rpc_->Close(); }

}  // namespace vantle::codex
