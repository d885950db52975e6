/*
 * Drives the session endpoints through their real handlers, session manager and message store,
 * over a temporary directory that holds the projects, the CLI transcripts and the uploads. The Api
 * fixture wires these parts together, and its call() sends the collection path to handleSessions
 * and other targets through the session sub-router. Tests then compare the reply with the
 * session's fields, the files on disk and the recorded events. Taking the events empties the
 * recorder, so a broadcast count covers what happened since the previous take. Session fields that
 * handlers change under s->mu are mostly read under that lock here too.
 */
#include "agent/server/sessions_api.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "agent/claude/claude_models.h"
#include "agent/core/config/config.h"
#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"
#include "agent/server/reply_budget.h"
#include "agent/server/session_fields.h"
#include "agent/server/startup_backends.h"
#include "agent/server/startup_backends_test_util.h"

namespace vantle::server {
namespace {

using core::testing::EventRecorder;
using vantle::testing::TempDir;

// The letters in lower case matter: ChecksInOrder upper-cases this ID to get a second spelling of
// the same conversation.
constexpr std::string_view kConv = "0f8fad5b-d9cb-469f-a165-70867728950e";

// RecordingInput: a running CLI's standard input that keeps every line.
class RecordingInput : public core::CliInputWriter {
 public:
  // as_object throws for anything but a JSON object, so a line of another kind ends the test
  // instead of being recorded.
  Status writeJSON(const boost::json::value& v) override {
    lines.push_back(v.as_object());
    return {};
  }
  std::vector<boost::json::object> lines;
};

// kFakeCodex: the repository's fake app server; its threads' histories are the file
// FAKE_CODEX_HISTORY names.
const std::string kFakeCodex = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js";

// Clis: the backends' CLIs as start-up found them.
struct Clis {
  std::string codexBin = kFakeCodex;
  std::string codexVersion{};
  // An empty name counts as not installed: creating a Cursor session then answers 400.
  std::string cursorBin{};
};

// startupServices: services with the backends `vantle run` registers, of these CLIs; the
// Claude CLI's transcripts are under `home`.
core::Services startupServices(core::Hub& hub, const Clis& clis, const std::string& home) {
  // home is captured by value, so the callback stays usable after the caller's argument is gone.
  // Of the StartupBackends just the registry is passed on, which is how the session manager
  // reaches the three backends.
  return {.hub = &hub,
          .backends = startupBackends(claude::ClaudeOptions{.home = [home] { return home; }},
                                      codex::CodexOptions{.codexBin = clis.codexBin, .codexVersion = clis.codexVersion},
                                      cursor::CursorOptions{.bin = clis.cursorBin})
                          .registry};
}

// api and the store hold pointers to this object's own members, so an Api has to stay where it was
// built: a copied or moved one would still point into the first.
struct Api {
  explicit Api(Clis c = {}) : clis(std::move(c)) {
    // The manager gets the same folder as its projectsDir option. The two must agree, or a project
    // name would mean one place to the handlers and another to the manager.
    config.projectsDir = dir / "projects";
    (void)mkdirAll(config.projectsDir, 0755);
    (void)mkdirAll(dir / "tmp", 0755);
    api = std::make_shared<SessionsApi>(SessionsApi{
        .manager = &manager,
        .hub = &events.hub(),
        .store = &store,
        .files = &files,
        .config = &config,
        .uploadsDir = dir / "uploads",
        .largeReplies = &largeReplies});
    // sessionApiRoutes leaves messages, send, blob, fileViewToken and permission unset, so their
    // paths answer 404 in this fixture.
    routes = sessionRouter(sessionApiRoutes(api));
  }

  struct Reply {
    int status;
    std::string body;
    Headers headers;
  };
  // Runs the request to its end on the test's own thread, so a caller must not hold s->mu around
  // it: handlers such as handleSessionUpdate take that lock. The target has to be exactly
  // "/v2/sessions" to reach the collection handler. An empty body is never set on the request,
  // which is how the tests send a request without one.
  Reply call(std::string method, std::string target, std::string body = "") {
    Request r;
    EXPECT_TRUE(r.setTarget(target));
    r.setMethod(std::move(method));
    if (!body.empty()) r.setBody(body);
    ResponseRecorder w;
    if (target == "/v2/sessions") {
      handleSessions(*api, r, w);
    } else {
      routes(r, w);
    }
    return {w.code, w.body, w.headers};
  }
  // A body that is not JSON fails the expectation and yields a null value; a caller's at() on that
  // throws, so the test stops there.
  boost::json::value json(const Reply& r) {
    auto v = jsonParse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : boost::json::value();
  }
  // Drops the events of other names along with those it counts, so a test that wants to see them
  // must take them first.
  int sessionListBroadcasts() {
    int n = 0;
    for (const auto& e : events.take()) n += e.name == "sessions_update";
    return n;
  }

