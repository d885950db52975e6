// The threads endpoint: the Claude listing of a project's transcripts, and the Codex and
// Cursor backends' listings through doubles of their providers.
#include "agent/server/threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "agent/server/listing_gate.h"
#include "agent/server/session_wiring.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// FakeCodex: a reachable (or not) app server whose "thread/list" answers `result`.
class FakeCodex : public core::CodexProvider {
 public:
  Result<json::value> codexCall(const core::Config&, std::string_view method, const json::value& params,
                                std::chrono::milliseconds) const override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(method) + " " + jsonEncode(params));
    if (!reachable) return fail("no app server", std::string(core::kBackendUnavailable));
    if (!result) return fail("codex thread/list timed out after 30s", "timeout");
    return *result;
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
  bool reachable = true;
  std::optional<json::value> result;
};

// FakeCursor: an available agent whose connection answers one page per "session/list".
class FakeCursor : public core::CursorProvider {
 public:
  struct State {
    std::string capability = "{}";
    std::vector<std::optional<json::value>> pages;  // nullopt: that request fails
    bool endless = false;                           // every page has a next cursor
    std::vector<std::string> calls;  // the connect and every request
    size_t lists = 0;
    bool closed = false;
  };
  class Conn : public core::CursorConnection {
   public:
    explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~Conn() override { s_->closed = true; }
    std::string listCapability() const override { return s_->capability; }
    Result<json::value> call(std::string_view method, const json::value& params,
                             std::chrono::milliseconds) override {
      s_->calls.push_back(std::string(method) + " " + jsonEncode(params));
      const size_t i = s_->lists++;
      if (s_->endless) {
        return json::value(json::object{
            {"sessions", json::array{json::object{{"sessionId", "c" + std::to_string(i)}}}},
            {"nextCursor", "p" + std::to_string(i)}});
      }
      if (i >= s_->pages.size() || !s_->pages[i]) return fail("cursor session/list failed");
      return *s_->pages[i];
    }

   private:
    std::shared_ptr<State> s_;
  };

