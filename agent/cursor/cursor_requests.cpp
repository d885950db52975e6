/*
 * Handles the permission, question and plan requests an agent sends during a turn: each becomes a
 * prompt in the session, and the decision goes back as the reply. onRequest refuses a request
 * without a session or with a stopped turn; otherwise a handler answers at once or calls show,
 * which files the request in approvals_ and queues the prompt. Later resolve or cancelAll takes
 * the entry out under mu_ and replies without the lock, so that the two cannot both answer it.
 * bind has to come first, since it supplies the session manager and the reply functions.
 */
#include "agent/cursor/cursor_requests.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/cursor/cursor_rpc.h"
#include "agent/cursor/cursor_tool_call.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

// The reply wraps one outcome in another, so cancelled() gives
// {"outcome":{"outcome":"cancelled"}}.
json::object outcome(json::object o) { return json::object{{"outcome", std::move(o)}}; }
json::object cancelled() { return outcome({{"outcome", "cancelled"}}); }
json::object skipped() { return outcome({{"outcome", "skipped"}}); }

// listOfObjects: whether the member `key` is absent, null or a list of objects.
bool listOfObjects(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json::value& e : v->as_array()) {
    // Callers use as_object() on the elements later without a check of their own, so one wrong
    // element spoils the list.
    if (!e.is_object()) return false;
  }
  return true;
}

// fieldsAreText: whether each of `keys` is absent, null or a string.
bool fieldsAreText(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::value* v = jsonField(o, k);
    if (v && !v->is_null() && !v->is_string()) return false;
  }
  return true;
}

// Returns a copy, and an empty list when there is no array, so callers can loop over the result
// directly.
json::array listOf(const json::object& o, std::string_view key) {
  const json::array* a = jsonArray(o, key);
  return a ? *a : json::array{};
}

// splitAnswer: "Red, Blue" as its texts.
std::vector<std::string> splitAnswer(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = text.find(", ");
    // Without a further separator `at` is npos and substr takes the whole rest, so the last text
    // is kept even when it is empty.
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 2);
  }
}

// A text is split at ", ", while the elements of a list are taken whole. One element that is not a
// text voids the list, and any other kind of value counts as no answer.
std::vector<std::string> positionalAnswer(const json::value& v) {
  if (v.is_string()) return splitAnswer(v.as_string());
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json::value& e : v.as_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.as_string());
  }
  return out;
}

// questionPrompt: the questions as AskUserQuestion's input shows them.
json::object questionPrompt(const json::object& params) {
  json::array questions;
  const std::string header = jsonString(params, "title");
  for (const json::value& q : listOf(params, "questions")) {
    // Needs input that questionsValid has accepted, as onQuestion makes sure; otherwise an element
    // might not be an object.
    const json::object& qo = q.as_object();
    json::array options;
    for (const json::value& o : listOf(qo, "options")) {
      options.push_back(json::object{{"description", ""}, {"label", jsonString(o.as_object(), "label")}});
    }
    questions.push_back(json::object{{"header", header},
                                     {"id", jsonString(qo, "id")},
                                     {"multiSelect", jsonBool(qo, "allowMultiple")},
                                     {"options", std::move(options)},
                                     {"question", jsonString(qo, "prompt")}});
  }
  return json::object{{"questions", std::move(questions)}};
}

// A member of the wrong type makes the whole request invalid, while absent and null members pass.
// An empty question list passes too, so onQuestion tests for that itself.
bool questionsValid(const json::object& params) {
  if (!fieldsAreText(params, {"toolCallId", "title"}) || !listOfObjects(params, "questions")) return false;
  for (const json::value& q : listOf(params, "questions")) {
    const json::object& qo = q.as_object();
    if (!fieldsAreText(qo, {"id", "prompt"}) || !listOfObjects(qo, "options")) return false;
    if (const json::value* m = jsonField(qo, "allowMultiple"); m && !m->is_null() && !m->is_bool()) return false;
  }
  return true;
}

}  // namespace

// The text only serves to name the prompt, as in "a b" giving "a-b"; the reply to the agent
// carries the original id value.
std::string cursorRawID(const json::value& id) {
  std::string text = core::cliRequestIdText(id);
  if (id.is_string()) std::replace(text.begin(), text.end(), ' ', '-');
  return text;
}

