// cursor_connection.h: starting a Cursor agent process and the ACP handshake every one of
// them goes through (the sessions' own, model discovery's and the thread listing's).
//
// The handshake sends "initialize" (protocol version 1, no file system, terminal or
// terminal-login abilities), requires protocol version 1 back, and authenticates with the
// method chooseAuthMethod picks, when there is one. Any failure after the start closes the
// process before it is returned.
//
//   auto conn = startCursorConnection({.bin = options.bin, .dir = folder, .version = v});
//   if (!conn) return fail(conn.error());
//   bool lists = capabilityAdvertised(conn->init.listCapability);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/turn/backend.h"
#include "agent/cursor/cursor_rpc.h"

namespace vantle::cursor {

// CursorAuthMethod: one entry of the agent's authMethods.
struct CursorAuthMethod {
  std::string id{};
  std::string type{};
};

// CursorInit: what the agent answered to "initialize". The session capabilities are kept
// as the raw JSON text they came in ("" when absent).
struct CursorInit {
  int64_t protocolVersion = 0;
  bool loadSession = false;
  bool promptImage = false;
  std::string listCapability{};
  std::string resumeCapability{};
  std::string closeCapability{};
  std::vector<CursorAuthMethod> authMethods{};
  std::string agentName{};
  std::string agentVersion{};
};

// parseCursorInit: the reply's fields; members of another type count as absent.
CursorInit parseCursorInit(const boost::json::value& result);

// capabilityAdvertised: a raw capability that is neither empty nor "null" once trimmed.
bool capabilityAdvertised(std::string_view raw);

// chooseAuthMethod: the first method whose type is not "terminal", replaced by one with
// the id "cursor_login" wherever it stands; "" when none is left.
std::string chooseAuthMethod(const std::vector<CursorAuthMethod>& methods);

struct CursorConnectOptions {
  std::string bin{};
  std::string dir{};
  std::string version{};  // clientInfo.version: this agent's build
  NotifyCallback onNotify{};
  RequestCallback onRequest{};
  std::function<void(CursorRPC&)> configure{};
  std::function<void(SpawnOptions&)> command{};  // tests: the child's environment
  std::chrono::milliseconds initTimeout{30'000};
  std::chrono::milliseconds authTimeout{60'000};
};

struct CursorConnected {
  std::shared_ptr<CursorRPC> rpc;
  CursorInit init;
};

// startCursorConnection: the started and handshaken process. Errors: the start's, "Cursor
// ACP initialize failed: <why>", "Cursor ACP protocol <n> is unsupported", "Cursor
// authentication failed (run `agent login`): <why>".
Result<CursorConnected> startCursorConnection(CursorConnectOptions options);

}  // namespace vantle::cursor
