// backend_capabilities.h: what a backend may offer beside the Backend core.
//
// Every backend implements core::Backend (backend.h). What only some CLIs can do is an
// interface of its own here, which a backend offers by deriving from it; a caller asks
// with `offered`, and a backend that does not offer it is simply not asked, so no backend
// carries empty or constant answers for another CLI's abilities.
//
//   class ClaudeBackend : public core::Backend, public core::Steering, ... {};
//   if (auto* steering = core::offered<core::Steering>(backend.get())) steering->Steer(s, turn);
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/config/config.h"
#include "agent/core/store/history_source.h"
#include "agent/core/turn/backend_threads.h"
#include "agent/platform/error.h"

namespace vantle::core {

class Backend;
class Session;
class SessionManager;
struct QueuedTurn;

// offered: `backend` as the capability `C` when it offers it, else nullptr (also for a
// null backend).
template <class C>
C* offered(Backend* backend) {
  return dynamic_cast<C*>(backend);
}
template <class C>
const C* offered(const Backend* backend) {
  return dynamic_cast<const C*>(backend);
}

// Steering: a backend whose running turn can take a further user message. A send to a
// backend without it waits in the queue without asking.
class Steering {
 public:
  virtual ~Steering() = default;
  // Steer: tries to deliver a further user message into the running turn; true when it
  // went in, false leaves it to the queue. Called by the send handler with the session's
  // sendMu held and no other lock: the dispatch lock is let go around it (the lock order
  // is at Session's locks, session.h).
  virtual bool Steer(Session& session, const QueuedTurn& turn) = 0;
};

// TurnWatching: a backend that watches a turn from beside its CLI (Claude: the workflow
// journals).
class TurnWatching {
 public:
  virtual ~TurnWatching() = default;
  // TurnStarting: the session's turn is about to run: from the turn task, before the
  // session is saved, under the session's dispatch lock (so it must not take it, the
  // session's mu or the manager's lock).
  virtual void TurnStarting(const std::shared_ptr<Session>& session) = 0;
};

// LiveSettings: a backend whose running CLI can take a changed model or permission mode;
// one without it gets them with the next turn.
class LiveSettings {
 public:
  virtual ~LiveSettings() = default;
  // SettingsChanged: the session's saved model or permission mode changed (an empty
  // value: unchanged); the backend tells a running CLI that can take the change. Called by
  // the settings endpoint with no lock held.
  virtual void SettingsChanged(const Config& config, Session& session, std::string_view model,
                               std::string_view permissionMode) = 0;
};

// HistoryBlob: an image of a conversation's history, as the phone fetches it by its ID.
struct HistoryBlob {
  std::string mediaType{};
  std::string data{};  // the bytes; empty when the history holds no such image
};

// ConversationFiles: a backend whose CLI keeps its conversations in files of its own that
// the agent reads. A backend without it holds each conversation in its CLI (it exists
// while the session names it), records no project of its own for one, keeps no list on
// disk and no images the phone fetches.
class ConversationFiles {
 public:
  virtual ~ConversationFiles() = default;
  // ConversationExists: whether the CLI still holds the session's conversation, so that a
  // turn resumes it; false makes the turn start it anew.
  virtual bool ConversationExists(const Session& session) const = 0;
  // ThreadProject: the project folder the CLI recorded for the conversation `threadId`
  // (already accepted by AcceptThreadId), for a resume that names none; "" when it
  // recorded none.
  virtual std::string ThreadProject(std::string_view threadId) const = 0;
  // StoredConversations: the newest `limit` conversations (all when `limit` is 0 or
  // less) that the CLI keeps on disk, of every project, newest first.
  virtual std::vector<StoredConversation> StoredConversations(int limit) const = 0;
  // ReadBlob: the image `blobId` of the history of `sessionId`, as the CLI keeps it; asked
  // of the session's backend, or the registry's default for an ID that no session has. An
  // error when the history cannot be read.
  virtual Result<HistoryBlob> ReadBlob(const std::string& sessionId, std::string_view blobId) = 0;
};

// McpServerList: a backend whose CLI uses MCP servers that are ours to show.
class McpServerList {
 public:
  virtual ~McpServerList() = default;
  // McpServers: the names of the MCP servers the CLI can use in the stored `project`, for
  // the session list. Called on the event loop too, so it must not wait on a file.
  virtual std::vector<std::string> McpServers(const std::string& project) const = 0;
  // UserMcpServers: the MCP servers of the user's own MCP files, for "/info".
  virtual std::vector<std::string> UserMcpServers() const = 0;
};

// ProjectListings: a backend that lists, for the phone's new-session and resume forms, the
// projects of the projects folder and the conversations its CLI keeps on disk, each
// conversation marked with whether `manager` has its session. Each listing is read anew
// at every call and is a JSON list, [] when folders or files are missing.
class ProjectListings {
 public:
  virtual ~ProjectListings() = default;
  // ProjectsListing: every project with the MCP servers it can use.
  virtual boost::json::array ProjectsListing() const = 0;
  // ConversationsListing: the newest conversations of `project`.
  virtual boost::json::array ConversationsListing(std::string_view project, const SessionManager& manager) const = 0;
  // AllConversationsListing: the newest conversations of every project.
  virtual boost::json::array AllConversationsListing(const SessionManager& manager) const = 0;
};

// RateLimitReport: a backend whose CLI reports its rate limits.
class RateLimitReport {
 public:
  virtual ~RateLimitReport() = default;
  // LastRateLimit: the JSON text of the last rate-limit event seen in this run, for a new
  // event stream and "/info"; nullopt when none.
  virtual std::optional<std::string> LastRateLimit() const = 0;
  // UsageLimits: the limit record of "/usage" (a BackendLimits); nullopt when none is
  // known.
  virtual std::optional<boost::json::value> UsageLimits() const = 0;
};

}  // namespace vantle::core
