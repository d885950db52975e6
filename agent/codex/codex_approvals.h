// codex_approvals.h: the app server's requests for a decision (run a command, change
// files, widen permissions, answer questions) as the phone's prompts, and the phone's
// answers as the replies each request expects.
//
//   auto view = describeApproval(method, params, remembered);   // tool name, input, ID
//   json::object result = codexApprovalAnswer(method, params, "allowAlways", updated);
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "agent/codex/codex_items.h"

namespace vantle::codex {

// CodexApprovalView: a request as a prompt; an empty toolName: not a supported request.
struct CodexApprovalView {
  std::string toolName;
  boost::json::object toolInput;
  std::string toolUseId;
};

// describeApproval: the prompt of a request. `remembered` is the started item the request
// names ("itemId"), or null; it names a file change's tool.
CodexApprovalView describeApproval(std::string_view method, const boost::json::object& params,
                                   const CodexItem* remembered);

// codexDecision: "accept", "acceptForSession" or "decline" for "allow", "allowAlways" and
// anything else.
std::string codexDecision(std::string_view behavior);

// codexUserInputAnswer: the reply to questions: {"answers": {question ID: {"answers":
// [texts]}}}, from answers keyed by question ID or text, or given by position.
boost::json::object codexUserInputAnswer(std::string_view behavior, const boost::json::value& input);

// codexApprovalAnswer: the reply's result for a request of method `kind` with `params`,
// answered `behavior` with the phone's `updatedInput` (null: none).
boost::json::object codexApprovalAnswer(std::string_view kind, const boost::json::object& params,
                                        std::string_view behavior, const boost::json::value& updatedInput);

// codexRawID: a request id (raw JSON text) as text: an integer's digits, a string's text,
// else the current time in nanoseconds.
std::string codexRawID(std::string_view rawId);

// codexInteractiveTool: a tool that is put to the phone also in "bypassPermissions" mode.
bool codexInteractiveTool(std::string_view tool);

}  // namespace vantle::codex
