// tunnel_messages.h: the JSON text frames of the tunnel: the gateway's welcome, its
// request (and cancel) frames, and the agent's reply frames.
//
// Missing members read as empty, zero or false and unknown ones are ignored; a member of
// the wrong type fails the decoding. Reply frames leave out every empty member.
//
//   auto w = parseWelcome(msg.data);
//   if (!w) return fail(w.error().wrap("parse welcome"));
//   conn.sendText(encodeTunnelResponse({.id = req.id, .status = 400}), kWriteTimeout);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle::gateway {

struct WelcomePeer {
  std::string agentId{};
  std::string agentName{};
  std::string userAgent{};
};

struct Welcome {
  std::string slug{};
  std::string agentId{};
  std::string ip{};
  std::string caps{};
  std::vector<WelcomePeer> peers{};
};

Result<Welcome> parseWelcome(std::string_view text);

struct TunnelRequest {
  std::string id{};
  std::string method{};
  std::string path{};
  std::map<std::string, std::string> headers{};
  std::string query{};
  std::string body{};
  std::string bodyBase64{};
  bool cancel = false;
  bool bodyStream = false;
};

Result<TunnelRequest> parseTunnelRequest(std::string_view text);

struct TunnelResponse {
  std::string id{};
  int status = 0;
  std::map<std::string, std::string> headers{};
  std::string body{};
  std::string bodyBase64{};
  bool streaming = false;
  std::string chunk{};
  bool done = false;
};

// encodeTunnelResponse: compact JSON, members in field order, empty ones left out, header
// names sorted.
std::string encodeTunnelResponse(const TunnelResponse& r);

}  // namespace vantle::gateway
