// message_api_test_util.h: a session manager, message store, session files and
// transaction cache in a scratch folder, wired as the server wires them, for the tests of
// the message, send and permission endpoints. The backends are the ones start-up registers;
// the Claude CLI is the fake program tests/fakes/fake_claude.js, which keeps every line it
// reads, and the history is a Claude transcript the test writes in a scratch home. Saves
// can be made to fail; `restart` builds everything again on the same folder, as a new
// process would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/txn_cache.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/test_support.h"
#include "agent/platform/time_util.h"
#include "agent/server/permission.h"
#include "agent/server/send.h"
#include "agent/server/startup_backends.h"
#include "agent/server/startup_backends_test_util.h"

namespace vantle::server::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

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

// transcriptTime: a Claude transcript's time stamp of `ms` (milliseconds since the epoch).
inline std::string transcriptTime(int64_t ms) {
  std::string whole = rfc3339(fromUnixMillis(ms - ms % 1000));
  whole.pop_back();  // the "Z"
  return fmt::format("{}.{:03}Z", whole, ms % 1000);
}

// transcriptText: the transcript the Claude CLI writes for `messages` (text blocks only)
// with the compaction `markers` between them, in the project folder `cwd`. A message
// without a time gets a line without one.
inline std::string transcriptText(const std::vector<core::Message>& messages,
                                  const std::vector<core::CompactionMarker>& markers,
                                  const std::string& cwd) {
  std::string out;
  size_t marker = 0;
  auto stamp = [](json::object& line, int64_t ts) {
    if (ts != 0) line["timestamp"] = transcriptTime(ts);
  };
  auto markersUpTo = [&](int64_t count) {
    for (; marker < markers.size() && markers[marker].afterMsgSeq <= count; ++marker) {
      json::object line{{"type", "system"}, {"subtype", "compact_boundary"}, {"cwd", cwd}};
      out += jsonEncode(line) + "\n";
    }
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    markersUpTo(static_cast<int64_t>(i));
    const core::Message& m = messages[i];
    std::string text;
    for (const auto& b : m.content) text += b.text;
    json::object line{{"type", m.role}, {"cwd", cwd}};
    if (m.role == "user") {
      if (!m.cliUuid.empty()) line["uuid"] = m.cliUuid;
      line["message"] = json::object{{"role", "user"}, {"content", text}};
    } else {
      line["uuid"] = "line-" + std::to_string(i);
      line["message"] = json::object{{"id", m.cliUuid.empty() ? "msg-" + std::to_string(i) : m.cliUuid},
                                     {"role", "assistant"},
                                     {"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
    }
    stamp(line, m.ts);
    out += jsonEncode(line) + "\n";
  }
  // Markers at or past the end stand after the last message.
  markersUpTo(std::numeric_limits<int64_t>::max());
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

  ~ApiFixture() {
    endTurn();
    shutDownBackends();
  }

  // restart: drops the manager, the store and the caches, and loads again from disk.
  void restart() {
    endTurn();
    shutDownBackends();
    session.reset();
    turns.reset();
    store.reset();
    files.reset();
    manager.reset();
    txns.reset();
    build();
    EXPECT_TRUE(manager->Load());
    session = manager->Get(kId);
    EXPECT_TRUE(session);
  }

  // transcriptPath: where the Claude CLI keeps the session's conversation.
  std::string transcriptPath() const {
    return joinPath(joinPath(root(), "home/.claude/projects/-project"), std::string(kId) + ".jsonl");
  }

  // setHistory: the CLI's transcript holds `m` with `markers` (a marker past the end stands
  // after the last message).
  void setHistory(std::vector<core::Message> m, std::vector<core::CompactionMarker> markers = {}) {
    writeTranscript(transcriptText(m, markers, root()));
  }
  void writeTranscript(const std::string& text) {
    EXPECT_TRUE(mkdirAll(dirName(transcriptPath()), 0700));
    EXPECT_TRUE(writeAtomicFile(transcriptPath(), text, 0600));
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

  // startTurn: the head of the queue runs as the turn loop runs it, on a thread of its own,
  // with the fake CLI; true once the CLI has read the turn's message (and sent `cliAsks`).
  bool startTurn() {
    if (turn_.joinable()) return false;
    turn_ = std::thread([this] { turns->processQueue(session); });
    return ::vantle::testing::waitUntil([this] { return pathExists(dir / "cli.started"); }, 60s);
  }

  // shutDownBackends: as at the server's shutdown, so that no watcher of a backend (the
  // Claude backend's workflow watchers) reads a session or the manager once they go.
  void shutDownBackends() {
    if (!manager) return;
    for (const auto& backend : manager->services().backends->all()) backend->Shutdown();
  }

  // endTurn: stops the running turn and waits for its end; the CLI has then logged every
  // line it read.
  void endTurn() {
    if (!turn_.joinable()) return;
    turns->Stop(*session);
    turn_.join();
  }

  // cliLines: the lines the CLI read, whole; of `type` only when it is given.
  std::vector<json::object> cliLines(std::string_view type = {}) {
    std::vector<json::object> out;
    std::string text = readFile(dir / "cli.log").value_or("");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      auto v = jsonParse(text.substr(at, nl - at));
      at = nl + 1;
      if (v && v->is_object() && (type.empty() || jsonString(v->as_object(), "type") == type)) {
        out.push_back(v->as_object());
      }
    }
    return out;
  }

  // cliUserTexts: the texts of the user messages the CLI read.
  std::vector<std::string> cliUserTexts() {
    std::vector<std::string> out;
    for (const auto& line : cliLines("user")) {
      std::string text;
      if (const json::object* m = jsonObject(line, "message"); m && m->contains("content")) {
        const json::value& c = m->at("content");
        if (c.is_string()) text = std::string(c.as_string());
        if (c.is_array()) {
          for (const auto& b : c.as_array()) {
            if (b.is_object()) text += jsonString(b.as_object(), "text");
          }
        }
      }
      out.push_back(text);
    }
    return out;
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

  // events: the names of the frames broadcast since the last call, without the session
  // list's and a running turn's own stream.
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const auto& e : events.take()) {
      if (e.name != "sessions_update" && e.name != "stream") out.push_back(e.name);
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
  std::atomic<bool> failSaves{false};
  // beforeSave: runs before each failable metadata save with the file's path and bytes;
  // set before anything runs that saves.
  std::function<void(const std::string& path, std::string_view data)> beforeSave{};
  std::atomic<int> schedules{0};
  decltype(SendContext::appendPending) appendPending{};
  decltype(SendContext::writeSendReceipt) writeSendReceipt{};
  // cliAsks, cliClosesInput: what the next CLI does after the turn's message (the
  // converse mode of the fake): the control requests it sends, and whether it then closes
  // its input.
  std::string cliAsks = "[]";
  bool cliClosesInput = false;
  // beforeSpawn: runs on the turn's thread before each CLI is started, with what it starts;
  // set before anything runs a turn.
  std::function<void(SpawnOptions&)> beforeSpawn{};

  // failedSends: the texts of the sends a turn's end recorded as never run, in order.
  std::vector<std::string> failedSends() {
    std::lock_guard lock(failedMu_);
    return failedSends_;
  }

  std::unique_ptr<core::SessionManager> manager;
  std::unique_ptr<core::SessionFiles> files;
  std::unique_ptr<core::MessageStore> store;
  std::unique_ptr<core::TxnCache> txns;
  std::unique_ptr<core::TurnQueue> turns;
  std::shared_ptr<core::Session> session;

 private:
  void build() {
    const std::string home = joinPath(root(), "home");
    claude::ClaudeOptions claudeOptions{
        .claudeBin = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_claude.js",
        .home = [home] { return home; },
        .command = [this, home](SpawnOptions& opt) {
          std::vector<std::string> env;
          for (const std::string& e : *opt.env) {
            if (!e.starts_with("HOME=")) env.push_back(e);
          }
          env.insert(env.end(), {"HOME=" + home, "FAKE_CLAUDE_MODE=converse",
                                 "FAKE_CLAUDE_LOG=" + (dir / "cli.log"),
                                 "FAKE_CLAUDE_STARTED=" + (dir / "cli.started"), "FAKE_CLAUDE_ASK=" + cliAsks,
                                 std::string("FAKE_CLAUDE_CLOSE_INPUT=") + (cliClosesInput ? "1" : "0")});
          opt.env = std::move(env);
          if (beforeSpawn) beforeSpawn(opt);
        }};
    core::TurnHooks turnHooks;
    turnHooks.recordFailedSend = [this](const std::string&, const core::PendingEntry& send) {
      std::lock_guard lock(failedMu_);
      failedSends_.push_back(send.text);
      return true;
    };
    core::Services services{
        .hub = &events.hub(),
        .backends = startupBackends(std::move(claudeOptions),
                                    codex::CodexOptions{.codexBin = joinPath(root(), "no-codex")},
                                    cursor::CursorOptions{.bin = joinPath(root(), "no-cursor")})
                        .registry,
        .turnHooks = std::move(turnHooks)};
    manager = std::make_unique<core::SessionManager>(core::SessionManagerOptions{
        .dataDir = root(),
        .tempRoot = root(),
        .services = std::move(services),
        .writeFile = !failableSaves_ ? decltype(core::SessionManagerOptions::writeFile){}
                                     : [this](const std::string& path, std::string_view data,
                                              mode_t mode) -> Status {
          if (beforeSave) beforeSave(path, data);
          if (failSaves.load()) return fail("disk full");
          return writeAtomicFile(path, data, mode);
        }});
    files = std::make_unique<core::SessionFiles>(core::SessionFilesOptions{.dataDir = root()});
    store = std::make_unique<core::MessageStore>(core::MessageStoreOptions{
        .manager = manager.get(),
        .files = files.get(),
        .bootNonce = "b00t"});
    txns = std::make_unique<core::TxnCache>();
    turns = std::make_unique<core::TurnQueue>(core::TurnQueueOptions{.manager = manager.get()});
  }

  const std::string& root() const { return root_.empty() ? dir.path() : root_; }

  bool failableSaves_ = true;
  std::string root_;
  std::mutex failedMu_;
  std::vector<std::string> failedSends_;
  std::thread turn_;
};

}  // namespace vantle::server::testing
