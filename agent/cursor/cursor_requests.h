// cursor_requests.h: the Cursor agent's own requests for a decision while it works on a
// prompt: "session/request_permission" (may a tool run), "cursor/ask_question" (questions
// with options) and "cursor/create_plan" (a plan to accept or reject).
//
// A permission that the session's mode already decides ("bypassPermissions", or
// "acceptEdits" for a file edit, deletion or move) is answered at once; everything else is
// shown on the phone as the prompt Claude Code sessions show (a tool permission,
// "AskUserQuestion" or "ExitPlanModeV2"), and the phone's answer becomes the agent's
// reply. Requests still open at the end of a prompt, on stop and on close are answered as
// cancelled (a question as skipped). Each request is answered exactly once: an answer
// takes its request out of the open set before its reply is written, so the phone and a
// cancellation meeting on one request never both reply.
//
//   CursorRequests requests;
//   requests.bind({.sessionID = id, .manager = &manager, .replies = cursorReplies(transport)});
//   requests.onRequest(id, method, params);                 // on the connection's reader
//   requests.resolve(session, "cursor-7", "allow", "", &updatedInput);   // the phone
//   requests.cancelAll(&session);                            // end of prompt, stop, close
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/cursor/cursor_tool_call.h"
#include "agent/platform/error.h"

namespace vantle::core {
class Session;
class SessionManager;
}  // namespace vantle::core

namespace vantle::cursor {

class CursorRPC;

inline constexpr std::string_view kPermissionMethod = "session/request_permission";
inline constexpr std::string_view kQuestionMethod = "cursor/ask_question";
inline constexpr std::string_view kPlanMethod = "cursor/create_plan";

// cursorRawID: a request's JSON-RPC id as text: an integer's digits, a string with every
// blank made "-", anything else the current Unix time in nanoseconds.
std::string cursorRawID(const boost::json::value& id);

// permissionAnswer: the reply to a permission request offering `options`, answered
// `behavior`: the first option of kind allow_always, then allow_once, for "allowAlways";
// allow_once, then allow_always, for "allow"; reject_once, then reject_always, for
// anything else; {"outcome": "cancelled"} when none fits. The option's ID goes back as the
// agent gave it (a string or a number).
boost::json::object permissionAnswer(const boost::json::array& options, std::string_view behavior);

// cursorQuestionOutcome: the reply to `questions` from the phone's updated input, whose
// "answers" are keyed by question text ({"Colour?": "Red, Blue"}) or given by position
// (["Red", ["a", "b"]]); each chosen text names an option by ID or label, others are
// dropped.
boost::json::object cursorQuestionOutcome(const boost::json::array& questions, const boost::json::value* updatedInput);

// CursorReplies: how a reply reaches the agent.
struct CursorReplies {
  std::function<Status(const boost::json::value& id, const boost::json::value& result)> respond{};
  std::function<Status(const boost::json::value& id, int64_t code, std::string_view message)> respondError{};
};

// cursorReplies: replies over the connection `transport` gives at that moment (none: "cursor
// ACP process is not running").
CursorReplies cursorReplies(std::function<std::shared_ptr<CursorRPC>()> transport);

struct CursorRequestsOptions {
  std::string sessionID{};  // this agent's session
  core::SessionManager* manager = nullptr;
  CursorReplies replies{};
  // mergeTool: the request's tool call merged into what its updates told before; empty:
  // the call as the request gives it.
  std::function<CursorToolCall(const CursorToolCall& toolCall)> mergeTool{};
};

class CursorRequests {
 public:
  // bind: set once, before the first request can arrive.
  void bind(CursorRequestsOptions options);

  // onRequest: one request of the agent, on the connection's reader; never waits for the
  // user. Errors: -32602 "Vantle session no longer exists", -32600 "turn was stopped",
  // -32601 "unsupported Cursor request".
  void onRequest(const boost::json::value& id, const std::string& method, const boost::json::value& params);

  // resolve: answers the open request `requestId` as `behavior` ("allow", "allowAlways",
  // "deny") with the user's message and updated input (nullptr: none); true when the reply
  // was written. A reply that could not be written leaves the request open.
  bool resolve(core::Session& session, const std::string& requestId, std::string_view behavior,
               std::string_view message, const boost::json::value* updatedInput);

  // cancelAll: answers every open request as cancelled (questions as skipped) and, when one
  // was open and `session` is given, clears the session's prompts.
  void cancelAll(core::Session* session);

  // open: whether a request waits for the user (the prompt's idle limit is then paused).
  bool open() const;

  // takeDenied: the tool of the last permission request the phone denied since the last
  // call, "" when none was.
  std::string takeDenied();

 private:
  struct Approval {
    boost::json::value rpcID;
    std::string kind;
    boost::json::array options;
    boost::json::array questions;
    std::string toolName{};  // as the phone was shown it
  };

  void onPermission(core::Session& session, const boost::json::value& id, const boost::json::value& params);
  void onQuestion(core::Session& session, const boost::json::value& id, const boost::json::value& params);
  void onPlan(core::Session& session, const boost::json::value& id, const boost::json::value& params);
  void respond(const boost::json::value& id, const boost::json::object& result);
  // show: keeps the request open under a request ID of its own and puts it to the phone.
  void show(core::Session& session, Approval approval, std::string toolName, boost::json::object toolInput,
            std::string toolUseId);

  CursorRequestsOptions options_;
  mutable std::mutex mu_;  // approvals_, cancels_, denied_
  std::map<std::string, Approval> approvals_;  // request ID -> the open request
  uint64_t cancels_ = 0;  // cancelAll calls so far
  std::string denied_;  // takeDenied
};

}  // namespace vantle::cursor
