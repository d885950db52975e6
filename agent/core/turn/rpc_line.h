// rpc_message.h: one line of the app server's JSON-RPC stream, decoded.
//
// The app server writes one JSON object per line, without a "jsonrpc" member. A line's
// "id", "params" and "result" are kept as the raw JSON text they came in, byte for byte,
// so that an answer to a server request echoes its id exactly as the server wrote it.
// The lines themselves come from the shared transport (core/turn/cli_transport.h).
//
//   auto msg = parseCodexMsg(line);
//   if (msg && codexMsgKind(*msg) == CodexMsgKind::kReply) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::codex {

// codexRPCError: the app server's error object, and the error a call returns for it.
struct codexRPCError {
  int64_t code = 0;
  std::string message{};
  std::string data{};  // raw JSON text; "" when absent

  // text: "codex rpc error <code>: <message>".
  std::string text() const;
};

// codexMsg: any decoded line; every field may be empty.
struct codexMsg {
  std::string id{};      // raw JSON text of "id"
  std::string method{};  // "method" when it is a string
  std::string params{};  // raw JSON text of "params"
  std::string result{};  // raw JSON text of "result"
  std::optional<codexRPCError> error{};
};

// parseCodexMsg: the line as a codexMsg; nullopt when it is not a JSON object.
std::optional<codexMsg> parseCodexMsg(std::string_view line);

// CodexMsgKind: what a line is, by which of id and method it has.
enum class CodexMsgKind { kRequest, kNotification, kReply, kNone };
CodexMsgKind codexMsgKind(const codexMsg& msg);

// replyID: the id of a reply as an integer; nullopt for any other JSON value (a text id
// such as "7" matches no call).
std::optional<int64_t> replyID(const codexMsg& msg);

}  // namespace vantle::codex
