// message_api_test_util.h: a session manager, message store, session files and
// transaction cache in a scratch folder, wired as the server wires them, for the tests of
// the message, send and permission endpoints. The backend history is a list the test
// sets; the backend is a double whose Steer answer the test chooses; saves can be made to
// fail; `restart` builds everything again on the same folder, as a new process would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_test_util.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/txn_cache.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/test_support.h"
#include "agent/claude/claude_backend.h"
#include "agent/server/permission.h"
#include "agent/server/send.h"

namespace vantle::server::testing {

namespace json = boost::json;

// SteerBackend: the Claude backend with its turns replaced: it runs none, records steers
// and answers them with `steers`; everything else (prompt answers among them) is Claude's.
class SteerBackend : public claude::ClaudeBackend {
 public:
  SteerBackend() : ClaudeBackend(claude::ClaudeOptions{}) {}
  int RunTurn(core::Session&, const core::queuedTurn&, bool) override { return 0; }
  bool Steer(core::Session&, const core::queuedTurn& t) override {
    std::lock_guard lock(mu_);
    steered_.push_back(t.prompt);
    return steers.load();
  }
  void Stop(core::Session& s) override { core::markStopped(s); }
  bool ConversationExists(const core::Session&) const override { return true; }
  core::HistorySource ReadHistory(const std::string& sessionId, core::Session*) override {
    return history(sessionId);
  }
  std::vector<std::string> steered() const {
    std::lock_guard lock(mu_);
    return steered_;
  }
  std::atomic<bool> steers{true};
  // history: the conversation's transcript, as the test sets it.
  std::function<core::HistorySource(const std::string& sessionId)> history;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steered_;
};

// postRequest, getRequest: a request for `target` as the session router passes it.
inline std::unique_ptr<Request> postRequest(const std::string& target, const std::string& body) {
  auto r = std::make_unique<Request>();
  r->setMethod("POST");
  EXPECT_TRUE(r->setTarget(target));
  r->setBodyReader(std::make_unique<StringBodyReader>(body), body.size());
  return r;
}
inline std::unique_ptr<Request> getRequest(const std::string& target) {
  auto r = std::make_unique<Request>();
  EXPECT_TRUE(r->setTarget(target));
  return r;
}

// replyJSON: a recorded reply's body as an object (empty when it is none).
inline json::object replyJSON(const ResponseRecorder& w) {
  boost::system::error_code ec;
  json::value v = json::parse(w.body, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// replyError: a recorded reply's "error" text ("" when there is none).
inline std::string replyError(const ResponseRecorder& w) {
  json::object o = replyJSON(w);
  auto* e = o.if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : std::string();
}

// postPermission: the permission endpoint's reply to `body` for session `s`.
inline ResponseRecorder postPermission(const PermissionContext& ctx, core::Session& s, const std::string& body) {
  ResponseRecorder w;
  auto r = postRequest("/v2/sessions/" + s.id + "/permission", body);
  handlePermission(ctx, *r, w, s.id);
  return w;
}

// shownRequestId: the requestId of the prompt `s` shows, "" when none.
inline std::string shownRequestId(core::Session& s) {
  std::lock_guard lock(s.mu);
  return s.pendingPermission ? s.pendingPermission->requestId : std::string();
}

// transcriptMessages: n alternating user / assistant messages numbered from 1.
inline std::vector<core::Message> transcriptMessages(int n) {
  std::vector<core::Message> out;
  for (int i = 1; i <= n; ++i) {
    core::Message m{.msgSeq = i,
                    .role = i % 2 ? "user" : "assistant",
                    .status = "complete",
                    .ts = 1000 + i,
                    .cliUuid = "u" + std::to_string(i)};
    m.content.push_back({.type = "text", .text = "m" + std::to_string(i)});
    out.push_back(std::move(m));
  }
  return out;
}

class ApiFixture {
 public:
  static constexpr const char* kId = "11111111-2222-4333-8444-555555555555";

  // failableSaves: metadata saves go through a hook that `failSaves` fails, so they are
  // written at once rather than with the send's other writes.
  explicit ApiFixture(bool failableSaves = true) : failableSaves_(failableSaves) {
    build();
    session = manager->CreateWithID(kId, {.project = dir.path()});
    EXPECT_TRUE(session);
  }

  // The session another fixture made in `root`, loaded from there; saves are not failable.
  explicit ApiFixture(std::string root) : failableSaves_(false), root_(std::move(root)) {
    (void)removeAllNoFollow(dir.path());  // unused; gone even if this process is killed
    build();
    EXPECT_TRUE(manager->Load());
    session = manager->Get(kId);
    EXPECT_TRUE(session);
  }

  // restart: drops the manager, the store and the caches, and loads again from disk.
  void restart() {
    session.reset();
    store.reset();
    files.reset();
    manager.reset();
    txns.reset();
    build();
    EXPECT_TRUE(manager->Load());
    session = manager->Get(kId);
    EXPECT_TRUE(session);
  }

  void setHistory(std::vector<core::Message> m, std::vector<core::CompactionMarker> markers = {}) {
    {
      std::lock_guard lock(mu_);  // taken inside the store's entry lock by a reload
      history_.messages = std::move(m);
      history_.markers = std::move(markers);
      ++version_;
    }
    if (store) store->Invalidate(kId);
  }

  SendContext sendContext() {
    return {.manager = manager.get(),
            .store = store.get(),
            .files = files.get(),
            .txns = txns.get(),
            .scheduleQueue = [this](const std::shared_ptr<core::Session>&) { ++schedules; },
            .appendPending = appendPending,
            .writeSendReceipt = writeSendReceipt};
  }

  // send: one POST to the send endpoint.
  ResponseRecorder send(const std::string& body, const std::string& id = kId) {
    ResponseRecorder w;
    auto r = postRequest("/v2/sessions/" + id + "/send", body);
    handleV2SessionSend(sendContext(), *r, w, id);
    return w;
  }

  // pendingLines: the pending file's lines.
  std::vector<std::string> pendingLines() {
    std::vector<std::string> out;
    std::string text = readFile(files->pendingPath(kId)).value_or("");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  // queue: the session's queue as (prompt, held) pairs.
  std::vector<std::pair<std::string, bool>> queue() {
    std::lock_guard lock(session->mu);
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& t : session->queue) out.emplace_back(t.prompt, t.held);
    return out;
  }

  // events: the names of the frames broadcast since the last call.
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const auto& e : events.take()) {
      if (e.name != "sessions_update") out.push_back(e.name);
    }
    return out;
  }

  // sessionFiles: every file of the sessions folder with its bytes, to show nothing moved.
  std::map<std::string, std::string> sessionFiles() {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
      for (const std::string& name : listDir(d).value_or(std::vector<std::string>{})) {
        std::string p = joinPath(d, name);
        if (isDir(p)) {
          walk(p);
        } else {
          out[p] = readFile(p).value_or("<unreadable>");
        }
      }
    };
    walk(manager->SessionsDir());
    return out;
  }