  // From here on the order of declaration is the order of construction: manager needs dir, events
  // and clis, files asks manager for its data folder, and store points at manager and files.
  // Destruction runs backwards, so the routes and api go before the parts they point to. Moving a
  // member above one it uses would read an object that does not exist yet.
  TempDir dir;
  core::Config config;
  EventRecorder events;
  Clis clis;
  core::SessionManager manager{{.dataDir = dir / "data",
                                .projectsDir = dir / "projects",
                                .tempRoot = dir / "tmp",
                                .services = startupServices(events.hub(), clis, dir / "home")}};
  core::SessionFiles files{{.dataDir = manager.DataDir()}};
  core::MessageStore store{{.manager = &manager, .files = &files}};
  ReplyBudget largeReplies{kLargeReplyBytes};

  // writeTranscript: the Claude CLI's transcript of conversation `id`, recorded in the
  // project folder `cwd`: `n` user messages `text`, last written at `modifiedMs`
  // (milliseconds since the epoch; 0: now).
  void writeTranscript(const std::string& id, int n, const std::string& cwd = "/home/u/p",
                       const std::string& text = "hi", int64_t modifiedMs = 0) {
    // One JSON line per message, numbered u0, u1 and so on, so n is also the message count that
    // the list should report for this conversation.
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines += R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","cwd":)" + jsonQuote(cwd) +
               R"(,"timestamp":"2026-03-01T10:00:00.000Z","message":{"role":"user","content":)" +
               jsonQuote(text) + "}}\n";
    }
    // Each byte that is not a letter or digit becomes a dash: "/home/u/p" gives "-home-u-p". The
    // cast is needed because isalnum is undefined for negative char values.
    std::string name = cwd;  // the CLI's folder name of the project
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    const std::string folder = dir / ("home/.claude/projects/" + name);
    // A failed ASSERT here leaves writeTranscript but not the test that called it; the test goes
    // on, marked as failed.
    ASSERT_TRUE(mkdirAll(folder, 0755));
    const std::string path = joinPath(folder, id + ".jsonl");
    ASSERT_TRUE(writeFileInPlace(path, lines, 0644));
    if (modifiedMs != 0) {
      // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns. The
      // time is set after the write, since writing would move it to now again. The first entry is
      // the access time, the second the modification time.
      const struct timespec at[2] = {{modifiedMs / 1000, modifiedMs % 1000 * 1'000'000},
                                     {modifiedMs / 1000, modifiedMs % 1000 * 1'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at, 0), 0);
    }
  }
  std::shared_ptr<SessionsApi> api;
  Handler routes;
};

TEST(SessionList, EmptyIsAnEmptyList) {
  Api a;
  EXPECT_EQ(a.call("GET", "/v2/sessions").body, "{\"sessions\":[]}\n");
  EXPECT_EQ(a.call("PUT", "/v2/sessions").status, 405);
}

TEST(SessionList, ShowsTheNewestConversationsOnDisk) {
  Api a;
  // One more than the list takes; the oldest is left out.
  for (int i = 0; i <= kListScanLimit; ++i) {
    // i runs from 0 to 200, which makes 201 transcripts, each a whole second newer than the one
    // before. Number 0 is the oldest and falls out, so the list starts at 200 and ends at 1. The
    // zero-padded twelve digits keep the IDs in UUID form.
    a.writeTranscript(fmt::format("00000000-0000-4000-8000-{:012}", i), 1, "/home/u/p", "hi",
                      1'000'000 + i * 1000);
  }
  auto rows = a.json(a.call("GET", "/v2/sessions")).at("sessions").as_array();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kListScanLimit));
  EXPECT_EQ(rows.front().at("id").as_string(), fmt::format("00000000-0000-4000-8000-{:012}", kListScanLimit));
  EXPECT_EQ(rows.back().at("id"), "00000000-0000-4000-8000-000000000001");
}

TEST(SessionList, MergesAgentSessionsWithConversationsOnDisk) {
  Api a;
  vantle::testing::ScopedEnv env;
  const std::string codexHistory = a.dir / "codex-history.json";
  // The Codex thread has no items, and the row expected for local-only carries no msgCount.
  ASSERT_TRUE(writeFileInPlace(codexHistory, R"({"items":[],"turns":[]})", 0644));
  env.set("FAKE_CODEX_HISTORY", codexHistory);
  const std::string merged(kConv);
  auto s = a.manager.CreateWithID(merged, {.project = "", .name = ""});
  auto local = a.manager.CreateWithID("local-only", {.project = "app", .backend = "codex",
                                                     .name = "Local", .model = "gpt-x"});
  ASSERT_TRUE(s && local);
  // Each session's own time: the two may fall in different seconds.
  const int64_t updated = unixMillis(*parseRFC3339(s->updatedAt));
  const int64_t localUpdated = unixMillis(*parseRFC3339(local->updatedAt));
  // A minute later than the session's own time, so the merged row must take its lastActiveAt from
  // the transcript and sort ahead of local-only. The session has neither name nor project, so its
  // title and folder come from the transcript as well.
  a.writeTranscript(merged, 3, "/home/u/p", "Fix the bug", updated + 60'000);
  const std::string cliOnly = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // One second after the epoch, which puts this conversation last.
  a.writeTranscript(cliOnly, 1, "/home/u/q", "Old talk", 1000);
  (void)a.store.get(merged);
  (void)a.store.get("local-only");

  auto rows = a.json(a.call("GET", "/v2/sessions")).at("sessions").as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the encoded text also fixes the order of the keys and which are left out: the merged
  // row has no backend or model.
  EXPECT_EQ(jsonEncode(rows[0]),
            R"({"id":")" + merged + R"(","source":"merged","title":"Fix the bug",)"
            R"("project":"/home/u/p","lastActiveAt":)" + std::to_string(updated + 60'000) +
            R"(,"msgCount":3,"state":"active"})");
  EXPECT_EQ(jsonEncode(rows[1]),
            R"({"id":"local-only","source":"vantle","title":"Local","project":"app",)"
            R"("backend":"codex","model":"gpt-x","lastActiveAt":)" + std::to_string(localUpdated) +
            R"(,"state":"active"})");
  EXPECT_EQ(jsonEncode(rows[2]),
            R"({"id":")" + cliOnly + R"(","source":"cli","title":"Old talk","project":"/home/u/q",)"
            R"("lastActiveAt":1000,"state":"discovered"})");
}

TEST(SessionCreate, ChecksInOrder) {
  Api a({.codexBin = ""});  // no Codex CLI installed
  const std::string id(kConv);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fromTranscript = a.config.projectsDir + "/from-transcript";
  a.writeTranscript(id, 1, fromTranscript);
  // Several bodies are wrong in two ways, and the error that comes back tells which check ran
  // first. Backend "Claude" with ID "abc" is refused for the backend, Codex with "abc" for the
  // missing CLI, and "abc" with "../x" for the ID. Keep both faults in such a body, or it no
  // longer proves the order.
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {"", 400, "Invalid request"},
      {"[1]", 400, "Invalid request"},
      {R"({"name": 5})", 400, "Invalid request"},
      {R"({"backend": "Claude", "sessionId": "abc"})", 400, "unknown backend"},
      {R"({"backend": "codex", "sessionId": "abc"})", 400,
       "Codex CLI not found — install it or set VANTLE_CODEX_BIN"},
      {R"({"backend": "cursor", "project": "../x"})", 400,
       "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN"},
      {R"({"sessionId": "abc", "project": "../x"})", 400, "invalid session id"},
      {R"({"backend": "claude", "sessionId": "abc"})", 400, "invalid session id"},
      {R"({"project": "../x"})", 400, "invalid project path"},
      {R"({"project": "..old"})", 400, "invalid project path"},
      {R"({"project": "/etc"})", 400, "invalid project path"},
      // A resumed session is held to the same folders as a new one.
      {R"({"project": "../x", "sessionId": ")" + id + R"("})", 400, "invalid project path"},
      {R"({"project": "/etc", "sessionId": ")" + id + R"("})", 400, "invalid project path"},
      {R"({"project": ")" + a.config.projectsDir + R"(/../x", "sessionId": ")" + id + R"("})",
       400, "invalid project path"},
      {R"({"project": "app", "sessionId": ")" + id + R"("})", 200, ""},
      {R"({"project": "app", "name": "A", "permissionMode": "plan"})", 200, ""},
      {"{}", 200, ""},
  };
  for (const Case& c : cases) {
    auto r = a.call("POST", "/v2/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, jsonEncode(boost::json::object{{"error", c.error}}) + "\n") << c.body;
    }
  }
  // The transcript names the folder from-transcript, but the request asked for "app", and the
  // requested project wins.
  auto resumed = a.manager.Get(id);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->project, "app");

  // Three bodies succeed: the resumed ID, the named one and "{}". The refused ones must leave no
  // session behind.
  EXPECT_EQ(a.manager.Count(), 3);
  EXPECT_EQ(a.sessionListBroadcasts(), 3);  // one per session made

  // An ID in upper case resumes the conversation the CLI wrote in lower case, in the
  // transcript's folder.
  a.manager.Delete(id);
  (void)a.events.take();
  // No project is sent this time, so the folder comes from the transcript. The session was deleted
  // first; otherwise its "app" project could answer in the transcript's place.
  auto r = a.json(a.call("POST", "/v2/sessions", R"({"sessionId": ")" + upper + R"("})"));
  EXPECT_EQ(std::string(r.at("id").as_string()), id);
  EXPECT_EQ(r.at("project").as_string(), fromTranscript);
  EXPECT_EQ(a.sessionListBroadcasts(), 1);

  // A transcript's folder outside the projects folder is refused like a requested one;
  // a session's own temporary folder is not.
  a.manager.Delete(id);
  // This goes to another folder name, so the transcript under from-transcript is still on disk.
  // The refusal shows that the one written last decides, because the earlier folder was accepted
  // above.
  a.writeTranscript(id, 1, "/home/u/elsewhere");
  auto refused = a.call("POST", "/v2/sessions", R"({"sessionId": ")" + id + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid project path\"}\n");
  // The refused request made no session, so the ID is still free for the attempt below.
  EXPECT_FALSE(a.manager.Get(id));
  auto scratch = a.manager.Create({});
  ASSERT_TRUE(scratch);
  a.writeTranscript(id, 1, scratch->tempDir);
  EXPECT_EQ(a.call("POST", "/v2/sessions", R"({"sessionId": ")" + id + R"("})").status, 200);
}

