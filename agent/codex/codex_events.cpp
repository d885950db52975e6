// codex_events.cpp: the app server's notifications of a running turn, routed to its
// session and turned into the live events every backend sends, and its server requests.
#include <boost/json.hpp>

#include "agent/codex/codex_backend.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

std::string threadOf(const json::object& p) {
  std::string id = jsonString(p, "threadId");
  if (id.empty()) {
    if (const json::object* t = jsonObject(p, "thread")) id = jsonString(*t, "id");
  }
  return id;
}

std::string turnOf(const json::object& p) {
  std::string id = jsonString(p, "turnId");
  if (id.empty()) {
    if (const json::object* t = jsonObject(p, "turn")) id = jsonString(*t, "id");
  }
  return id;
}

void markFirstToken(core::Session& s) {
  if (s.firstTokenAt == std::chrono::system_clock::time_point{}) s.firstTokenAt = std::chrono::system_clock::now();
}

}  // namespace

std::shared_ptr<codexTurn> CodexBackend::acceptEvent(const std::string& sessionId, const std::string& turnId) {
  std::lock_guard lock(mu_);
  auto it = turns_.find(sessionId);
  if (it == turns_.end() || it->second->completed) return nullptr;
  codexTurn& turn = *it->second;
  if (!turnId.empty()) {
    if (retiredTurns_.contains(turnId)) return nullptr;
    if (turn.turnID.empty()) {
      turn.turnID = turnId;
    } else if (turn.turnID != turnId) {
      return nullptr;
    }
  }
  return it->second;
}

int64_t CodexBackend::blockIndex(const std::string& sessionId, const std::string& id) {
  if (id.empty()) return 0;
  std::lock_guard lock(mu_);
  auto it = turns_.find(sessionId);
  if (it == turns_.end()) return 0;
  auto& blocks = it->second->blocks;
  auto [pos, added] = blocks.try_emplace(id, static_cast<int64_t>(blocks.size()));
  return pos->second;
}

void CodexBackend::onNotify(const std::string& method, const std::string& raw) {
  auto parsed = jsonParse(raw);
  if (!parsed || !parsed->is_object()) return;
  const json::object& p = parsed->as_object();
  auto session = sessionForThread(threadOf(p));
  if (!session) return;
  if (!acceptEvent(session->id, turnOf(p))) return;
  core::Session& s = *session;
  std::string model;
  {
    std::lock_guard lock(s.mu);
    model = s.model;
  }

  if (method == "turn/completed") return onTurnCompleted(s, p);
  if (method == "error") {
    if (jsonBool(p, "willRetry")) return;
    const json::object* err = jsonObject(p, "error");
    std::string text = err ? jsonString(*err, "message") : jsonString(p, "message");
    if (!text.empty()) reportTurnError(s, text);
    return;
  }
  if (method == "thread/tokenUsage/updated") {
    const json::object* usage = jsonObject(p, "tokenUsage");
    const json::object* last = usage ? jsonObject(*usage, "last") : nullptr;
    if (!last) return;
    std::lock_guard lock(s.mu);
    s.lastUsage = core::TurnUsage{.inputTokens = toInt64(last->if_contains("inputTokens")),
                                  .outputTokens = toInt64(last->if_contains("outputTokens"))};
    return;
  }
  if (method == "item/agentMessage/delta") {
    std::string delta = jsonString(p, "delta");
    if (delta.empty()) return;
    {
      std::lock_guard lock(s.mu);
      if (s.inFlightTurn) s.inFlightTurn->liveText += delta;
      markFirstToken(s);
    }
    core::emitBackendWire(s, core::textDeltaEvent(blockIndex(s.id, jsonString(p, "itemId")), delta));
    return;
  }
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    std::string piece = jsonString(p, "delta");
    if (piece.empty()) piece = jsonString(p, "text");
    if (piece.empty()) return;
    {
      std::lock_guard lock(s.mu);
      markFirstToken(s);
    }
    core::emitBackendWire(s, core::thinkingDeltaEvent(blockIndex(s.id, jsonString(p, "itemId")), piece));
    return;
  }
  if (method == "item/started" || method == "item/completed") {
    const json::object* item = jsonObject(p, "item");
    if (!item || jsonString(*item, "type") != "agentMessage") return;
    std::string id = jsonString(*item, "id");
    if (method == "item/started") {
      {
        std::lock_guard lock(s.mu);
        if (s.inFlightTurn) s.inFlightTurn->liveText.clear();
      }
      core::emitBackendWire(s, core::messageStartEvent(id, model));
      return;
    }
    std::string text = jsonString(*item, "text");
    {
      std::lock_guard lock(s.mu);
      if (s.inFlightTurn) s.inFlightTurn->liveText.clear();
      // A message that arrives whole, without deltas, is the turn's first token too.
      if (!text.empty()) markFirstToken(s);
    }
    core::emitBackendWire(
        s, core::assistantMessagePayload(id, model, json::array{core::textBlock(text)}));
  }
}

void CodexBackend::onTurnCompleted(core::Session& s, const json::object& p) {
  const json::object* t = jsonObject(p, "turn");
  if (!t) return;
  std::shared_ptr<codexTurn> turn;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(s.id);
    if (it == turns_.end() || it->second->completed) return;
    std::string id = jsonString(*t, "id");
    if (!it->second->turnID.empty() && !id.empty() && it->second->turnID != id) return;
    if (it->second->turnID.empty()) it->second->turnID = id;
    it->second->completed = true;
    retireTurnLocked(*it->second);
    turn = it->second;
  }
  const json::value* error = t->if_contains("error");
  bool hasError = error && error->is_object();
  if (hasError) {
    if (std::string text = jsonString(error->as_object(), "message"); !text.empty()) reportTurnError(s, text);
  }
  {
    std::lock_guard lock(s.mu);
    json::object result{{"duration_ms", static_cast<double>(toInt64(t->if_contains("durationMs")))},
                        {"num_turns", 1.0}};
    if (s.lastUsage) {
      result["usage"] = json::object{{"input_tokens", static_cast<double>(s.lastUsage->inputTokens)},
                                     {"output_tokens", static_cast<double>(s.lastUsage->outputTokens)}};
      s.lastUsage.reset();
    }
    s.lastResult = std::move(result);
    ++s.cachedStats.turns;
  }
  std::string status = jsonString(*t, "status");
  turn->finish(status == "interrupted" || status == "failed" || hasError ? 1 : 0);
}

void CodexBackend::onRequest(CodexRPC& rpc, const std::string& id, const std::string& method,
                             const std::string&) {
  // Approvals and questions are not answered by this backend yet: Codex treats the
  // refusal as a denial and the turn goes on.
  logf("[codex] refusing server request {}", method);
  if (auto st = rpc.RespondError(id, -32601, "unsupported request: " + method); !st) {
    logf("[codex] answer to {} failed: {}", method, st.error().message());
  }
}

}  // namespace vantle::codex