json::object permissionAnswer(const json::array& options, std::string_view behavior) {
  // Rejection is the starting choice, so a behavior other than the two allow words cannot grant
  // anything.
  std::array<std::string_view, 2> kinds = {"reject_once", "reject_always"};
  if (behavior == "allowAlways") kinds = {"allow_always", "allow_once"};
  if (behavior == "allow") kinds = {"allow_once", "allow_always"};
  // The order of kinds outranks the order of the options: for "allow", an offer of allow_always
  // followed by allow_once still selects allow_once. The second kind is used only when the first
  // is not offered.
  for (std::string_view kind : kinds) {
    for (const json::value& o : options) {
      if (!o.is_object() || jsonString(o.as_object(), "kind") != kind) continue;
      const json::value* id = jsonField(o.as_object(), "optionId");
      // The id goes back just as the agent sent it, whatever its type.
      return outcome({{"outcome", "selected"}, {"optionId", id ? *id : json::value("")}});
    }
  }
  return cancelled();
}

// Accepts answers as a list by position or as an object keyed by question text, and translates
// each text into an option id. With options r/Red and b/Blue under the prompt "Colour?",
// {"Colour?":"Red, Blue"} selects ["r","b"]. Each question gets an entry, with an empty id list
// when it has no answer.
json::object cursorQuestionOutcome(const json::array& questions, const json::value* updatedInput) {
  const json::value* given = updatedInput && updatedInput->is_object() ? jsonField(updatedInput->as_object(), "answers")
                                                                       : nullptr;
  const json::array* byPosition = given && given->is_array() ? &given->as_array() : nullptr;
  // Keyed by question text, every value a text; anything else counts as no such answers.
  const json::object* byPrompt = given && given->is_object() ? &given->as_object() : nullptr;
  if (byPrompt) {
    for (const auto& kv : *byPrompt) {
      if (!kv.value().is_string()) byPrompt = nullptr;
      if (!byPrompt) break;
    }
  }
  json::array answers;
  for (size_t i = 0; i < questions.size(); ++i) {
    const json::object& q = questions[i].as_object();
    std::vector<std::string> chosen;
    // A list shorter than the questions leaves the remaining ones unanswered.
    if (byPosition && i < byPosition->size()) {
      chosen = positionalAnswer((*byPosition)[i]);
    } else if (byPrompt) {
      std::string text = jsonString(*byPrompt, jsonString(q, "prompt"));
      // splitAnswer turns an empty text into one empty entry, which could match an option whose id
      // or label is empty, so it is not called for one.
      if (!text.empty()) chosen = splitAnswer(text);
    }
    json::array ids;
    const json::array options = listOf(q, "options");
    for (const std::string& text : chosen) {
      for (const json::value& o : options) {
        const json::object& oo = o.as_object();
        if (jsonString(oo, "id") == text || jsonString(oo, "label") == text) {
          ids.push_back(json::string(jsonString(oo, "id")));
          // The first match wins, so a text yields at most one id; a text that matches no option
          // is dropped.
          break;
        }
      }
    }
    answers.push_back(json::object{{"questionId", jsonString(q, "id")}, {"selectedOptionIds", std::move(ids)}});
  }
  return outcome({{"outcome", "answered"}, {"answers", std::move(answers)}});
}

// The transport is asked for again at each reply, so a connection that has ended or been replaced
// since the request is noticed. The shared pointer keeps the connection alive while the reply is
// written.
CursorReplies cursorReplies(std::function<std::shared_ptr<CursorRPC>()> transport) {
  return {.respond = [transport](const json::value& id, const json::value& result) -> Status {
            auto rpc = transport();
            if (!rpc) return fail(std::string(kNotRunning), std::string(kNotRunning));
            return rpc->Respond(id, result);
          },
          .respondError = [transport](const json::value& id, int64_t code, std::string_view message) -> Status {
            auto rpc = transport();
            if (!rpc) return fail(std::string(kNotRunning), std::string(kNotRunning));
            return rpc->RespondError(id, code, message);
          }};
}

void CursorRequests::bind(CursorRequestsOptions options) { options_ = std::move(options); }

bool CursorRequests::open() const {
  std::lock_guard lock(mu_);
  // An entry leaves the map before its reply is written, so this can turn false shortly before the
  // agent has the answer.
  return !approvals_.empty();
}

// The status is dropped on purpose: its callers reply to requests that were never filed or have
// just been taken out, so there is no entry to put back.
void CursorRequests::respond(const json::value& id, const json::object& result) {
  if (options_.replies.respond) (void)options_.replies.respond(id, result);
}

