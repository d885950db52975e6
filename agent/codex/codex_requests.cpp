// codex_requests.cpp: the app server's server requests of a running turn: shown on the
// phone as permission prompts, answered by the phone, by the bypass mode, or refused.
#include <boost/json.hpp>

#include "agent/codex/codex_approvals.h"
#include "agent/codex/codex_backend.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

constexpr size_t kItemCacheLimit = 512;

}  // namespace

void CodexBackend::rememberItem(const CodexItem& item) {
  if (item.id.empty()) return;
  std::lock_guard lock(mu_);
  if (items_.size() > kItemCacheLimit) items_.clear();
  items_[item.id] = item;
}

std::optional<CodexItem> CodexBackend::itemByID(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool CodexBackend::answer(uint64_t gen, const std::string& rpcID, const json::object& result) {
  std::shared_ptr<CodexRPC> rpc;
  {
    std::lock_guard lock(mu_);
    // A request is answered only on the connection it came from: a new daemon never saw it.
    if (!rpc_ || gen_ != gen) return false;
    rpc = rpc_;
  }
  if (auto st = rpc->Respond(rpcID, result); !st) {
    logf("[codex] failed to answer approval: {}", st.error().message());
    return false;
  }
  return true;
}

void CodexBackend::onRequest(CodexRPC& rpc, const std::string& id, const std::string& method,
                             const std::string& raw) {
  auto parsed = jsonParse(raw);
  const json::object empty;
  const json::object& params = parsed && parsed->is_object() ? parsed->as_object() : empty;
  std::optional<CodexItem> remembered;
  if (method == "item/fileChange/requestApproval") remembered = itemByID(jsonString(params, "itemId"));
  CodexApprovalView view = describeApproval(method, params, remembered ? &*remembered : nullptr);
  if (view.toolName.empty() || !parsed || !parsed->is_object()) {
    if (auto st = rpc.RespondError(id, -32601, "unsupported Codex request"); !st) {
      logf("[codex] answer to {} failed: {}", method, st.error().message());
    }
    return;
  }
  CodexApproval approval{.rpcID = id, .sessionID = "", .kind = method, .params = params, .gen = 0};
  {
    // The dispatch guard let this request through: it is of the installed daemon.
    std::lock_guard lock(mu_);
    approval.gen = gen_;
  }
  auto refuse = [&] { (void)answer(approval.gen, id, codexApprovalAnswer(method, params, "deny", nullptr)); };

  auto session = sessionForThread(codexThreadID(params));
  if (!session) return refuse();
  const std::string turnId = codexEventTurnID(params);
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(session->id);
    stale = it == turns_.end() || it->second->completed;
    if (!stale && !turnId.empty()) {
      const std::string& own = it->second->turnID;
      stale = (!own.empty() && own != turnId) || retiredTurns_.contains(turnId);
    }
    // An approved command starts only after its item, which then names no process: a stop
    // must still find it to end it.
    if (!stale && method == "item/commandExecution/requestApproval") {
      trackCommandLocked(*it->second, jsonString(params, "itemId"), "");
    }
  }
  if (stale) return refuse();
  std::string mode;
  {
    std::lock_guard lock(session->mu);
    stale = session->stopRequested || session->deleted;
    mode = session->permissionMode;
  }
  if (stale) return refuse();
  if (mode == "bypassPermissions" && !codexInteractiveTool(view.toolName)) {
    (void)answer(approval.gen, id, codexApprovalAnswer(method, params, "allow", nullptr));
    return;
  }

  const std::string requestId = "codex-" + codexRawID(id);
  approval.sessionID = session->id;
  std::optional<CodexApproval> displaced;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = approvals_.try_emplace(requestId, approval);
    if (!added) {
      displaced = std::move(it->second);
      it->second = approval;
    }
  }
  // The request it displaced would otherwise never be answered.
  if (displaced) {
    (void)answer(displaced->gen, displaced->rpcID,
                 codexApprovalAnswer(displaced->kind, displaced->params, "deny", nullptr));
  }
  std::string record = core::permissionRequestRecord({.sessionId = session->id,
                                                      .requestId = requestId,
                                                      .toolName = view.toolName,
                                                      .toolInput = std::move(view.toolInput),
                                                      .toolUseId = view.toolUseId});
  if (core::enqueuePermission(*session, std::move(record))) return;
  {
    std::lock_guard lock(mu_);
    auto it = approvals_.find(requestId);
    if (it == approvals_.end() || it->second.rpcID != id || it->second.gen != approval.gen) return;
    approvals_.erase(it);
  }
  refuse();
}

bool CodexBackend::ResolvePermission(core::Session& session, const std::string& requestId, std::string_view behavior,
                                     const json::value& updatedInput) {
  CodexApproval approval;
  {
    // Taken out before the reply is written, so that the turn's end cannot answer it too.
    std::lock_guard lock(mu_);
    auto it = approvals_.find(requestId);
    if (it == approvals_.end() || it->second.sessionID != session.id) return false;
    approval = std::move(it->second);
    approvals_.erase(it);
  }
  if (answer(approval.gen, approval.rpcID, codexApprovalAnswer(approval.kind, approval.params, behavior, updatedInput))) {
    return true;
  }
  // Not delivered: it stays open while its turn runs, for the turn's end to refuse.
  std::lock_guard lock(mu_);
  auto turn = turns_.find(session.id);
  if (turn != turns_.end() && !turn->second->completed) approvals_.try_emplace(requestId, std::move(approval));
  return false;
}

void CodexBackend::dropStaleApprovals(const std::string& sessionId) {
  std::vector<CodexApproval> open;
  {
    std::lock_guard lock(mu_);
    for (auto it = approvals_.begin(); it != approvals_.end();) {
      if (it->second.sessionID == sessionId) {
        open.push_back(std::move(it->second));
        it = approvals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& a : open) (void)answer(a.gen, a.rpcID, codexApprovalAnswer(a.kind, a.params, "deny", nullptr));
}

}  // namespace vantle::codex