TEST(SessionCreate, ResumedConversationsPerBackend) {
  // Executables: the Codex and Cursor CLIs count as installed.
  Api a({.codexBin = kFakeCodex, .codexVersion = "codex-cli 0.177.3", .cursorBin = "sh"});
  const std::string uuid(kConv);
  // One byte more than the 512-byte Cursor ID that is accepted in the table.
  const std::string longId(513, 'a');
  // The backends keep the conversation's ID in different places. By default, with an empty
  // backend, it becomes the session's ID and cliSessionId stays empty; Codex stores it in both;
  // Cursor gives the session an ID of its own and keeps the conversation's in cliSessionId. "abc"
  // is therefore fine for Cursor but refused for Codex.
  struct Case {
    std::string backend, threadId;
    int status;
    bool ownId;  // the session's ID is the conversation's
    bool cliId;  // cliSessionId holds the conversation's ID
  } cases[] = {
      {"", uuid, 200, true, false},
      {"codex", "019a8f5e-0000-7000-8000-000000000001", 200, true, true},
      {"codex", "abc", 400, false, false},
      {"cursor", "abc", 200, false, true},
      {"cursor", std::string(512, 'b'), 200, false, true},
      {"cursor", longId, 400, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.threadId.substr(0, 40));
    boost::json::object req{{"backend", c.backend}, {"sessionId", c.threadId}, {"project", "app"}};
    auto r = a.call("POST", "/v2/sessions", jsonEncode(req));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "{\"error\":\"invalid session id\"}\n");
      continue;
    }
    auto s = a.manager.Get(std::string(a.json(r).at("id").as_string()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id == c.threadId, c.ownId);
    EXPECT_EQ(s->cliSessionId, c.cliId ? c.threadId : "");
    // A resumed session starts at 1 although no turn has run here.
    EXPECT_EQ(s->messageCount, 1);
    EXPECT_EQ(s->project, "app");
  }
}