void CursorRequests::onRequest(const json::value& id, const std::string& method, const json::value& params) {
  // The codes below are those of JSON-RPC: -32602 for invalid params, -32600 for an invalid
  // request and -32601 for an unknown method.
  auto refuse = [&](int64_t code, std::string_view message) {
    if (options_.replies.respondError) (void)options_.replies.respondError(id, code, message);
  };
  // Looked up by id for each request, so a session removed in the meantime is noticed.
  std::shared_ptr<core::Session> session = options_.manager ? options_.manager->Get(options_.sessionID) : nullptr;
  if (!session) return refuse(-32602, "Vantle session no longer exists");
  // An early test only; the turn can still stop before the prompt is queued, which show handles.
  if (core::turnStopped(*session)) return refuse(-32600, "turn was stopped");
  if (method == kPermissionMethod) return onPermission(*session, id, params);
  if (method == kQuestionMethod) return onQuestion(*session, id, params);
  if (method == kPlanMethod) return onPlan(*session, id, params);
  logf("[{}] cursor: unsupported request {}", session->id, method);
  refuse(-32601, "unsupported Cursor request");
}

void CursorRequests::onPermission(core::Session& session, const json::value& id, const json::value& params) {
  const json::object* p = params.is_object() ? &params.as_object() : nullptr;
  const json::value* call = p ? jsonField(*p, "toolCall") : nullptr;
  // An absent or null tool call is accepted, but one of another type, or options that are not
  // objects, cancels the request without asking the user.
  if (!p || (call && !call->is_null() && !call->is_object()) || !listOfObjects(*p, "options")) {
    return respond(id, cancelled());
  }
  const CursorToolCall given = call && call->is_object() ? cursorToolCallFrom(call->as_object()) : CursorToolCall{};
  // The merged call, not the bare one from the request, supplies the kind tested below and the
  // name and input shown.
  const CursorToolCall merged = options_.mergeTool ? options_.mergeTool(given) : given;
  json::array options = listOf(*p, "options");

  std::string mode;
  {
    // The mode is copied so that session.mu is not held while a reply is written or a prompt is
    // queued.
    std::lock_guard lock(session.mu);
    mode = session.permissionMode;
  }
  const std::string& kind = merged.kind;
  // acceptEdits covers the kinds edit, delete and move; any other kind, an empty one included,
  // still asks.
  if (mode == "bypassPermissions" || (mode == "acceptEdits" && (kind == "edit" || kind == "delete" || kind == "move"))) {
    // The mode decides this one call; an "always" grant would outlast a later change of mode
    // in the agent (claude-code-acp keeps it as a session rule), so a once-option comes first.
    json::object answer = permissionAnswer(options, "allow");
    // When the agent offers no allowing option the answer is "cancelled"; it is not sent, and the
    // user is asked instead.
    if (jsonString(answer.at("outcome").as_object(), "outcome") == "selected") return respond(id, answer);
  }
  show(session, {.rpcID = id, .kind = std::string(kPermissionMethod), .options = std::move(options), .questions = {}},
       cursorToolName(merged), cursorToolInput(merged), merged.toolCallId);
}

void CursorRequests::onQuestion(core::Session& session, const json::value& id, const json::value& params) {
  // The checks depend on their order: as_object() needs the first, and reading the list needs the
  // second. An empty list is skipped because there is nothing to ask.
  if (!params.is_object() || !questionsValid(params.as_object()) || listOf(params.as_object(), "questions").empty()) {
    return respond(id, skipped());
  }
  const json::object& p = params.as_object();
  // The prompt shows option labels without their ids, so the original questions are kept to
  // translate the answer back.
  show(session, {.rpcID = id, .kind = std::string(kQuestionMethod), .options = {}, .questions = listOf(p, "questions")},
       "AskUserQuestion", questionPrompt(p), jsonString(p, "toolCallId"));
}

void CursorRequests::onPlan(core::Session& session, const json::value& id, const json::value& params) {
  // Absent or null fields are let through; a field of another type cancels the plan.
  if (!params.is_object() || !fieldsAreText(params.as_object(), {"toolCallId", "name", "overview", "plan"})) {
    return respond(id, cancelled());
  }
  const json::object& p = params.as_object();
  json::object input{{"name", jsonString(p, "name")}, {"overview", jsonString(p, "overview")}, {"plan", jsonString(p, "plan")}};
  show(session, {.rpcID = id, .kind = std::string(kPlanMethod), .options = {}, .questions = {}}, "ExitPlanModeV2",
       std::move(input), jsonString(p, "toolCallId"));
}