  Result<std::unique_ptr<core::CursorConnection>> cursorConnect(const core::Config&,
                                                                const std::string& folder) const override {
    state->calls.push_back("connect " + folder);
    if (!startable) return fail("not found", std::string(core::kBackendUnavailable));
    return std::unique_ptr<core::CursorConnection>(std::make_unique<Conn>(state));
  }
  bool startable = true;
  std::shared_ptr<State> state = std::make_shared<State>();
};

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() {
    env.set("HOME", dir / "home");
    config.projectsDir = dir / "projects";
    config.codexBin = "sh";  // an executable: the Codex CLI counts as installed
    config.codexVersion = "codex-cli 0.152.0";
    config.cursorBin = "sh";  // an executable: the Cursor CLI counts as installed
    EXPECT_TRUE(mkdirAll(joinPath(config.projectsDir, "app"), 0755));
  }

  struct Reply {
    int code;
    std::string body;
  };
  Reply get(const std::string& query, const std::string& method = "GET") {
    Request r;
    r.setMethod(method);
    EXPECT_TRUE(r.setTarget("/v2/threads" + query));
    ResponseRecorder w;
    handleThreads(config, manager, r, w);
    return {w.code, w.body};
  }
  json::value getJSON(const std::string& query, int want = 200) {
    Reply rep = get(query);
    EXPECT_EQ(rep.code, want) << query << " " << rep.body;
    return json::parse(rep.body);
  }

  // transcript: a Claude transcript of the project folder `folderName` written `age` ago.
  void transcript(const std::string& folderName, const std::string& id, std::string_view lines,
                  int64_t ageSeconds) {
    std::string folder = dir / ("home/.claude/projects/" + folderName);
    ASSERT_TRUE(mkdirAll(folder, 0755));
    std::string path = joinPath(folder, id + ".jsonl");
    ASSERT_TRUE(writeFileInPlace(path, lines, 0600));
    const int64_t t = ::time(nullptr) - ageSeconds;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string appFolderName() { return claudeFolder(joinPath(config.projectsDir, "app")); }
  static std::string claudeFolder(std::string path) {
    for (char& c : path) {
      if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    return path;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  core::Config config;
  std::shared_ptr<FakeCodex> codex = std::make_shared<FakeCodex>();
  std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
  core::SessionManager manager{{.dataDir = dir / "data",
                                .projectsDir = dir / "projects",
                                .services = servicesWithFakeProviders()}};

 private:
  // servicesWithFakeProviders: the backends the server registers, listing through the
  // doubles of their providers.
  core::Services servicesWithFakeProviders() {
    core::Services services;
    (void)addStartupBackends(services, claude::ClaudeOptions{},
                             codex::CodexOptions{.codexBin = dir / "no-codex", .projectsDir = dir / "projects"});
    services.codex = codex;
    services.cursor = cursor;
    return services;
  }
};

TEST_F(ThreadsTest, MethodsBackendsAndRefusedProjects) {
  EXPECT_EQ(get("?project=app", "POST").code, 405);
  EXPECT_EQ(get("?project=app", "POST").body, "Method not allowed\n");
  EXPECT_EQ(get("?backend=gemini&project=app").code, 400);
  EXPECT_EQ(get("?backend=gemini&project=app").body, R"({"error":"unknown backend"})" "\n");
  for (std::string backend : {"", "claude", "codex", "cursor"}) {
    for (std::string project : {"", "..", "../x", "%2Fetc", "a/../../b", "..old"}) {
      EXPECT_EQ(getJSON("?backend=" + backend + "&project=" + project), json::array{})
          << backend << " " << project;
    }
  }
  EXPECT_TRUE(codex->calls.empty());
  EXPECT_TRUE(cursor->state->calls.empty());
}

TEST_F(ThreadsTest, ClaudeListsTheProjectsTranscriptsNewestFirst) {
  const std::string a(36, 'a'), b(36, 'b'), c(36, 'c');
  const std::string longText(200, 'x');
  transcript(appFolderName(), a,
             "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"array\"}]}}\n"
             "not json\n"
             "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-x\"}}\n"
             "{\"type\":\"user\",\"isMeta\":true,\"message\":{\"content\":\"" + longText + "\"}}\n"
             "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-y\"}}\n",
             100);
  transcript(appFolderName(), b, "{\"type\":\"summary\"}\n", 10);
  transcript(appFolderName(), c, "", 1000);
  transcript(appFolderName(), "short-id", "{}\n", 1);
  transcript(claudeFolder(joinPath(config.projectsDir, "other")), std::string(36, 'd'), "", 1);
  ASSERT_TRUE(manager.CreateWithID(b, {.project = "app"}));

  json::array rows = getJSON("?project=app").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("id"), json::value(b));
  EXPECT_EQ(rows[0].at("exists"), true);
  EXPECT_EQ(rows[1].at("id"), json::value(a));
  EXPECT_EQ(rows[2].at("id"), json::value(c));
  const json::object& ra = rows[1].as_object();
  EXPECT_EQ(ra.at("project"), "app");
  EXPECT_EQ(ra.at("firstMsg"), json::value(longText.substr(0, 120)));
  EXPECT_EQ(ra.at("model"), "claude-x");
  EXPECT_EQ(ra.at("exists"), false);
  EXPECT_EQ(ra.at("modTime").as_string().size(), 20u);
  // The keys in their order; the same reply without the backend parameter.
  EXPECT_TRUE(get("?project=app").body.starts_with(
      R"([{"id":")" + b + R"(","project":"app","firstMsg":"","model":"","modTime":")"));
  EXPECT_EQ(get("?backend=claude&project=app").body, get("?project=app").body);
  EXPECT_EQ(getJSON("?project=nothing-here"), json::array{});
}

TEST_F(ThreadsTest, CodexAsksTheAppServerOnlyWhenItIsRecentEnough) {
  codex->result = json::parse(
      R"({"data":[{"id":"t1","preview":"fix it","cwd":"/w/app","updatedAt":1700000000,"extra":1},)"
      R"({"id":"t2","preview":"","cwd":"","updatedAt":0}]})");
  ASSERT_TRUE(manager.CreateWithID("t2", {.project = "app", .backend = "codex"}));
  config.codexVersion = "codex-cli 0.151.9";
  EXPECT_EQ(getJSON("?backend=codex&project=app"), json::array{});
  config.codexVersion = "codex-cli 0.152.0";
  const std::string folder = joinPath(config.projectsDir, "app");
  EXPECT_EQ(get("?backend=codex&project=app").body,
            R"([{"id":"t1","project":"/w/app","firstMsg":"fix it","model":"","modTime":"2023-11-14T22:13:20Z","exists":false,"backend":"codex"},)"
            R"({"id":"t2","project":")" + folder + R"(","firstMsg":"","model":"","modTime":"1970-01-01T00:00:00Z","exists":true,"backend":"codex"}])" "\n");
  EXPECT_EQ(codex->calls.back(), "thread/list {\"cwd\":\"" + folder + "\",\"limit\":50}");

  codex->result = json::parse(R"({"data":[{"id":5}]})");
  EXPECT_EQ(getJSON("?backend=codex&project=app", 502).at("error"), "codex thread list failed");
  codex->result.reset();
  EXPECT_EQ(getJSON("?backend=codex&project=app", 502).at("error"), "codex thread list failed");
  codex->reachable = false;
  EXPECT_EQ(getJSON("?backend=codex&project=app", 503).at("error"), "codex unavailable");
  config.codexBin.clear();
  EXPECT_EQ(getJSON("?backend=codex&project=app"), json::array{});
}

TEST_F(ThreadsTest, CursorMapsAgentSessionsAndPagesThroughTheList) {
  auto ours = manager.CreateWithID("ignored", {.project = "app", .backend = "cursor"});
  ASSERT_TRUE(ours);
  {
    std::lock_guard lock(ours->mu);
    ours->cliSessionId = "cur-1";
  }
  cursor->state->pages = {
      json::parse(R"({"sessions":[{"sessionId":"cur-1","cwd":"/w","title":"one","updatedAt":"2026-01-01T00:00:00Z"},)"
                  R"({"sessionId":"","title":"dropped"}],"nextCursor":"p2"})"),
      json::parse(R"({"sessions":[{"sessionId":"cur-2","title":"two","updatedAt":"  "}],"nextCursor":""})")};
  json::array rows = getJSON("?backend=cursor&project=app").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], json::parse(R"({"id":")" + ours->id +
                                 R"(","project":"/w","firstMsg":"one","model":"","modTime":"2026-01-01T00:00:00Z","exists":true,"backend":"cursor"})"));
  EXPECT_EQ(rows[1].at("id"), "cur-2");
  EXPECT_EQ(rows[1].at("exists"), false);
  EXPECT_EQ(rows[1].at("project"), "");
  EXPECT_EQ(rows[1].at("modTime").as_string().size(), 20u);  // now
  const std::string folder = joinPath(config.projectsDir, "app");
  EXPECT_EQ(cursor->state->calls,
            (std::vector<std::string>{"connect " + folder, "session/list {\"cwd\":\"" + folder + "\"}",
                                      "session/list {\"cwd\":\"" + folder + "\",\"cursor\":\"p2\"}"}));
  EXPECT_TRUE(cursor->state->closed);
}