TEST(SessionCreate, WithTheBackendsTheServerRegisters) {
  Api a;
  core::Config config = a.config;
  // Declared outside the loop because the handlers reach it through a raw pointer, and the PATCH
  // requests after the loop still use the last one.
  std::unique_ptr<core::SessionManager> manager;
  a.api->config = &config;
  // The last two fields have defaults, so the Codex cases can leave them out. The third case pairs
  // a supported version with a bad project, which shows that the version has passed before the
  // project is looked at. "no-such-cursor-agent" shows that a name that cannot be found is treated
  // like no CLI at all.
  struct Case {
    std::string codexBin, codexVersion, body;
    int status;
    std::string error;
    std::string backend = "codex";
    std::string cursorBin = "";
  } cases[] = {
      {"", "", R"({"backend": "codex"})", 400, "Codex CLI not found — install it or set VANTLE_CODEX_BIN"},
      {"sh", "codex-cli 0.151.9", R"({"backend": "codex"})", 400,
       "Codex CLI is older than the supported app-server protocol"},
      {"sh", "codex-cli 0.177.3", R"({"backend": "codex", "project": "../x"})", 400, "invalid project path"},
      {"sh", "codex-cli 0.177.3", R"({"backend": "cursor"})", 400,
       "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN", "cursor"},
      {"sh", "codex-cli 0.177.3", R"({"backend": "cursor"})", 400,
       "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN", "cursor", "no-such-cursor-agent"},
      {"sh", "codex-cli 0.177.3", R"({"backend": "cursor"})", 200, "", "cursor", "sh"},
      {"sh", "codex-cli 0.177.3", R"({"backend": "codex"})", 200, ""},
  };
  std::string codexSession;
  for (const Case& c : cases) {
    manager = std::make_unique<core::SessionManager>(core::SessionManagerOptions{
        .dataDir = a.dir / "data2",
        .services = startupServices(a.events.hub(),
                                    {.codexBin = c.codexBin, .codexVersion = c.codexVersion, .cursorBin = c.cursorBin},
                                    a.dir / "home")});
    // Must follow each replacement directly: the assignment above destroyed the manager that api
    // pointed to.
    a.api->manager = manager.get();
    auto r = a.call("POST", "/v2/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, jsonEncode(boost::json::object{{"error", c.error}}) + "\n") << c.body;
    } else {
      EXPECT_EQ(a.json(r).at("backend"), c.backend.c_str());
      // The Codex success is the last case, so the PATCH requests below reach the same manager
      // that made this session.
      if (c.backend == "codex") codexSession = std::string(a.json(r).at("id").as_string());
    }
  }
  ASSERT_FALSE(codexSession.empty());
  // A Claude model is refused for a Codex session; a model no backend lists is kept.
  auto refused = a.call("PATCH", "/v2/sessions/" + codexSession, R"({"model": ")" + claude::claudeModels()[0].id + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"model belongs to another backend\"}\n");
  EXPECT_EQ(a.call("PATCH", "/v2/sessions/" + codexSession, R"({"model": "gpt-5"})").status, 200);
  // The local manager is destroyed before the fixture, so api is pointed back at the fixture's
  // own.
  a.api->manager = &a.manager;
}