void CursorRequests::show(core::Session& session, Approval approval, std::string toolName, json::object toolInput,
                          std::string toolUseId) {
  const std::string base = "cursor-" + cursorRawID(approval.rpcID);
  std::string requestId = base;
  // Copied here because the name is moved into the record below, and resolve needs it to note a
  // denial.
  approval.toolName = toolName;
  {
    std::lock_guard lock(mu_);
    // Distinct ids can render alike ("a b" and "a-b"); each keeps a prompt of its own
    // rather than one answer going to both.
    for (int n = 2; approvals_.contains(requestId); ++n) requestId = base + "-" + std::to_string(n);
    // Filed before the prompt is queued, so that even an immediate answer finds its entry. If
    // "cursor-a-b" is taken, the next request becomes "cursor-a-b-2", then "cursor-a-b-3".
    approvals_.emplace(requestId, std::move(approval));
  }
  if (requestId != base) logf("[{}] cursor: request id {} is taken, shown as {}", session.id, base, requestId);
  std::string record = core::permissionRequestRecord({.sessionId = session.id,
                                                      .requestId = requestId,
                                                      .toolName = std::move(toolName),
                                                      .toolInput = std::move(toolInput),
                                                      .toolUseId = std::move(toolUseId)});
  // A refusal means the turn stopped after onRequest looked; the entry just filed is then denied
  // through resolve, so the agent still gets an answer.
  if (core::enqueuePermission(session, std::move(record))) return;
  (void)resolve(session, requestId, "deny", "Turn stopped", nullptr);
}

// Returns true only once the reply has been written. False means that the id is not open, because
// it is unknown or already taken, or that the reply failed.
bool CursorRequests::resolve(core::Session& session, const std::string& requestId, std::string_view behavior,
                             std::string_view message, const json::value* updatedInput) {
  Approval a;
  uint64_t cancels = 0;
  {
    // Taken out before the reply is written, so that a cancellation meanwhile cannot
    // answer it a second time.
    std::lock_guard lock(mu_);
    auto it = approvals_.find(requestId);
    if (it == approvals_.end()) return false;
    a = std::move(it->second);
    approvals_.erase(it);
    // Read under the same lock as the removal, so any cancelAll from now on shows as a changed
    // count.
    cancels = cancels_;
  }
  json::object result;
  if (a.kind == kPermissionMethod) {
    // Only the option is sent back here; a message travels as the reason just for denied questions
    // and plans.
    result = permissionAnswer(a.options, behavior);
  } else if (a.kind == kQuestionMethod) {
    result = behavior == "deny" ? outcome({{"outcome", "skipped"}, {"reason", message}})
                                : cursorQuestionOutcome(a.questions, updatedInput);
  } else {
    result = behavior == "deny" ? outcome({{"outcome", "rejected"}, {"reason", message}})
                                : outcome({{"outcome", "accepted"}});
  }
  // Noted before the answer goes out: the agent may end its prompt on a denial before the
  // write returns, and the turn's end looks for it.
  const bool deny = a.kind == kPermissionMethod && behavior == "deny";
  std::string deniedBefore;
  if (deny) {
    std::lock_guard lock(mu_);
    // The earlier name is kept so that a failed reply can put it back.
    deniedBefore = std::exchange(denied_, a.toolName);
  }
  Status st = options_.replies.respond ? options_.replies.respond(a.rpcID, result)
                                       : fail(std::string(kNotRunning), std::string(kNotRunning));
  if (st) return true;
  logf("[{}] cursor permission response failed: {}", session.id, st.error().message());
  // One lock covers both repairs, so no cancelAll can slip in between the count's test and the
  // put-back. denied_ is restored only while it still holds this tool's name, which leaves alone a
  // later denial of another tool or a takeDenied in between. try_emplace does not overwrite a
  // newer request filed under the same id.
  std::lock_guard lock(mu_);
  if (deny && denied_ == a.toolName) denied_ = std::move(deniedBefore);
  // Still open for a later answer, unless everything was cancelled meanwhile.
  if (cancels == cancels_) approvals_.try_emplace(requestId, std::move(a));
  return false;
}

// Reading clears the name, so a denial is reported once; the result is "" when there was none
// since the last call.
std::string CursorRequests::takeDenied() {
  std::lock_guard lock(mu_);
  return std::exchange(denied_, {});
}

void CursorRequests::cancelAll(core::Session* session) {
  std::map<std::string, Approval> taken;
  {
    std::lock_guard lock(mu_);
    // The swap empties the map in one step, and the replies are then written without the lock.
    taken.swap(approvals_);
    // Counted even when the map is empty, since a resolve may have an entry out while its reply is
    // being written; the changed count keeps it from putting that entry back.
    ++cancels_;
  }
  for (const auto& [requestId, a] : taken) respond(a.rpcID, a.kind == kQuestionMethod ? skipped() : cancelled());
  // Without a session the agent still gets its replies, and only the clearing of queued prompts is
  // left out.
  if (!taken.empty() && session) core::clearPermissions(*session);
}

}  // namespace vantle::cursor