TEST_F(ThreadsTest, CursorFailuresAndLimits) {
  struct Case {
    const char* name;
    std::function<void(FakeCursor&, core::Config&)> setup;
    int status;
    std::string body;
    size_t calls;  // connect + list requests
  };
  const Case cases[] = {
      {"not installed", [](FakeCursor&, core::Config& config) { config.cursorBin = "no-such-cursor-agent"; },
       200, "[]", 0},
      {"cannot start", [](FakeCursor& c, core::Config&) { c.startable = false; }, 503,
       R"({"error":"cursor unavailable"})", 1},
      {"no list capability", [](FakeCursor& c, core::Config&) { c.state->capability = " null "; }, 200, "[]", 1},
      {"capability absent", [](FakeCursor& c, core::Config&) { c.state->capability = ""; }, 200, "[]", 1},
      {"second page fails",
       [](FakeCursor& c, core::Config&) {
         c.state->pages = {json::parse(R"({"sessions":[{"sessionId":"x"}],"nextCursor":"n"})"), std::nullopt};
       },
       502, R"({"error":"cursor session list failed"})", 3},
      {"empty page ends", [](FakeCursor& c, core::Config&) { c.state->pages = {json::parse(R"({"sessions":[],"nextCursor":"n"})")}; },
       200, "[]", 2},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<FakeCursor>();
    config.cursorBin = "sh";
    c.setup(*fresh, config);
    *cursor = *fresh;
    Reply rep = get("?backend=cursor&project=app");
    EXPECT_EQ(rep.code, c.status) << c.name;
    EXPECT_EQ(rep.body, c.body + "\n") << c.name;
    EXPECT_EQ(cursor->state->calls.size(), c.calls) << c.name;
  }
  // An agent that always has another page is asked 50 times, and every row is kept.
  cursor->state = std::make_shared<FakeCursor::State>();
  cursor->state->endless = true;
  EXPECT_EQ(getJSON("?backend=cursor&project=app").as_array().size(), 50u);
  EXPECT_EQ(cursor->state->calls.size(), 51u);
}