TEST(SessionUpdate, ControlRequestsOnlyWhereTheCliTakesThem) {
  Api a;
  auto s = a.manager.Create({.project = "app"});
  ASSERT_TRUE(s);
  auto input = std::make_shared<RecordingInput>();
  const std::string path = "/v2/sessions/" + s->id;
  // Version 2.1.268 gets no set_model and 2.1.269 does, with or without the suffix; the mode is
  // sent even when the version is empty. A model with a space and a newline is answered with ok
  // but not sent. bypassPermissions goes out as "default", and "auto", which isPermissionMode does
  // not know, is ignored.
  struct Case {
    std::string version;
    bool running;
    std::string body;
    std::vector<std::string> sent;  // subtype and value of each control request
  } cases[] = {
      {"2.1.268 (Claude Code)", true, R"({"model": "opus-x"})", {}},
      {"2.1.269 (Claude Code)", true, R"({"model": "opus-y"})", {"set_model opus-y"}},
      {"2.1.269", true, R"({"model": "bad model\n"})", {}},
      {"2.1.269", false, R"({"model": "opus-z"})", {}},
      {"", true, R"({"permissionMode": "bypassPermissions"})", {"set_permission_mode default"}},
      {"", true, R"({"permissionMode": "auto"})", {}},
      {"", true, R"({"permissionMode": "plan", "name": "N", "effort": "high"})",
       {"set_permission_mode plan"}},
  };
  // Registering a Claude backend again puts it in place of the previous one, so the version
  // changes while the session stays. Settings carry over from round to round, and the checks after
  // the loop read what is left.
  for (const Case& c : cases) {
    // The Claude backend as start-up makes it for a CLI of this version.
    a.manager.services().backends->Register(
        startupBackends(claude::ClaudeOptions{.claudeVersion = c.version}, codex::CodexOptions{}).claude);
    input->lines.clear();
    {
      std::lock_guard lock(s->mu);
      // A null currentStdin stands for a session without a running CLI. The block ends before the
      // request because handleSessionUpdate locks s->mu itself.
      s->currentStdin = c.running ? input : nullptr;
    }
    auto r = a.call("PATCH", path, c.body);
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.body;
    std::vector<std::string> sent;
    for (const auto& line : input->lines) {
      EXPECT_EQ(line.at("type"), "control_request");
      // The length of a UUID in text form, hyphens included.
      EXPECT_EQ(line.at("request_id").as_string().size(), 36u);
      const auto& req = line.at("request").as_object();
      // A control request carries either a model or a mode, so the key that is present picks the
      // value to compare.
      std::string value(req.contains("model") ? req.at("model").as_string()
                                               : req.at("mode").as_string());
      sent.push_back(std::string(req.at("subtype").as_string()) + " " + value);
    }
    EXPECT_EQ(sent, c.sent) << c.version << " " << c.body;
  }
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->model, "opus-z");  // stored whether or not the CLI heard of it
  EXPECT_EQ(s->permissionMode, "plan");
  EXPECT_EQ(s->name, "N");
  EXPECT_EQ(s->effort, "high");
}

