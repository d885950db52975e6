/*
 * Translates app-server requests into phone prompts and phone answers into replies, keeping no
 * state between the two. The method string picks the branch in describeApproval and again in
 * codexApprovalAnswer, so the answer needs the same method and params the prompt was made from.
 * Commands and file changes are answered with a decision word, permissions with a granted set and
 * a scope, questions with texts keyed by question ID. A method outside the four constants gives an
 * empty toolName in the prompt.
 */
#include "agent/codex/codex_approvals.h"

#include <boost/json.hpp>

#include "agent/core/events/permission_queue.h"
#include "agent/platform/json.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

constexpr std::string_view kCommand = "item/commandExecution/requestApproval";
constexpr std::string_view kFileChange = "item/fileChange/requestApproval";
constexpr std::string_view kPermissions = "item/permissions/requestApproval";
constexpr std::string_view kUserInput = "item/tool/requestUserInput";

json::array questionsOf(const json::object& params) {
  json::array out;
  const json::array* questions = jsonArray(params, "questions");
  if (!questions) return out;
  for (const json::value& q : *questions) {
    if (!q.is_object()) continue;
    const json::object& qo = q.as_object();
    json::array options;
    if (const json::array* opts = jsonArray(qo, "options")) {
      for (const json::value& o : *opts) {
        if (!o.is_object()) continue;
        options.push_back(json::object{{"description", jsonString(o.as_object(), "description")},
                                       {"label", jsonString(o.as_object(), "label")}});
      }
    }
    out.push_back(json::object{{"header", jsonString(qo, "header")},
                               {"id", jsonString(qo, "id")},
                               {"multiSelect", false},
                               {"options", std::move(options)},
                               {"question", jsonString(qo, "question")}});
  }
  return out;
}

// answerTexts: one question's answer as a list of texts; nullopt when it has none usable.
std::optional<json::array> answerTexts(const json::value* v) {
  if (!v) return std::nullopt;
  // A null counts as an answer with empty text, unlike a missing one: ["red", null] answers the
  // second question with "".
  if (v->is_null()) return json::array{""};
  if (v->is_string()) return json::array{v->as_string()};
  if (!v->is_array()) return std::nullopt;
  // One entry that is not a string discards the whole list: ["S", 1] gives no answer rather than a
  // partial one.
  for (const json::value& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
  }
  return v->as_array();
}

}  // namespace

CodexApprovalView describeApproval(std::string_view method, const json::object& params,
                                   const CodexItem* remembered) {
  CodexApprovalView view;
  view.toolUseId = jsonString(params, "itemId");
  if (method == kCommand) {
    view.toolName = "Bash";
    view.toolInput["command"] = jsonString(params, "command");
    if (std::string cwd = jsonString(params, "cwd"); !cwd.empty()) view.toolInput["cwd"] = cwd;
  } else if (method == kFileChange) {
    // Without the remembered item the prompt falls back to "Edit" and carries at most the reason.
    view.toolName = remembered ? codexToolName(*remembered) : "Edit";
    if (remembered) view.toolInput = codexToolInput(*remembered);
    if (std::string reason = jsonString(params, "reason"); !reason.empty()) view.toolInput["description"] = reason;
  } else if (method == kPermissions) {
    view.toolName = "Bash";
    view.toolInput["description"] = jsonString(params, "reason");
    // The phone shows what is asked for, not only why.
    if (const json::value* asked = jsonField(params, "permissions"); asked && !asked->is_null()) {
      view.toolInput["permissions"] = *asked;
    }
  } else if (method == kUserInput) {
    view.toolName = "AskUserQuestion";
    view.toolInput["questions"] = questionsOf(params);
  }
  return view;
}

std::string codexDecision(std::string_view behavior) {
  if (behavior == "allow") return "accept";
  if (behavior == "allowAlways") return "acceptForSession";
  return "decline";
}

json::object codexUserInputAnswer(std::string_view behavior, const json::value& input) {
  json::object answers;
  // A denial drops any answers the phone sent along; it and a non-object input still get a
  // well-formed reply with an empty "answers".
  if (behavior == "deny" || !input.is_object()) return json::object{{"answers", std::move(answers)}};
  const json::object& in = input.as_object();
  const json::value* given = jsonField(in, "answers");
  const json::array* byPosition = given && given->is_array() ? &given->as_array() : nullptr;
  const json::object* byKey = given && given->is_object() ? &given->as_object() : nullptr;
  const json::array* questions = jsonArray(in, "questions");
  if (questions) {
    for (size_t i = 0; i < questions->size(); ++i) {
      if (!(*questions)[i].is_object()) continue;
      const json::object& q = (*questions)[i].as_object();
      const std::string id = jsonString(q, "id");
      const json::value* v = byKey ? jsonField(*byKey, id) : nullptr;
      // The ID wins over the text: {"color":"red","Which color?":"blue"} answers question color
      // with "red".
      if (!v && byKey) v = jsonField(*byKey, jsonString(q, "question"));
      // i counts skipped non-object questions too, so positions stay in line with the phone's
      // array.
      if (!v && byPosition && i < byPosition->size()) v = &(*byPosition)[i];
      if (auto texts = answerTexts(v)) answers[id] = json::object{{"answers", std::move(*texts)}};
    }
  }
  return json::object{{"answers", std::move(answers)}};
}

json::object codexApprovalAnswer(std::string_view kind, const json::object& params, std::string_view behavior,
                                 const json::value& updatedInput) {
  if (kind == kUserInput) {
    json::object input = updatedInput.is_object() ? updatedInput.as_object() : json::object{};
    // The request's own questions hold the IDs Codex expects, so they replace the phone's.
    // codexUserInputAnswer walks this list and answers nothing without one.
    if (const json::array* own = jsonArray(params, "questions"); own && !own->empty()) input["questions"] = *own;
    return codexUserInputAnswer(behavior, input);
  }
  if (kind == kPermissions) {
    // This reply has no word for a refusal: an empty object grants nothing. What was asked is
    // granted whole or not at all.
    json::value granted = json::object{};
    if (behavior == "allow" || behavior == "allowAlways") {
      if (const json::value* asked = jsonField(params, "permissions"); asked && !asked->is_null()) granted = *asked;
    }
    return json::object{{"permissions", std::move(granted)}, {"scope", behavior == "allowAlways" ? "session" : "turn"}};
  }
  return json::object{{"decision", codexDecision(behavior)}};
}

std::string codexRawID(std::string_view rawId) {
  // Unparsable text becomes JSON null and so gets an ID like any value that is neither integer nor
  // string.
  auto v = jsonParse(rawId);
  return core::cliRequestIdText(v ? *v : json::value());
}

bool codexInteractiveTool(std::string_view tool) {
  return tool == "AskUserQuestion" || tool == "ExitPlanMode" || tool == "ExitPlanModeV2";
}

}  // namespace vantle::codex
