// rpc_line.h: one line of a CLI's JSON-RPC stream, decoded.
//
// A line is one JSON object. Its "id", "params" and "result" are kept as the raw JSON text
// they came in, byte for byte, so that an answer to a request of the CLI echoes its id
// exactly as the CLI wrote it. An "id" of null counts as absent. The lines themselves come
// from the shared transport (cli_transport.h); json_rpc_client.h matches the replies.
//
//   auto msg = parseRpcLine(line);
//   if (msg && rpcLineKind(*msg) == RpcLineKind::kReply) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::core {

// RpcLineError: the error object of a reply.
struct RpcLineError {
  int64_t code = 0;
  std::string message{};
  std::string data{};  // raw JSON text; "" when absent
};

// RpcLine: any decoded line; every field may be empty.
struct RpcLine {
  std::string id{};      // raw JSON text of "id"
  std::string method{};  // "method" when it is a string
  std::string params{};  // raw JSON text of "params"
  std::string result{};  // raw JSON text of "result"
  std::optional<RpcLineError> error{};
};

// parseRpcLine: the line as an RpcLine; nullopt when it is not a JSON object.
std::optional<RpcLine> parseRpcLine(std::string_view line);

// RpcLineKind: what a line is, by which of id and method it has.
enum class RpcLineKind { kRequest, kNotification, kReply, kNone };
RpcLineKind rpcLineKind(const RpcLine& msg);

// replyID: the id of a reply as an integer; nullopt for any other JSON value (a text id
// such as "7" matches no call).
std::optional<int64_t> replyID(const RpcLine& msg);

}  // namespace vantle::core
