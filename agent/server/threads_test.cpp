// The threads endpoint over the backends start-up registers: the Claude listing of a
// project's transcripts, and the Codex and Cursor listings through the repository's fake
// app server and fake agent.
#include "agent/server/threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "agent/server/listing_gate.h"
#include "agent/server/startup_backends.h"
#include "agent/server/startup_backends_test_util.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// Calls the handler directly, with no router or socket, over a real manager whose Codex and Cursor
// programs are the fakes. The environment variables tell the fakes what to answer and where to
// log, so a test checks both the reply and what the fake was asked.
class ThreadsTest : public ::testing::Test {
 protected:
  // Runs after the member initializers, so `manager` already exists when config.projectsDir is set
  // here. That is why startupManager spells the folder as dir / "projects" and does not read it
  // from `config`.
  ThreadsTest() {
    env.set("HOME", dir / "home");
    env.set("FAKE_CODEX_THREADS", codexThreads);
    env.set("FAKE_CODEX_TURNS", codexLog);
    env.set("FAKE_CURSOR_LIST_PAGES", cursorPages);
    env.set("FAKE_CURSOR_LOG", cursorLog);
    config.projectsDir = dir / "projects";
    EXPECT_TRUE(mkdirAll(joinPath(config.projectsDir, "app"), 0755));
  }
  static std::string fakeCodex() { return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js"; }
  static std::string fakeCursor() { return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_cursor_agent.js"; }

  struct Reply {
    int code;
    std::string body;
  };
  Reply get(const std::string& query, const std::string& method = "GET") {
    Request r;
    r.setMethod(method);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function with a result.
    EXPECT_TRUE(r.setTarget("/v2/threads" + query));
    ResponseRecorder w;
    handleThreads(config, *manager, gate, r, w);
    return {w.code, w.body};
  }
  // A wrong status is reported and the body parsed all the same. The parse throws on text that is
  // not JSON, so the plain-text 405 is tested through get.
  json::value getJSON(const std::string& query, int want = 200) {
    Reply rep = get(query);
    EXPECT_EQ(rep.code, want) << query << " " << rep.body;
    return json::parse(rep.body);
  }

  // transcript: a Claude transcript of the project folder `folderName` written `age` ago.
  void transcript(const std::string& folderName, const std::string& id, std::string_view lines,
                  int64_t ageSeconds) {
    std::string folder = dir / ("home/.claude/projects/" + folderName);
    // A failed ASSERT leaves just this helper; the calling test runs on with the failure recorded.
    ASSERT_TRUE(mkdirAll(folder, 0755));
    std::string path = joinPath(folder, id + ".jsonl");
    ASSERT_TRUE(writeFileInPlace(path, lines, 0600));
    // The time is set after the write, which would otherwise stamp the file with the present.
    // Listing order then depends on `ageSeconds` and not on the order in which a test writes its
    // files.
    const int64_t t = ::time(nullptr) - ageSeconds;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string appFolderName() { return claudeFolder(joinPath(config.projectsDir, "app")); }
  // Builds the folder name under which Claude keeps a project's transcripts: one dash for each
  // byte that is not a letter or digit. "/tmp/t/projects/app" becomes "-tmp-t-projects-app".
  static std::string claudeFolder(std::string path) {
    for (char& c : path) {
      if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    return path;
  }

  // setCodexThreads: what the app server's "thread/list" answers from now on; nullopt: an
  // error.
  void setCodexThreads(const std::optional<std::string>& result) {
    // The fake reads its answer from this file, so an error is asked for by taking the file away.
    if (result) {
      ASSERT_TRUE(writeAtomicFile(codexThreads, *result, 0644));
    } else {
      (void)removeFile(codexThreads);
    }
  }
  // logged: the lines of a fake's log that start with `prefix`.
  static std::vector<std::string> logged(const std::string& log, std::string_view prefix) {
    std::vector<std::string> out;
    // A log that cannot be read counts as empty, so a fake that never ran gives zero lines instead
    // of a failure.
    std::istringstream in(readFile(log).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The paths below and the manager's
  // initializer use `dir`, so it has to come before them.
  testing::TempDir dir;
  testing::ScopedEnv env;
  core::Config config;
  ListingGate gate;
  const std::string codexThreads = dir / "codex-threads.json", codexLog = dir / "codex.log";
  const std::string cursorPages = dir / "cursor-pages.json", cursorLog = dir / "cursor.log";
  // Calls a member function while the fixture is still being built, which works because
  // startupManager reads no member but `dir`.
  std::unique_ptr<core::SessionManager> manager = startupManager(fakeCodex());

  // startupManager: a manager with the backends the server registers, the Codex app server
  // started from `codexBin` of `codexVersion`, the Cursor agents from `cursorBin`.
  std::unique_ptr<core::SessionManager> startupManager(const std::string& codexBin,
                                                       const std::string& codexVersion = "codex-cli 0.152.0",
                                                       const std::string& cursorBin = fakeCursor()) {
    // Just the registry is taken from what startupBackends returns; the manager receives it
    // through its services.
    core::Services services{
        .backends = startupBackends(claude::ClaudeOptions{},
                                    codex::CodexOptions{.codexBin = codexBin,
                                                        .codexVersion = codexVersion,
                                                        .projectsDir = dir / "projects"},
                                    cursor::CursorOptions{.bin = cursorBin})
                        .registry};
    return std::make_unique<core::SessionManager>(
        core::SessionManagerOptions{.dataDir = dir / "data", .projectsDir = dir / "projects",
                                    .services = std::move(services)});
  }
};

TEST_F(ThreadsTest, MethodsBackendsAndRefusedProjects) {
  EXPECT_EQ(get("?project=app", "POST").code, 405);
  EXPECT_EQ(get("?project=app", "POST").body, "Method not allowed\n");
  EXPECT_EQ(get("?backend=gemini&project=app").code, 400);
  EXPECT_EQ(get("?backend=gemini&project=app").body, R"({"error":"unknown backend"})" "\n");
  // "%2Fetc" is the query's escape for "/etc", and "..old" is a plain name that merely starts with
  // two dots. Both get the empty list with status 200, as the real parent paths do, whichever
  // backend is named.
  for (std::string backend : {"", "claude", "codex", "cursor"}) {
    for (std::string project : {"", "..", "../x", "%2Fetc", "a/../../b", "..old"}) {
      EXPECT_EQ(getJSON("?backend=" + backend + "&project=" + project), json::array{})
          << backend << " " << project;
    }
  }
  // Neither fake was started.
  EXPECT_FALSE(pathExists(codexLog));
  EXPECT_FALSE(pathExists(cursorLog));
}

TEST_F(ThreadsTest, ClaudeListsTheProjectsTranscriptsNewestFirst) {
  const std::string a(36, 'a'), b(36, 'b'), c(36, 'c');
  const std::string longText(200, 'x');
  // firstMsg must come from the fourth line: the array content of the first is passed over, the
  // broken line is skipped, and isMeta does not disqualify a message. The model is the first one
  // seen, so "claude-y" must not replace "claude-x".
  transcript(appFolderName(), a,
             "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"array\"}]}}\n"
             "not json\n"
             "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-x\"}}\n"
             "{\"type\":\"user\",\"isMeta\":true,\"message\":{\"content\":\"" + longText + "\"}}\n"
             "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-y\"}}\n",
             100);
  // Ages of 10, 100 and 1000 seconds give the order b, a, c, which differs from the order of
  // writing. A transcript without a user message or model, even an empty one, is still a row.
  transcript(appFolderName(), b, "{\"type\":\"summary\"}\n", 10);
  transcript(appFolderName(), c, "", 1000);
  // The newest file of the folder, so it would be the first row if its short name did not keep it
  // out.
  transcript(appFolderName(), "short-id", "{}\n", 1);
  transcript(claudeFolder(joinPath(config.projectsDir, "other")), std::string(36, 'd'), "", 1);
  // A session under b's id is what turns "exists" true for that row; a and c have none.
  ASSERT_TRUE(manager->CreateWithID(b, {.project = "app"}));

  json::array rows = getJSON("?project=app").as_array();
  // Five transcripts were written; the short name and the one of project "other" are missing.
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
  // The time is relative to now, so its length is checked: 20 characters, as in
  // "2023-11-14T22:13:20Z".
  EXPECT_EQ(ra.at("modTime").as_string().size(), 20u);
  // The keys in their order; the same reply without the backend parameter.
  EXPECT_TRUE(get("?project=app").body.starts_with(
      R"([{"id":")" + b + R"(","project":"app","firstMsg":"","model":"","modTime":")"));
  EXPECT_EQ(get("?backend=claude&project=app").body, get("?project=app").body);
  EXPECT_EQ(getJSON("?project=nothing-here"), json::array{});
}

TEST_F(ThreadsTest, CodexAsksTheAppServerOnlyWhenItIsRecentEnough) {
  // The first row carries a member the reply must drop; the second has empty values, to show what
  // replaces them.
  setCodexThreads(
      R"({"data":[{"id":"t1","preview":"fix it","cwd":"/w/app","updatedAt":1700000000,"extra":1},)"
      R"({"id":"t2","preview":"","cwd":"","updatedAt":0}]})");
  // One step below the version accepted further down. This has to run before an app server is
  // started, since the check is that no log file exists yet.
  manager = startupManager(fakeCodex(), "codex-cli 0.151.9");
  EXPECT_EQ(getJSON("?backend=codex&project=app"), json::array{});
  EXPECT_FALSE(pathExists(codexLog));  // not asked
  manager = startupManager(fakeCodex(), "codex-cli 0.152.0");
  ASSERT_TRUE(manager->CreateWithID("t2", {.project = "app", .backend = "codex"}));
  const std::string folder = joinPath(config.projectsDir, "app");
  // Rows keep the app server's order. An empty cwd is replaced by the folder asked for, and
  // updatedAt counts seconds from 1970, so 0 is the first second of that year and 1700000000 is
  // 22:13:20 on 14 November 2023. Comparing text also fixes the order of the keys.
  EXPECT_EQ(get("?backend=codex&project=app").body,
            R"([{"id":"t1","project":"/w/app","firstMsg":"fix it","model":"","modTime":"2023-11-14T22:13:20Z","exists":false,"backend":"codex"},)"
            R"({"id":"t2","project":")" + folder + R"(","firstMsg":"","model":"","modTime":"1970-01-01T00:00:00Z","exists":true,"backend":"codex"}])" "\n");
  // Comparing the whole vector also proves that one listing sent one request.
  EXPECT_EQ(logged(codexLog, "thread/list"),
            std::vector<std::string>{"thread/list {\"cwd\":\"" + folder +
                                     "\",\"limit\":50,\"sourceKinds\":[\"cli\",\"vscode\",\"exec\",\"appServer\"]}"});

  // An id that is a number fails the whole listing; the row is not skipped.
  setCodexThreads(R"({"data":[{"id":5}]})");
  EXPECT_EQ(getJSON("?backend=codex&project=app", 502).at("error"), "codex thread list failed");
  setCodexThreads(std::nullopt);  // an error answer
  EXPECT_EQ(getJSON("?backend=codex&project=app", 502).at("error"), "codex thread list failed");
  // An empty program name means that there is no Codex, which is an empty list and not an error.
  manager = startupManager("");
  EXPECT_EQ(getJSON("?backend=codex&project=app"), json::array{});

  // An app server that cannot be started: a program that ends at once.
  manager = startupManager("false");
  EXPECT_EQ(getJSON("?backend=codex&project=app", 503).at("error"), "codex unavailable");
}

TEST_F(ThreadsTest, CursorMapsAgentSessionsAndPagesThroughTheList) {
  // The test does not count on "ignored" being kept as the id: the expected row is built from
  // ours->id.
  auto ours = manager->CreateWithID("ignored", {.project = "app", .backend = "cursor"});
  ASSERT_TRUE(ours);
  {
    // cliSessionId is written under the session's mutex. The block ends before the request, which
    // has to match "cur-1" with this session.
    std::lock_guard lock(ours->mu);
    ours->cliSessionId = "cur-1";
  }
  // Two pages joined by the cursor "p2". The entry with an empty sessionId must vanish, and the
  // empty nextCursor of the second page ends the listing.
  ASSERT_TRUE(writeAtomicFile(
      cursorPages,
      R"([{"sessions":[{"sessionId":"cur-1","cwd":"/w","title":"one","updatedAt":"2026-01-01T00:00:00Z"},)"
      R"({"sessionId":"","title":"dropped"}],"nextCursor":"p2"},)"
      R"({"sessions":[{"sessionId":"cur-2","title":"two","updatedAt":"  "}],"nextCursor":""}])",
      0644));
  json::array rows = getJSON("?backend=cursor&project=app").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The agent's id "cur-1" is replaced by the id of the session that holds it, so the phone
  // resumes that session. "cur-2" belongs to none and keeps its own id.
  EXPECT_EQ(rows[0], json::parse(R"({"id":")" + ours->id +
                                 R"(","project":"/w","firstMsg":"one","model":"","modTime":"2026-01-01T00:00:00Z","exists":true,"backend":"cursor"})"));
  EXPECT_EQ(rows[1].at("id"), "cur-2");
  EXPECT_EQ(rows[1].at("exists"), false);
  // A missing cwd stays empty here, whereas the Codex listing fills in the folder.
  EXPECT_EQ(rows[1].at("project"), "");
  EXPECT_EQ(rows[1].at("modTime").as_string().size(), 20u);  // now
  const std::string folder = joinPath(config.projectsDir, "app");
  // The second request repeats the folder and adds the cursor of the first page.
  EXPECT_EQ(logged(cursorLog, "list "),
            (std::vector<std::string>{"list {\"cwd\":\"" + folder + "\"}",
                                      "list {\"cwd\":\"" + folder + "\",\"cursor\":\"p2\"}"}));
}

TEST_F(ThreadsTest, CursorFailuresAndLimits) {
  // One row of the table: how the agent is set up, the exact reply, and how many list requests it
  // may have logged, which tells a listing that was never asked for from one that came back empty.
  struct Case {
    const char* name;
    std::string bin;    // the Cursor CLI
    std::string modes;  // FAKE_CURSOR_MODE
    std::string pages;  // FAKE_CURSOR_LIST_PAGES
    int status;
    std::string body;
    size_t lists;  // list requests
  };
  // In "second page fails" the file holds one page that points to another, so request two fails
  // and the row already read is not returned. In "empty page ends" the cursor "n" is present but
  // not followed, because the page brought no sessions.
  const Case cases[] = {
      {"not installed", "no-such-cursor-agent", "", "[]", 200, "[]", 0},
      {"cannot start", "false", "", "[]", 503, R"({"error":"cursor unavailable"})", 0},
      {"no list capability", fakeCursor(), "nolist", "[]", 200, "[]", 0},
      {"second page fails", fakeCursor(), "", R"([{"sessions":[{"sessionId":"x"}],"nextCursor":"n"}])", 502,
       R"({"error":"cursor session list failed"})", 2},
      {"empty page ends", fakeCursor(), "", R"([{"sessions":[],"nextCursor":"n"}])", 200, "[]", 1},
  };
  for (const Case& c : cases) {
    (void)removeFile(cursorLog);
    // The program is fixed when the backends are built, so each case needs its own manager. The
    // mode and pages are set afterwards, as the agent starts with the request.
    manager = startupManager(fakeCodex(), "codex-cli 0.152.0", c.bin);
    env.set("FAKE_CURSOR_MODE", c.modes);
    ASSERT_TRUE(writeAtomicFile(cursorPages, c.pages, 0644));
    Reply rep = get("?backend=cursor&project=app");
    EXPECT_EQ(rep.code, c.status) << c.name;
    EXPECT_EQ(rep.body, c.body + "\n") << c.name;
    // The log was removed at the top of the loop, so the count belongs to this case alone.
    EXPECT_EQ(logged(cursorLog, "list ").size(), c.lists) << c.name;
  }
  // An agent that always has another page is asked 50 times, and every row is kept.
  (void)removeFile(cursorLog);
  manager = startupManager(fakeCodex());
  env.set("FAKE_CURSOR_MODE", "");
  ASSERT_TRUE(writeAtomicFile(cursorPages, R"({"endless":true})", 0644));
  // The endless fake gives one session a page, so the limit of 50 requests shows as 50 rows, and
  // reaching it is not an error.
  EXPECT_EQ(getJSON("?backend=cursor&project=app").as_array().size(), 50u);
  EXPECT_EQ(logged(cursorLog, "list ").size(), 50u);
}

// StartupThreads: the threads endpoint over the backends start-up registers, for a project
// "app"; Cursor is the repository's fake agent once `useFakeCursor` is called.
struct StartupThreads {
  StartupThreads() {
    // Set before start, which copies the folder into the Codex options.
    config.projectsDir = dir / "projects";
    EXPECT_TRUE(mkdirAll(joinPath(config.projectsDir, "app"), 0755));
    start("");
  }
  void useFakeCursor() { start(std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_cursor_agent.js"); }
  // start: the manager, its Cursor agents started from `cursorBin`.
  void start(const std::string& cursorBin) {
    core::Services services{
        .backends = startupBackends(claude::ClaudeOptions{},
                                    codex::CodexOptions{.codexBin = dir / "no-codex", .projectsDir = config.projectsDir},
                                    cursor::CursorOptions{.bin = cursorBin})
                        .registry};
    // The new manager is complete before the assignment destroys the old one, so for a moment both
    // exist over the same data folder.
    manager = std::make_unique<core::SessionManager>(
        core::SessionManagerOptions{.dataDir = dir / "data", .services = std::move(services)});
  }
  // getCursor: the status and body of the Cursor listing of "app".
  std::string getCursor() {
    // The request and recorder are local, so several threads can call this at once; they share the
    // config, the manager and the gate. `start` must not run meanwhile, as it replaces the
    // manager.
    Request r;
    r.setMethod("GET");
    EXPECT_TRUE(r.setTarget("/v2/threads?backend=cursor&project=app"));
    ResponseRecorder w;
    handleThreads(config, *manager, gate, r, w);
    return std::to_string(w.code) + " " + w.body;
  }

  testing::TempDir dir;
  core::Config config;
  ListingGate gate;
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
  // The variables are set before the threads exist, since changing the environment while another
  // thread reads it is undefined.
  env.set("FAKE_CURSOR_LOG", log);
  // The fake holds back its list answer until this file appears, which keeps the listing running
  // for as long as the test needs.
  env.set("FAKE_CURSOR_LIST_GATE", release);
  t.useFakeCursor();
  auto get = [&] { return t.getCursor(); };
  // Counts whole lines, so "initialize" does not match a longer name. The newline put in front
  // lets the first line match, and searching on from at + 1 lets one newline close a match and
  // open the next: "\na\na\n" gives 2, found at 0 and 2.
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
      // The request runs outside the lock; holding `mu` here would let one hanging listing block
      // the others.
      std::string reply = get();
      std::lock_guard lock(mu);
      replies.push_back(reply);
    });
  }
  // No listing can finish before the release file is written, so replies that arrive now are
  // refusals. Waiting for kExtra of them shows that they did not queue.
  const bool refusedAtOnce = testing::waitUntil([&] {
    std::lock_guard lock(mu);
    return replies.size() >= kExtra;
  });
  // An EXPECT, so that a timeout still goes on to release and join the threads; destroying a
  // joinable thread ends the program.
  EXPECT_TRUE(refusedAtOnce);
  EXPECT_TRUE(testing::waitUntil([&] { return logged("session/list") >= 1; }));
  ASSERT_TRUE(writeAtomicFile(release, "", 0644));
  for (auto& t : requests) t.join();

  // One "initialize" means one agent process, although kMaxRequests requests were answered from
  // it.
  EXPECT_EQ(logged("initialize"), 1u);
  EXPECT_EQ(logged("session/list"), 1u);
  std::map<std::string, size_t> counts;
  for (const auto& r : replies) ++counts[r];
  // Equal maps also rule out a third kind of reply.
  EXPECT_EQ(counts, (std::map<std::string, size_t>{{"200 []\n", ListingGate::kMaxRequests},
                                                   {"503 {\"error\":\"cursor busy\"}\n", kExtra}}));
}

}  // namespace
}  // namespace vantle::server