TEST(SessionUpdate, StoresBypassWhileTheCliRunsInDefault) {
  Api a;
  auto s = a.manager.Create({.project = "app"});
  auto r = a.call("PATCH", "/v2/sessions/" + s->id, R"({"permissionMode": "bypassPermissions"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(s->permissionMode, "bypassPermissions");
  // Reads the file itself: the handler answers ok after Save has succeeded, so the mode must be on
  // disk by now.
  auto saved = readFile(a.manager.metaPath(s->id));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("bypassPermissions"), std::string::npos);
  EXPECT_EQ(a.call("PATCH", "/v2/sessions/" + s->id, "").body, "{\"error\":\"Invalid request\"}\n");
  // The session is looked up before the body is read, so an unknown ID gives 404 whatever the body
  // holds.
  EXPECT_EQ(a.call("PATCH", "/v2/sessions/nope", "{}").status, 404);
}

TEST(SessionUpdate, RemembersTheModeThatPlanModeCameFrom) {
  Api a;
  auto s = a.manager.Create({.project = "app"});
  ASSERT_TRUE(s);
  const std::string path = "/v2/sessions/" + s->id;
  // The steps build on each other. acceptEdits clears the remembered mode; plan then stores
  // "acceptEdits"; a second plan finds the session already in plan mode and leaves it, where
  // storing again would remember "plan" itself. "auto" is emptied before either branch is reached.
  // default clears the field, and the last plan stores "default".
  struct Case {
    std::string mode;
    std::string before;  // modeBeforePlan after the change
  } cases[] = {
      {"acceptEdits", ""}, {"plan", "acceptEdits"}, {"plan", "acceptEdits"},  // plan again keeps it
      {"auto", "acceptEdits"},                                                  // ignored
      {"default", ""},     {"plan", "default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.call("PATCH", path, R"({"permissionMode": ")" + c.mode + R"("})").status, 200);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->modeBeforePlan, c.before) << c.mode;
  }
}

TEST(SessionUpdate, FreeTextIsCappedOnCreateAndUpdate) {
  Api a;
  auto s = a.manager.Create({.project = "app", .name = "old"});
  ASSERT_TRUE(s);
  const std::string longest(kMaxSessionNameBytes, 'n');
  const std::string word(kMaxSessionWordBytes, 'w');
  // Each cap is tried at its exact length and one byte above. The overlong permissionMode is
  // refused although an unknown short one is ignored, because the length is checked before the
  // mode is.
  struct Case {
    std::string field;
    std::string value;
    std::string error;  // "" when accepted
  } cases[] = {
      {"name", longest, ""},
      {"name", longest + "n", "name too long"},
      {"name", std::string(1000 * 1000, 'n'), "name too long"},
      {"model", word, ""},
      {"model", word + "w", "model too long"},
      {"effort", word + "w", "effort too long"},
      {"permissionMode", word + "w", "permissionMode too long"},
  };
  for (const Case& c : cases) {
    const std::string body = jsonEncode(boost::json::object{{c.field, c.value}});
    for (std::string method : {"PATCH", "POST"}) {
      (void)a.events.take();
      auto r = method == "PATCH" ? a.call("PATCH", "/v2/sessions/" + s->id, body)
                                 : a.call("POST", "/v2/sessions", body);
      SCOPED_TRACE(method + " " + c.field + " of " + std::to_string(c.value.size()));
      EXPECT_EQ(r.status, c.error.empty() ? 200 : 400);
      if (!c.error.empty()) {
        EXPECT_EQ(r.body, jsonEncode(boost::json::object{{"error", c.error}}) + "\n");
        EXPECT_EQ(a.sessionListBroadcasts(), 0);  // nothing changed, nothing told
      }
    }
  }
  // The refused updates came after the accepted ones and must not have touched them, so the
  // longest name and the word still stand.
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->name, longest);
  EXPECT_EQ(s->model, word);
  EXPECT_EQ(a.manager.Count(), 1 + 2);  // the two accepted creates
}

