/*
 * Serves the model list from a cache and fills that cache on a detached thread, so that asking for
 * models does not wait for an agent process. A discovery must pass cliFound and the cache's
 * beginDiscovery; it then starts an agent, opens one session, closes the agent and remembers the
 * options offered. running_, guarded by runMu_, counts the discoveries under way for
 * waitDiscovery. cursorConnect stands apart from this and hands its caller a connected agent that
 * closes with its owner.
 */
#include "agent/cursor/cursor_provider.h"

#include <boost/json.hpp>

#include <thread>

#include "agent/core/config/cli_version.h"
#include "agent/cursor/cursor_connection.h"
#include "agent/cursor/cursor_settings.h"
#include "agent/platform/guarded.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/platform/spawn_thread.h"

namespace vantle::cursor {

namespace json = boost::json;
using namespace std::chrono_literals;

ThrowAwayAgent::~ThrowAwayAgent() { conn_.rpc->Close(); }

Result<json::value> ThrowAwayAgent::call(std::string_view method, const json::value& params,
                                         std::chrono::milliseconds timeout) {
  return conn_.rpc->Call(method, params, timeout, 0ms);
}

CursorAgentProvider::CursorAgentProvider(std::string version, std::function<void(SpawnOptions&)> command,
                                         std::string tempDir)
    : version_(std::move(version)), command_(std::move(command)), tempDir_(std::move(tempDir)) {}

Result<std::unique_ptr<ThrowAwayAgent>> CursorAgentProvider::cursorConnect(const std::string& bin,
                                                                          const std::string& folder) const {
  auto conn = startCursorConnection({.bin = bin, .dir = folder, .version = version_, .command = command_});
  if (!conn) return fail(conn.error());
  return std::make_unique<ThrowAwayAgent>(std::move(*conn));
}

std::vector<core::ModelInfo> CursorAgentProvider::cursorModels(const std::string& bin) const {
  std::vector<core::ModelInfo> models = cache_->snapshot();
  // The copy was taken before this, so a discovery's result shows up in a later call at the
  // earliest.
  if (models.empty()) WarmModels(bin);
  return models;
}

void CursorAgentProvider::WarmModels(const std::string& bin) const {
  if (!core::cliFound(bin)) return;
  // Success also claims the discovery slot, so each way out from here on has to reach
  // endDiscovery.
  if (!cache_->beginDiscovery(std::chrono::steady_clock::now())) return;
  {
    std::lock_guard lock(runMu_);
    // Counted before the thread exists, so that waitDiscovery right after this call cannot find
    // zero too early.
    ++running_;
  }
  // The task holds the provider, so it may outlive the server's references to it.
  auto started = spawnThread([self = shared_from_this(), bin] {
    // An exception ends here and not in the thread, so the clean-up below it still runs.
    runGuarded("cursor model discovery", [&] {
      if (auto st = self->refreshModels(bin); !st) {
        logf("cursor model discovery: {}", st.error().message());
      }
    });
    self->cache_->endDiscovery();
    std::lock_guard lock(self->runMu_);
    --self->running_;
    self->runCv_.notify_all();
  });
  if (started) {
    started->detach();
    return;
  }
  logf("cursor model discovery not started: {}", started.error().message());
  // No thread took over, so the claim and the count are undone here.
  cache_->endDiscovery();
  std::lock_guard lock(runMu_);
  --running_;
  runCv_.notify_all();
}

Status CursorAgentProvider::refreshModels(const std::string& bin) const {
  const std::string dir = tempDir_.empty() ? ::vantle::tempDir() : tempDir_;
  auto conn = startCursorConnection({.bin = bin, .dir = dir, .version = version_, .command = command_});
  if (!conn) return fail(conn.error());
  auto reply = conn->rpc->Call("session/new", json::object{{"cwd", dir}, {"mcpServers", json::array{}}},
                               60s, 0ms);
  // Closed before the reply is looked at, so neither error return below leaves the agent running.
  conn->rpc->Close();
  if (!reply) return fail(reply.error());
  auto session = parseSessionReply(*reply);
  if (!session) return fail(session.error());
  cache_->remember(session->config);
  // Auto is an entry of its own, so a usable list has at least two.
  if (cache_->snapshot().size() <= 1) return fail("session/new returned no selectable models");
  return {};
}

void CursorAgentProvider::waitDiscovery() const {
  std::unique_lock lock(runMu_);
  runCv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace vantle::cursor