// StartupThreads: the threads endpoint over the backends start-up registers, for a project
// "app"; Cursor is the repository's fake agent once `useFakeCursor` is called.
struct StartupThreads {
  StartupThreads() {
    config.projectsDir = dir / "projects";
    EXPECT_TRUE(mkdirAll(joinPath(config.projectsDir, "app"), 0755));
    core::Services services;
    (void)addStartupBackends(services, claude::ClaudeOptions{},
                             codex::CodexOptions{.codexBin = dir / "no-codex", .projectsDir = config.projectsDir});
    manager = std::make_unique<core::SessionManager>(
        core::SessionManagerOptions{.dataDir = dir / "data", .services = std::move(services)});
  }
  void useFakeCursor() {
    config.cursorBin = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_cursor_agent.js";
  }
  // getCursor: the status and body of the Cursor listing of "app".
  std::string getCursor() {
    Request r;
    r.setMethod("GET");
    EXPECT_TRUE(r.setTarget("/v2/threads?backend=cursor&project=app"));
    ResponseRecorder w;
    handleThreads(config, *manager, r, w);
    return std::to_string(w.code) + " " + w.body;
  }

  testing::TempDir dir;
  core::Config config;
  std::unique_ptr<core::SessionManager> manager;
};

TEST(ThreadsEndpoint, CursorThreadsComeFromTheAgentTheServerStarts) {
  StartupThreads t;
  EXPECT_EQ(t.getCursor(), "200 []\n");  // no Cursor agent configured
  t.useFakeCursor();
  EXPECT_EQ(t.getCursor(), "200 []\n");  // a fresh agent that holds no sessions yet
}

// A listing that hangs: the requests for its folder share the one agent it started, and
// past the gate's few places the rest are refused at once instead of holding handler
// threads of their own.
TEST(ThreadsEndpoint, ConcurrentCursorListingsShareOneAgent) {
  StartupThreads t;
  testing::ScopedEnv env;
  const std::string log = t.dir / "agent.log", release = t.dir / "release";
  env.set("FAKE_CURSOR_LOG", log);
  env.set("FAKE_CURSOR_LIST_GATE", release);
  t.useFakeCursor();
  auto get = [&] { return t.getCursor(); };
  auto logged = [&](std::string_view method) {
    const std::string text = "\n" + readFile(log).value_or("");
    size_t n = 0;
    const std::string line = "\n" + std::string(method) + "\n";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };

  constexpr size_t kExtra = 4;
  std::mutex mu;
  std::vector<std::string> replies;
  std::vector<std::thread> requests;
  for (size_t i = 0; i < ListingGate::kMaxRequests + kExtra; ++i) {
    requests.emplace_back([&] {
      std::string reply = get();
      std::lock_guard lock(mu);
      replies.push_back(reply);
    });
  }
  const bool refusedAtOnce = testing::waitUntil([&] {
    std::lock_guard lock(mu);
    return replies.size() >= kExtra;
  });
  EXPECT_TRUE(refusedAtOnce);
  EXPECT_TRUE(testing::waitUntil([&] { return logged("session/list") >= 1; }));
  ASSERT_TRUE(writeAtomicFile(release, "", 0644));
  for (auto& t : requests) t.join();

  EXPECT_EQ(logged("initialize"), 1u);
  EXPECT_EQ(logged("session/list"), 1u);
  std::map<std::string, size_t> counts;
  for (const auto& r : replies) ++counts[r];
  EXPECT_EQ(counts, (std::map<std::string, size_t>{{"200 []\n", ListingGate::kMaxRequests},
                                                   {"503 {\"error\":\"cursor busy\"}\n", kExtra}}));
}

}  // namespace
}  // namespace vantle::server
