// identity.h: the local access token and the agent ID, kept in the data folder.
//
// Both are made once and reused at every later start. Their files have mode 0600; a file
// found with wider permissions is narrowed to 0600 when it is read.
//
//   auto token = loadOrCreateToken(config.dataDir);
//   if (!token) { logLine("failed to generate token:" + token.error().message()); return 1; }
//   if (token->notSaved) { /* the token holds for this run only */ }
//   std::string agentID = loadOrCreateAgentID(config.dataDir);
#pragma once

#include <optional>
#include <string>

#include "agent/platform/error.h"

namespace vantle::core {

// kTokenFileName, kAgentIDFileName: the files inside the data folder.
inline constexpr const char* kTokenFileName = ".vantle-token";
inline constexpr const char* kAgentIDFileName = "agent_id";

// AccessToken: the local access token and, when it was made anew and could not be
// written, why (the token then holds for this run only).
struct AccessToken {
  std::string token;
  std::optional<Error> notSaved;
};

// loadOrCreateToken: the token in <dataDir>/.vantle-token, trimmed; when the file is
// missing, unreadable or blank, a new one (24 random bytes as unpadded URL-safe base64, 32
// characters) written with a line feed. A failed write is a warning ("warning: could not
// save token: <error>"), kept in notSaved, and the new token is still used. The only error
// is a failing random source. Never logs the token.
Result<AccessToken> loadOrCreateToken(const std::string& dataDir);

// loadOrCreateAgentID: the UUID in <dataDir>/agent_id, trimmed; when missing or blank, a
// new version-4 UUID written with a line feed. A failed write is a warning and the new ID
// is used for this run (another is made at the next start).
std::string loadOrCreateAgentID(const std::string& dataDir);

}  // namespace vantle::core