TEST(SessionActions, StopDeletePlanAndNotFound) {
  Api a;
  auto s = a.manager.Create({.project = "app"});
  const std::string id = s->id;
  // Gives the session a pending file, so that the delete below has one to remove.
  ASSERT_TRUE(writeAtomicFile(a.files.pendingPath(id), "{}\n", 0644));
  (void)a.events.take();

  {
    std::lock_guard lock(s->mu);
    core::QueuedTurn queued;
    queued.prompt = "queued";
    queued.userMsgSeq = 1;
    s->queue.push_back(std::move(queued));
  }
  EXPECT_EQ(a.call("POST", "/v2/sessions/" + id + "/stop").body, "{\"ok\":true}\n");
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->queue.empty());  // the backend's Stop ran
    EXPECT_EQ(s->stopVersion, 1u);
  }
  EXPECT_EQ(a.call("POST", "/v2/sessions/" + id + "/plan/dismiss").body, "{\"ok\":true}\n");
  auto ev = a.events.take();
  // The events were last taken before the stop, so this single one also shows that stopping
  // announced nothing.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "plan_dismissed");

  for (std::string form : {"/stop", "/plan/dismiss", "/diff", "/log", "/docs"}) {
    bool post = form == "/stop" || form == "/plan/dismiss";
    auto r = a.call(post ? "POST" : "GET", "/v2/sessions/missing" + form);
    EXPECT_EQ(r.status, 404) << form;
    EXPECT_EQ(r.body, "{\"error\":\"Session not found\"}\n") << form;
  }
  // The session exists; the plain text comes from the router, which has no GET form for a bare ID,
  // unlike the JSON error of a handler.
  EXPECT_EQ(a.call("GET", "/v2/sessions/" + id).body, "404 page not found\n");
  EXPECT_EQ(a.call("PUT", "/v2/sessions/" + id + "/stop").body, "Method not allowed\n");

  EXPECT_EQ(a.call("DELETE", "/v2/sessions/" + id).body, "{\"ok\":true}\n");
  EXPECT_FALSE(a.manager.Get(id));
  EXPECT_FALSE(pathExists(a.files.pendingPath(id)));
  EXPECT_EQ(a.sessionListBroadcasts(), 1);
  EXPECT_EQ(a.call("DELETE", "/v2/sessions/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(a.call("DELETE", "/v2/sessions/..").body, "{\"ok\":true}\n");
  EXPECT_EQ(a.sessionListBroadcasts(), 0);  // nothing to tell about an unknown ID
}

// Documents replies together stay under one bound: past it a request waits for room,
// then is refused, and gets its reply once room is made.
TEST(SessionActions, DocumentsRepliesShareOneBound) {
  Api a;
  auto s = a.manager.Create({.project = "app"});
  ASSERT_TRUE(mkdirAll(a.dir / "projects/app", 0755));
  ASSERT_TRUE(writeAtomicFile(a.dir / "projects/app/plan.md", "# Plan", 0644));
  const std::string docs = "/v2/sessions/" + s->id + "/docs";
  {
    // Takes 64 << 20 = 67,108,864 bytes without waiting and holds them until the block ends. That
    // must leave too little of kLargeReplyBytes for a documents reply, so a larger bound needs a
    // larger number here.
    auto all = a.largeReplies.take(size_t{64} << 20, std::chrono::milliseconds(0));
    ASSERT_TRUE(all);
    auto refused = a.call("GET", docs);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"error\":\"Server busy\"}\n");
  }
  EXPECT_EQ(a.call("GET", docs).body, "[{\"content\":\"# Plan\",\"path\":\"plan.md\"}]\n");
  // The documents reply has given back its share too, once its request was over.
  EXPECT_EQ(a.largeReplies.inUse(), 0u);
}