  ::vantle::testing::TempDir dir;
  core::testing::EventRecorder events;
  std::shared_ptr<SteerBackend> backend = std::make_shared<SteerBackend>();
  std::atomic<bool> failSaves{false};
  std::atomic<int> schedules{0};
  decltype(SendContext::appendPending) appendPending{};
  decltype(SendContext::writeSendReceipt) writeSendReceipt{};

  std::unique_ptr<core::SessionManager> manager;
  std::unique_ptr<core::SessionFiles> files;
  std::unique_ptr<core::MessageStore> store;
  std::unique_ptr<core::TxnCache> txns;
  std::shared_ptr<core::Session> session;

 private:
  void build() {
    backend->history = [this](const std::string& id) -> core::HistorySource {
      std::lock_guard lock(mu_);
      if (id != kId) return core::TranscriptFile{};
      // The version makes the stand-in path's stamp change with every new history.
      return core::TranscriptFile{.path = joinPath(root(), "transcript-" + std::to_string(version_)),
                                  .newReader = [this]() -> core::TranscriptReader {
                                    return [this](const std::string&) {
                                      std::lock_guard lock(mu_);
                                      return history_;
                                    };
                                  }};
    };
    auto registry = std::make_shared<core::BackendRegistry>();
    registry->Register(backend);
    manager = std::make_unique<core::SessionManager>(core::SessionManagerOptions{
        .dataDir = root(),
        .tempRoot = root(),
        .services = {.hub = &events.hub(), .backends = registry},
        .writeFile = !failableSaves_ ? decltype(core::SessionManagerOptions::writeFile){}
                                     : [this](const std::string& path, std::string_view data,
                                              mode_t mode) -> Status {
          if (failSaves.load()) return fail("disk full");
          return writeAtomicFile(path, data, mode);
        }});
    files = std::make_unique<core::SessionFiles>(core::SessionFilesOptions{.dataDir = root()});
    store = std::make_unique<core::MessageStore>(core::MessageStoreOptions{
        .manager = manager.get(),
        .files = files.get(),
        .bootNonce = "b00t"});
    txns = std::make_unique<core::TxnCache>();
  }

  const std::string& root() const { return root_.empty() ? dir.path() : root_; }

  bool failableSaves_ = true;
  std::string root_;
  std::mutex mu_;
  core::BackendHistory history_;
  int version_ = 0;
};

}  // namespace vantle::server::testing