TEST(SessionActions, WorkFolderViewsAndUploads) {
  Api a;
  vantle::testing::ScopedEnv env;
  // Keeps git from looking for a repository above the temporary directory. If that lay inside a
  // checkout, the diff, branch and log below would come from there instead of being empty.
  env.set("GIT_CEILING_DIRECTORIES", a.dir.path());
  auto s = a.manager.Create({.project = "app"});
  ASSERT_TRUE(mkdirAll(a.dir / "projects/app/docs", 0755));
  ASSERT_TRUE(writeAtomicFile(a.dir / "projects/app/docs/plan.md", "# Plan", 0644));
  const std::string base = "/v2/sessions/" + s->id;

  auto diff = a.call("GET", base + "/diff");
  EXPECT_EQ(diff.status, 200);
  EXPECT_EQ(diff.body, "");
  EXPECT_EQ(diff.headers.get("Content-Type"), "text/plain");
  // has() is checked apart from the value: outside a repository the header is still sent, with
  // nothing in it.
  EXPECT_TRUE(diff.headers.has("X-Git-Branch"));
  EXPECT_EQ(diff.headers.get("X-Git-Branch"), "");
  EXPECT_EQ(a.call("GET", base + "/log").body, "{\"branch\":\"\",\"commits\":[]}\n");
  EXPECT_EQ(a.call("GET", base + "/docs").body,
            "[{\"content\":\"# Plan\",\"path\":\"docs/plan.md\"}]\n");

  // A live work tree takes the place of the project folder.
  ASSERT_TRUE(mkdirAll(a.dir / "wt", 0755));
  ASSERT_TRUE(writeAtomicFile(a.dir / "wt/tree.md", "tree", 0644));
  // From here the views read the work tree, so docs/plan.md disappears from the list although it
  // is still in the project folder.
  s->worktree.store(std::make_shared<const core::WorktreeInfo>(
      core::WorktreeInfo{.path = a.dir / "wt", .branch = "b"}));
  EXPECT_EQ(a.call("GET", base + "/docs").body,
            "[{\"content\":\"tree\",\"path\":\"tree.md\"}]\n");

  ASSERT_TRUE(mkdirAll(a.dir / "uploads", 0755));
  ASSERT_TRUE(writeAtomicFile(a.dir / "uploads/x.png", "PNG", 0644));
  // The file lies directly in the uploads folder, with no session ID in its path.
  EXPECT_EQ(a.call("GET", base + "/uploads/x.png").body, "PNG");
  EXPECT_EQ(a.call("GET", "/v2/sessions/any/uploads/..x.png").status, 404);
  EXPECT_EQ(a.call("GET", "/v2/sessions/any/uploads/a/b").status, 404);
}

}  // namespace
}  // namespace vantle::server
