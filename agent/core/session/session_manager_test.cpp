/*
 * Runs the session manager against real folders on disk and checks creation, loading, saving,
 * deletion and queries, plus the folder check that guards deletion. Env supplies the scratch
 * folders, two recording backends and an event recorder; a test takes options from it, may replace
 * the write function or the saver callback, and builds its manager from them. Tests of loading
 * write their metadata files first and then call Load on a new manager. Results are judged by
 * comparing files, recorded calls and events with the session in memory, and the background saver
 * is awaited through counters instead of fixed sleeps.
 */
#include "agent/core/session/session_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "agent/core/session/identicon.h"
#include "agent/core/session/send_receipt.h"
#include "agent/core/session/session_emoji.h"
#include "agent/core/session/session_meta.h"
#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session_test_util.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::CallLog;
using testing::EventRecorder;
using testing::RecordedEvent;
using testing::RecordingBackend;
using testing::recordingRegistry;
using testing::ScratchDir;
using vantle::testing::waitUntil;

// Env: a data folder, a temporary root for "vantle-session-*" folders, and a manager.
struct Env {
  // Must stay the first member: the paths below are initialised from it in declaration order,
  // giving root/data, root/tmp and root/data/.sessions.
  ScratchDir root;
  std::string dataDir = root / "data";
  std::string tempRoot = root / "tmp";
  // Built here from the layout rule instead of being asked of a manager, because several tests put
  // files into this folder before a manager exists.
  std::string sessionsDir = joinPath(dataDir, ".sessions");
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // The options carry the address of this recorder's hub, so an Env has to be declared before the
  // manager that uses it and outlive it.
  EventRecorder events;

  // Only the temporary root is made here. The sessions folder comes from the manager's
  // constructor, so a test that writes metadata before constructing one has to create that folder
  // itself.
  Env() { (void)mkdirAll(tempRoot, 0755); }

  // Each call builds a new registry but reuses the same folders, call log and hub. Two managers
  // made one after the other from one Env therefore see the same files, which the round trip test
  // depends on.
  SessionManagerOptions options() {
    return {.dataDir = dataDir, .projectsDir = "/projects", .tempRoot = tempRoot,
            .savePeriod = 100ms,
            .services = {.hub = &events.hub(),
                         .backends = registry()}};
  }
  // registry: the default backend and one more, "other", both recording into `log`.
  std::shared_ptr<BackendRegistry> registry() const {
    // Both backends share one log, so calls made through either of them appear in a single list in
    // the order they happened.
    auto r = recordingRegistry(log);
    r->Register(std::make_shared<RecordingBackend>("other", log));
    return r;
  }
  std::string meta(std::string_view id) const {
    return joinPath(sessionsDir, std::string(id) + ".meta.json");
  }
  // `fileId` names only the file; the ID inside `bytes` may differ, which lets the loading tests
  // make the two disagree. A failed assertion here returns from this helper alone, and the calling
  // test goes on.
  void writeMeta(std::string_view fileId, std::string_view bytes) const {
    ASSERT_TRUE(writeAtomicFile(meta(fileId), bytes, 0644));
  }
};

// files: every entry below `dir` (recursively) with its content; folders map to "<dir>".
std::map<std::string, std::string> files(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  // A folder that is missing or cannot be listed counts as empty, so the result is then an empty
  // map and not an error.
  for (const auto& name : listDir(dir).value_or(std::vector<std::string>{})) {
    std::string path = joinPath(dir, name);
    if (isDir(path)) {
      out[prefix + name] = "<dir>";
      // The prefix keeps nested keys apart: file "x" in folder "a" becomes "a/x". merge() moves
      // only keys not yet present, so without the prefix a nested file could be lost behind a
      // namesake one level up.
      out.merge(files(path, prefix + name + "/"));
    } else {
      // An entry that cannot be read still gets a key, so its appearance or removal shows when two
      // snapshots are compared.
      out[prefix + name] = readFile(path).value_or("<unreadable>");
    }
  }
  return out;
}

// `extra` is placed straight after the opening brace and before "id", so a non-empty value has to
// end with a comma, as in "acceptedMsgSeq":7, and so on. Neither argument is escaped; both must
// already be valid inside JSON.
std::string minimalMeta(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{{}"id":"{}","name":"n","project":"/p","permissionMode":"default",)"
                     R"("createdAt":"2026-01-02T15:04:05Z","updatedAt":"2026-01-02T15:04:05Z",)"
                     R"("messageCount":1}})",
                     extra, id);
}

// --- creation -----------------------------------------------------------------------------

TEST(SessionManager, CreateInTemporaryFolder) {
  Env env;
  SessionManager m(env.options());
  auto s = m.Create({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "tmp");
  EXPECT_EQ(s->project, s->tempDir);
  EXPECT_EQ(dirName(s->tempDir), env.tempRoot);
  EXPECT_TRUE(baseName(s->tempDir).starts_with("vantle-session-"));
  EXPECT_TRUE(isDir(s->tempDir));
  EXPECT_EQ(s->ProjectPath(), s->tempDir);
  EXPECT_EQ(s->permissionMode, "default");
  EXPECT_EQ(s->messageCount, 0);
  // The icon is recomputed from the ID and the project, which for a temporary session is the
  // folder path. It could not match if the icon had been made before the folder was known.
  EXPECT_EQ(s->icon, generateIdenticon(s->id, s->tempDir));
  EXPECT_EQ(s->emoji, sessionEmojiFor(s->id));
  EXPECT_EQ(s->createdAt, s->updatedAt);
  EXPECT_EQ(m.Get(s->id), s);
  EXPECT_EQ(m.Count(), 1);

  // Saved at once: 0644, no final newline, "<" of the icon as itself.
  auto bytes = readFile(env.meta(s->id));
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->ends_with("\n"));
  EXPECT_NE(bytes->find("\"icon\":\"<svg"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(env.meta(s->id).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string expected;
  {
    std::lock_guard lock(s->mu);
    expected = serializeMeta(*s);
  }
  // Byte equality with the session as it stands now shows that the save came after the last field
  // was filled in; a field set later would be in `expected` but not in the file.
  EXPECT_EQ(*bytes, expected);
}

TEST(SessionManager, CreateFailsWithoutTemporaryFolder) {
  Env env;
  auto opt = env.options();
  // Nothing creates this folder: the constructor makes only the sessions folder, so the new
  // temporary folder has no parent and cannot be made.
  opt.tempRoot = env.root / "missing";
  SessionManager m(opt);
  LogCapture log;
  EXPECT_FALSE(m.Create({}));
  EXPECT_NE(log.text().find("failed to create temp dir: "), std::string::npos);
  EXPECT_EQ(m.Count(), 0);
}

TEST(SessionManager, CreateSettingsAndBackendNames) {
  Env env;
  SessionManager m(env.options());
  // An empty name, the default backend's own name and an unregistered name all end up as "", so
  // only "other" survives as text. A mistyped backend name is thus not an error at creation.
  struct Case {
    std::string backend;
    std::string stored;
  } cases[] = {{"", ""}, {std::string(testing::kDefaultBackend), ""}, {"bogus", ""}, {"other", "other"}};
  for (const auto& c : cases) {
    auto s = m.Create({.project = "app", .backend = c.backend, .permissionMode = "plan",
                       .model = "m", .effort = "high", .disabledMCPs = {"x"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->backend, c.stored) << c.backend;
    EXPECT_EQ(s->name, "app");
    EXPECT_EQ(s->tempDir, "");
    EXPECT_EQ(s->permissionMode, "plan");
    EXPECT_EQ(s->model, "m");
    EXPECT_EQ(s->effort, "high");
    EXPECT_EQ(s->disabledMCPs, std::vector<std::string>{"x"});
    EXPECT_EQ(s->cliSessionId, "");
  }
  // A given name wins over the default, which would have been the project text "app".
  EXPECT_EQ(m.Create({.project = "app", .name = "given"})->name, "given");
}

TEST(SessionManager, ProjectPathRule) {
  // A non-empty tempDir wins, then an absolute project is used as it is, and a relative one is
  // joined to the projects folder and cleaned: "a/../b" becomes /projects/a/../b and then
  // /projects/b.
  struct Case {
    const char* tempDir;
    const char* project;
    const char* want;
  } cases[] = {
      {"/tmp/vantle-session-1", "/tmp/vantle-session-1", "/tmp/vantle-session-1"},
      {"", "/abs/app", "/abs/app"},
      {"", "app", "/projects/app"},
      {"", "a/../b", "/projects/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(projectPathFor(c.tempDir, c.project, "/projects"), c.want) << c.project;
  // The table calls the rule directly; this part checks that a session reaches it with its own
  // manager's projects folder.
  Env env;
  SessionManager m(env.options());
  EXPECT_EQ(m.Create({.project = "app"})->ProjectPath(), "/projects/app");
}

TEST(SessionManager, CreateWithIDKeepsRegisteredSession) {
  Env env;
  SessionManager m(env.options());
  auto first = m.CreateWithID("conv", {.project = "/a", .name = "first"});
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(first->mu);
    // Changed in memory only, so the file still holds the count of 1 from the creation. If the
    // second CreateWithID wrote anything, the file would then say 5 and differ from `before`.
    first->messageCount = 5;
  }
  std::string before = readFile(env.meta("conv")).value();
  auto again = m.CreateWithID("conv", {.project = "/b", .name = "second"});
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->name, "first");
  EXPECT_EQ(again->messageCount, 5);
  EXPECT_EQ(m.Count(), 1);
  EXPECT_EQ(readFile(env.meta("conv")).value(), before);
}

TEST(SessionManager, CreateWithIDRefusesPathLikeIDs) {
  Env env;
  SessionManager m(env.options());
  LogCapture log;
  // The ID becomes part of a file name, so these are refused before any path is built from them.
  // "../escape" would otherwise land one level up, at escape.meta.json in the data folder, which
  // is checked below.
  for (std::string_view id : {"../escape", "a/b", "", "..", "."}) {
    EXPECT_FALSE(m.CreateWithID(id, {.project = "/a"})) << id;
  }
  EXPECT_EQ(m.Count(), 0);
  EXPECT_FALSE(pathExists(joinPath(env.dataDir, "escape.meta.json")));
  EXPECT_EQ(files(env.sessionsDir).size(), 0u);
}

// --- loading ------------------------------------------------------------------------------

TEST(SessionManager, SaveAndLoadRoundTrip) {
  Env env;
  std::string id;
  {
    // The inner scope destroys the first manager and its session before the second one loads, so
    // everything checked afterwards has come from disk.
    SessionManager m(env.options());
    auto s = m.Create({.project = "/a", .model = "m"});
    id = s->id;
    {
      std::lock_guard lock(s->mu);
      // This turn goes in held and with a transaction ID: it has to come back not held, and Load
      // has to write its missing receipt. The next turn has no transaction ID and needs no
      // receipt.
      s->queue.push_back({"later", {}, 4, "t4", "c", 100, true});
      s->queue.push_back({"next", {}, 6, "", "", 101, false});
      s->acceptedMsgSeq = 6;
      s->seq = 12;
      s->cachedStats.models["m"] = {1, 2, 3, 4, 0.5, 0};
      s->lastTurn = LastTurnInfo{"ok", "2026-01-02T15:05:00Z"};
    }
    // The work tree is replaced as a whole through its own pointer, so this is done outside the
    // block that holds the session's lock.
    s->worktree.store(std::make_shared<const WorktreeInfo>(WorktreeInfo{"/w", "b"}));
    ASSERT_TRUE(m.Save(id));
  }
  SessionManager m(env.options());
  LogCapture log;
  ASSERT_TRUE(m.Load());
  EXPECT_NE(log.text().find("loaded 1 sessions from disk"), std::string::npos);
  auto s = m.Get(id);
  ASSERT_TRUE(s);
  // The manager pointer is set again by whichever manager loads the session.
  EXPECT_EQ(s->manager, &m);
  ASSERT_EQ(s->queue.size(), 2u);
  EXPECT_EQ(s->queue[0], (QueuedTurn{"later", {}, 4, "t4", "c", 100, false}));  // not held
  EXPECT_EQ(s->queue[1].userMsgSeq, 6);
  EXPECT_EQ(s->acceptedMsgSeq, 6);
  EXPECT_EQ(s->seq, 12);
  EXPECT_EQ(s->cachedStats.models["m"].cost, 0.5);
  EXPECT_EQ(s->lastTurn, (LastTurnInfo{"ok", "2026-01-02T15:05:00Z"}));
  ASSERT_TRUE(s->worktree.load());
  EXPECT_EQ(*s->worktree.load(), (WorktreeInfo{"/w", "b"}));
  EXPECT_TRUE(s->ctxTracking.empty());
  EXPECT_FALSE(s->processing);
  // The queued turn with a transaction ID got its receipt.
  EXPECT_TRUE(checkSendReceiptIn(env.sessionsDir, id, {"t4", "c", 4}).value_or(false));
}

TEST(SessionManager, LoadInterruptedAndQueuedTurns) {
  Env env;
  (void)mkdirAll(env.sessionsDir, 0755);
  // The file records a queued turn 9, a running turn 8 and an accepted number of 7. Loading keeps
  // the queued turn, drops the running one as interrupted, and lifts the accepted number from 7 to
  // 9.
  env.writeMeta("s1", minimalMeta("s1", R"("queue":[{"prompt":"q","msgSeq":9,"txnId":"t9","clientId":"c","acceptedAt":1}],)"
                                        R"("activeSends":[{"prompt":"a","msgSeq":8,"acceptedAt":1}],"acceptedMsgSeq":7,)"));
  SessionManager m(env.options());
  // The end is stamped at the load, to the second.
  const auto loading = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(m.Load());
  const auto loaded = std::chrono::system_clock::now();
  auto s = m.Get("s1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->activeSends.empty());
  ASSERT_TRUE(s->lastTurn);
  EXPECT_EQ(s->lastTurn->outcome, "interrupted");
  auto ended = parseRFC3339(s->lastTurn->endedAt);
  ASSERT_TRUE(ended) << s->lastTurn->endedAt;
  // The recorded end has whole seconds, so the lower bound is rounded down too. A load begun at
  // 10.7 s and stamped 10 s would fail against the unrounded start.
  EXPECT_GE(*ended, loading) << s->lastTurn->endedAt;
  EXPECT_LE(*ended, loaded) << s->lastTurn->endedAt;
  ASSERT_EQ(s->queue.size(), 1u);
  EXPECT_FALSE(s->queue[0].held);
  EXPECT_EQ(s->acceptedMsgSeq, 9);  // raised to the highest queued msgSeq
  EXPECT_EQ(readFile(sendReceiptPathIn(env.sessionsDir, "s1", "t9")).value_or(""),
            R"({"txnId":"t9","clientId":"c","msgSeq":9})");
}

TEST(SessionManager, LoadSkipsBadFilesAndChangesNothing) {
  Env env;
  (void)mkdirAll(env.sessionsDir, 0755);
  env.writeMeta("good", minimalMeta("good"));
  // Each row gives the file's name, its content and a piece of the error that must be logged. In
  // "twice" both turns claim transaction "tx" with numbers 1 and 2; a receipt holds one number, so
  // it can agree with only one of them.
  struct Bad {
    const char* fileId;
    std::string bytes;
    const char* error;
  } bad[] = {
      {"garbled", "{not json", "decode metadata: invalid JSON"},
      {"typed", R"({"id":"typed","queue":[{"msgSeq":"1"}]})", R"("queue[0].msgSeq" is not a number)"},
      {"zero", minimalMeta("zero", R"("queue":[{"prompt":"q","msgSeq":0,"acceptedAt":1}],)"),
       "invalid queued message sequence"},
      {"negative", minimalMeta("negative", R"("queue":[{"prompt":"q","msgSeq":-2,"acceptedAt":1}],)"),
       "invalid queued message sequence"},
      // A file whose ID is not its own name must not steer later saves and deletes.
      {"other", minimalMeta("../../escape"), "session ID does not match its file name"},
      {"renamed", minimalMeta("good"), "session ID does not match its file name"},
      {"", minimalMeta(""), "invalid session file name"},
      // The first turn's receipt is missing and the second's is inconsistent: nothing is
      // written for the first.
      {"receipt",
       minimalMeta("receipt", R"("queue":[{"prompt":"a","msgSeq":1,"txnId":"ta","acceptedAt":1},)"
                              R"({"prompt":"b","msgSeq":2,"txnId":"tb","acceptedAt":1}],)"),
       "queued send receipt is inconsistent"},
      // A receipts folder that is a link is not followed: nothing is read or written
      // through it.
      {"linked",
       minimalMeta("linked", R"("queue":[{"prompt":"a","msgSeq":1,"txnId":"ta","acceptedAt":1}],)"),
       "is not a folder"},
      {"twice",
       minimalMeta("twice", R"("queue":[{"prompt":"a","msgSeq":1,"txnId":"tx","acceptedAt":1},)"
                            R"({"prompt":"b","msgSeq":2,"txnId":"tx","acceptedAt":1}],)"),
       "queued send receipt is inconsistent"},
  };
  for (const auto& b : bad) env.writeMeta(b.fileId, b.bytes);
  // The receipt for "tb" already names another client and number 99, while the queued turn has
  // number 2 and no client. That mismatch has to reject the session before the missing receipt for
  // "ta" is written.
  ASSERT_TRUE(ensureSendReceiptIn(env.sessionsDir, "receipt", "tb", "someone", 99));
  ScratchDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), joinPath(env.sessionsDir, "linked.receipts").c_str()),
            0);
  // Entries that are not regular files are not looked at.
  ASSERT_EQ(::symlink(env.meta("good").c_str(), env.meta("link").c_str()), 0);
  ASSERT_EQ(::mkdir(env.meta("folder").c_str(), 0755), 0);
  // Taken after the last bad entry is in place, so the comparison at the end covers the links, the
  // folder and the receipts as well as the metadata files.
  auto before = files(env.sessionsDir);

  SessionManager m(env.options());
  LogCapture log;
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(m.Count(), 1);
  EXPECT_TRUE(m.Get("good"));
  for (const auto& b : bad) {
    std::string line = fmt::format("failed to load session {}: ", b.fileId);
    auto at = log.text().find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log.text();
    // The search starts at this session's own log line, so the same error text logged earlier for
    // another session cannot satisfy it.
    EXPECT_NE(log.text().find(b.error, at), std::string::npos) << b.fileId << "\n" << log.text();
  }
  EXPECT_EQ(log.text().find("session link:"), std::string::npos);
  EXPECT_NE(log.text().find("loaded 1 sessions from disk"), std::string::npos);
  EXPECT_EQ(files(env.sessionsDir), before);
  // The fallback "?" makes a failed listing count as not empty; otherwise a folder that could not
  // be read would pass as untouched.
  EXPECT_TRUE(listDir(outside.path()).value_or(std::vector<std::string>{"?"}).empty());
}

TEST(SessionManager, LoadKeepsSessionWithWrongTypedField) {
  Env env;
  (void)mkdirAll(env.sessionsDir, 0755);
  env.writeMeta("hand", R"({"id":"hand","name":"n","project":"/p","permissionMode":"default",)"
                        R"("createdAt":"2026-01-02T15:04:05Z","updatedAt":1766000000,"messageCount":3})");
  SessionManager m(env.options());
  LogCapture log;
  ASSERT_TRUE(m.Load());
  auto s = m.Get("hand");
  ASSERT_TRUE(s) << log.text();
  // A wrong type in this field costs only the field, which reads as empty. In a queued turn's
  // msgSeq, as in the "typed" case of the previous test, it rejects the whole session.
  EXPECT_EQ(s->updatedAt, "");
  EXPECT_EQ(s->messageCount, 3);
  EXPECT_EQ(m.List().size(), 1u);
  EXPECT_NE(log.text().find(R"(session hand: metadata field read as absent: "updatedAt" is not a string)"),
            std::string::npos)
      << log.text();
}

TEST(SessionManager, LoadWithoutFolderIsAnError) {
  Env env;
  SessionManager m(env.options());
  // Has to come after the construction, since the constructor would create the folder again.
  ASSERT_TRUE(removeAllNoFollow(env.sessionsDir));
  EXPECT_FALSE(m.Load());
}

// --- saving -------------------------------------------------------------------------------

TEST(SessionManager, SaveFailureIsLoggedAndReturned) {
  Env env;
  auto opt = env.options();
  // Starts false because Create saves at once and would return null with a failing writer; it is
  // switched on only when there is a good file to compare with.
  std::atomic<bool> failing{false};
  opt.writeFile = [&](const std::string& path, std::string_view data, mode_t mode) -> Status {
    if (failing) return fail("disk full");
    return writeAtomicFile(path, data, mode);
  };
  SessionManager m(opt);
  auto s = m.Create({.project = "/a"});
  std::string before = readFile(env.meta(s->id)).value();
  {
    std::lock_guard lock(s->mu);
    s->name = "renamed";
  }
  failing = true;
  LogCapture log;
  auto st = m.Save(s->id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_NE(log.text().find(fmt::format("[{}] metadata save failed: disk full", s->id)),
            std::string::npos);
  // Memory keeps the new name while the file keeps the old content, so a failed save loses no
  // change and a later one can still write it.
  EXPECT_EQ(s->name, "renamed");
  EXPECT_EQ(readFile(env.meta(s->id)).value(), before);
  // The writer is still failing here, so success for an unknown ID also shows that no write was
  // attempted.
  EXPECT_TRUE(m.Save("unknown"));
}

TEST(SessionManager, CreateThatCannotBeSavedKeepsNothing) {
  Env env;
  auto opt = env.options();
  opt.writeFile = [](const std::string&, std::string_view, mode_t) -> Status {
    return fail("no space left on device");
  };
  SessionManager m(opt);
  std::optional<Error> why;
  EXPECT_EQ(m.Create({.project = "/a"}, &why), nullptr);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(), "no space left on device");
  // Cleared before each call, so that an error left by the previous one cannot pass for a new one.
  why.reset();
  EXPECT_EQ(m.Create({}, &why), nullptr);  // its temporary folder goes with it
  EXPECT_TRUE(why);
  // The folder is made before the save is tried, so a failed creation has to take it away again.
  EXPECT_TRUE(listDir(opt.tempRoot).value().empty());
  why.reset();
  // The ID is a plain file name, so the call gets past the name check and fails at the save, which
  // is the path under test.
  EXPECT_EQ(m.CreateWithID("11111111-2222-4333-8444-555555555555", {.project = "/a"}, &why), nullptr);
  EXPECT_TRUE(why);
  EXPECT_TRUE(m.List().empty());
}

TEST(SessionManager, DebouncedSaverWritesOncePerPeriod) {
  Env env;
  auto opt = env.options();
  // Longer than Env's 100 ms, so that the thousand marks and the zero check below fit inside one
  // period.
  opt.savePeriod = 300ms;
  // The counters are declared before the manager because the saver's thread updates them: the
  // manager is destroyed first and joins that thread while they still exist. They are atomic
  // because the test reads them meanwhile.
  std::atomic<int> writes{0};
  opt.writeFile = [&](const std::string& path, std::string_view data, mode_t mode) {
    ++writes;
    return writeAtomicFile(path, data, mode);
  };
  std::atomic<int> passes{0};
  opt.afterSaverPass = [&] { ++passes; };
  SessionManager m(opt);
  auto s = m.Create({.project = "/a"});
  auto other = m.Create({.project = "/b"});
  // Each Create above wrote its metadata at once, which would otherwise count as two writes.
  writes = 0;
  for (int i = 0; i < 1000; ++i) m.SaveDebounced(s->id);
  EXPECT_EQ(writes, 0);  // nothing before the period ends
  ASSERT_TRUE(waitUntil([&] { return passes >= 1; }));
  EXPECT_EQ(writes, 1);  // one write for the burst, none for the unmarked session
  m.SaveDebounced(s->id);
  m.SaveDebounced(other->id);
  // Waits for writes, not for a pass, because a period may end between the two marks and split
  // them over two passes. Either way the total is 1 + 2 = 3.
  ASSERT_TRUE(waitUntil([&] { return writes >= 3; }));
  const int after = passes;
  ASSERT_TRUE(waitUntil([&] { return passes > after; }));
  EXPECT_EQ(writes, 3);  // and no more in the next pass
}

TEST(SessionManager, SaveAllWritesEverySession) {
  Env env;
  SessionManager m(env.options());
  auto a = m.Create({.project = "/a"});
  auto b = m.Create({.project = "/b"});
  for (auto& s : {a, b}) {
    std::lock_guard lock(s->mu);
    // Neither session is marked for the debounced saver, so only SaveAll can bring these names to
    // disk.
    s->name = "saved-" + s->project;
  }
  m.SaveAll();
  for (auto& s : {a, b})
    EXPECT_EQ(decodeMeta(readFile(env.meta(s->id)).value()).value().name, "saved-" + s->project);
}

// --- deletion -----------------------------------------------------------------------------

TEST(SessionManager, DeleteRemovesEveryFileAndTellsEveryone) {
  Env env;
  std::atomic<int> passes{0};
  SessionManagerOptions opt = env.options();
  opt.afterSaverPass = [&] { ++passes; };
  SessionManager m(opt);
  auto s = m.Create({});
  auto keep = m.Create({.project = "/keep"});
  auto codex = m.CreateWithID("thread", {.project = "/c", .backend = "other"});
  ASSERT_TRUE(s && keep && codex);
  std::string id = s->id;
  // These files are tied to the session by name alone, ID plus suffix, so Delete has to know every
  // suffix. The content does not matter.
  for (const char* suffix : {".jsonl", ".turn.pid", ".pending.jsonl", ".interrupted.json"})
    ASSERT_TRUE(writeAtomicFile(joinPath(env.sessionsDir, id + suffix), "x", 0644));
  ASSERT_TRUE(ensureSendReceiptIn(env.sessionsDir, id, "t", "c", 1));
  ASSERT_TRUE(writeAtomicFile(joinPath(s->tempDir, "work.txt"), "x", 0644));
  {
    std::lock_guard lock(s->mu);
    // A queued turn and an open permission prompt give Delete something to clear; the prompt is
    // also what leads to the "permission_resolved" event expected below.
    s->queue.push_back({"q", {}, 1, "", "", 1, false});
    s->pendingPermission = std::make_shared<PermissionRequest>(
        parsePermissionRequest(R"({"requestId":"r1","toolName":"Bash"})"));
  }
  // Leaves a mark waiting while the session is deleted. The saver must find nothing to write for
  // it, or the metadata file would come back.
  m.SaveDebounced(id);
  // Discards the events of the set-up, so that the list compared below holds the deletion's events
  // alone.
  env.events.take();

  m.Delete(id);
  EXPECT_FALSE(m.Get(id));
  // The test's own pointer keeps the session object alive after it is unregistered. A turn holding
  // such a pointer learns of the deletion from these fields.
  EXPECT_TRUE(s->deleted);
  EXPECT_TRUE(s->stopRequested);
  EXPECT_EQ(s->stopVersion, 1u);
  EXPECT_TRUE(s->queue.empty());
  EXPECT_FALSE(pathExists(s->tempDir));
  std::map<std::string, std::string> left = files(env.sessionsDir);
  // Exactly the metadata files of the two other sessions remain; any leftover of the deleted one,
  // its receipts included, would raise the count.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(keep->id + ".meta.json"));
  EXPECT_TRUE(left.contains("thread.meta.json"));
  EXPECT_EQ(env.log->calls(), (std::vector<std::string>{"stop " + id, "forget " + id}));
  EXPECT_EQ(s->pendingPermission, nullptr);
  const std::string killed = fmt::format(R"({{"sessionId":"{}","type":"session_killed"}})", id);
  EXPECT_EQ(env.events.take(),
            (std::vector<RecordedEvent>{
                {"permission_resolved",
                 fmt::format(R"({{"sessionId":"{}","type":"permission_resolved"}})", id)},
                {"sessions_update", R"({"sessions":[],"type":"sessions_update"})"},
                {"session_killed", killed}}));

  // A save after the deletion, direct or debounced, writes nothing.
  EXPECT_TRUE(m.Save(id));
  ASSERT_TRUE(waitUntil([&] { return passes >= 1; }));  // the mark made before the deletion
  EXPECT_FALSE(pathExists(env.meta(id)));

  // This session runs on "other", which records into the same log, so the call shows that the
  // deletion also reaches a backend that is not the default.
  m.Delete("thread");
  auto calls = env.log->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "forget thread"), calls.end());
}

TEST(SessionManager, SaveRacingDeleteNeverLeavesAFile) {
  Env env;
  SessionManager m(env.options());
  for (int round = 0; round < 20; ++round) {
    auto s = m.Create({.project = "/a"});
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      while (!stop) (void)m.Save(s->id);
    });
    // The pause runs through 0, 1 and 2 ms, so that the deletion meets the save loop at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    m.Delete(s->id);
    // Set only after Delete has returned, so saves may still be tried on the deleted session. The
    // join then ensures that none is under way when the file is looked for.
    stop = true;
    saver.join();
    EXPECT_FALSE(pathExists(env.meta(s->id))) << "round " << round;
  }
}

TEST(SessionManager, DeleteUnknownChangesNothing) {
  Env env;
  SessionManager m(env.options());
  auto s = m.Create({.project = "/a"});
  auto before = files(env.root.path());
  m.Delete("unknown");
  // An ID is looked up as an exact key and not resolved as a path, so this spelling does not find
  // the session either.
  m.Delete("../" + s->id);
  EXPECT_EQ(files(env.root.path()), before);
  EXPECT_TRUE(env.log->calls().empty());
  EXPECT_TRUE(env.events.take().empty());
  EXPECT_EQ(m.Count(), 1);
}

TEST(SessionManager, DeleteOnlyRemovesSafeTemporaryFolders) {
  Env env;
  (void)mkdirAll(env.sessionsDir, 0755);
  // Folders a crafted metadata file could name as its tempDir, with a file that must stay.
  std::string outside = env.root / "outside";
  // One folder for each way to be refused: outside the temporary root, the bare prefix with
  // nothing after it, a name without the prefix, and a parent that is not the root itself.
  ASSERT_TRUE(mkdirAll(joinPath(outside, "vantle-session-x"), 0755));
  ASSERT_TRUE(mkdirAll(joinPath(env.tempRoot, "vantle-session-"), 0755));
  ASSERT_TRUE(mkdirAll(joinPath(env.tempRoot, "not-a-session"), 0755));
  ASSERT_TRUE(mkdirAll(joinPath(env.tempRoot, "nested/vantle-session-y"), 0755));
  // The link sits directly in the temporary root under an accepted name. Only the parent's links
  // are resolved for the check, so the link may be deleted, but its target may not.
  std::string linked = joinPath(env.tempRoot, "vantle-session-link");
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  ASSERT_TRUE(writeAtomicFile(joinPath(outside, "precious"), "keep", 0644));
  struct Case {
    std::string tempDir;
    bool removed;
  } cases[] = {
      {joinPath(outside, "vantle-session-x"), false},
      {joinPath(env.tempRoot, "vantle-session-"), false},
      {joinPath(env.tempRoot, "not-a-session"), false},
      {joinPath(env.tempRoot, "nested/vantle-session-y"), false},
      {linked, true},  // the link goes, what it points to stays
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "s" + std::to_string(n++);
    // The folder is planted through a metadata file because the creation settings offer no way to
    // choose a tempDir.
    env.writeMeta(id, minimalMeta(id, fmt::format(R"("tempDir":"{}",)", c.tempDir)));
  }
  SessionManager m(env.options());
  ASSERT_TRUE(m.Load());
  // Without this check a session that failed to load would never be deleted, and its folder would
  // seem correctly kept.
  ASSERT_EQ(m.Count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < n; ++i) m.Delete("s" + std::to_string(i));
  for (const auto& c : cases) {
    struct stat st {};
    // lstat looks at the entry itself and not at what a link points to; a non-zero result means
    // that the entry is gone.
    EXPECT_EQ(::lstat(c.tempDir.c_str(), &st) != 0, c.removed) << c.tempDir;
  }
  EXPECT_EQ(readFile(joinPath(outside, "precious")).value_or(""), "keep");

  // A real temporary folder holding a link to the outside is removed without following it.
  auto s = m.Create({});
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(s->tempDir, "out").c_str()), 0);
  m.Delete(s->id);
  EXPECT_FALSE(pathExists(s->tempDir));
  EXPECT_EQ(readFile(joinPath(outside, "precious")).value_or(""), "keep");
}

TEST(SafeSessionTempDir, Cases) {
  ScratchDir root;
  std::string tmp = root / "tmp";
  ASSERT_TRUE(mkdirAll(joinPath(tmp, "sub"), 0755));
  ASSERT_EQ(::symlink(tmp.c_str(), (root / "alias").c_str()), 0);
  // The parent is resolved before it is compared, so "alias/" and "sub/../" both lead to the root
  // and pass, while "sub/" does not. A trailing slash is ignored, and a missing parent cannot be
  // resolved and is refused.
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"", false},
      {joinPath(tmp, "vantle-session-abc"), true},
      {joinPath(tmp, "vantle-session-abc/"), true},
      {root / "alias/vantle-session-abc", true},  // the same folder through a link
      {joinPath(tmp, "vantle-session-"), false},
      {joinPath(tmp, "vantle-sessionX"), false},
      {joinPath(tmp, "other"), false},
      {joinPath(tmp, "sub/vantle-session-abc"), false},
      {joinPath(tmp, "sub/../vantle-session-abc"), true},
      {root / "vantle-session-abc", false},
      {root / "missing/vantle-session-abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeSessionTempDir(c.path, tmp), c.safe) << c.path;
  EXPECT_EQ(safeSessionTempDir(joinPath(tmp, "vantle-session-abc"), root / "alias"), true);
  // An empty root is refused here; it does not stand for the system's temporary folder as it does
  // in the manager's options.
  EXPECT_EQ(safeSessionTempDir(joinPath(tmp, "vantle-session-abc"), ""), false);
}

// --- queries ------------------------------------------------------------------------------

TEST(SessionManager, IsKnownSessionDir) {
  Env env;
  SessionManager m(env.options());
  auto temp = m.Create({});
  auto plain = m.Create({.project = "/a"});
  std::string wt = env.root / "worktree";
  ASSERT_TRUE(mkdirAll(wt, 0755));
  plain->worktree.store(std::make_shared<const WorktreeInfo>(WorktreeInfo{wt, "b"}));

  EXPECT_TRUE(m.IsKnownSessionDir(temp->tempDir));
  EXPECT_FALSE(m.IsKnownSessionDir(temp->tempDir + "/"));  // byte for byte
  EXPECT_FALSE(m.IsKnownSessionDir(""));                    // plain's tempDir is ""
  // A session's project folder alone does not make a path known; only its temporary folder or work
  // tree does.
  EXPECT_FALSE(m.IsKnownSessionDir("/a"));
  EXPECT_TRUE(m.IsKnownSessionDir(wt));
  ASSERT_TRUE(removeAllNoFollow(wt));
  EXPECT_FALSE(m.IsKnownSessionDir(wt));  // a work tree whose folder is gone is not live
}

TEST(SessionManager, ListAndStatus) {
  Env env;
  SessionManager m(env.options());
  auto fresh = m.Create({.project = "/a"});
  auto resumed = m.CreateWithID("conv", {.project = "rel"});
  {
    std::lock_guard lock(resumed->mu);
    resumed->processing = true;
    // 1767366245 seconds after the epoch is 2026-01-02T15:04:05Z, the text that the row has to
    // show below.
    resumed->inFlightTurn = InFlightTurn{.userMsgSeq = 3, .startedAt = std::chrono::system_clock::from_time_t(1767366245)};
  }
  std::map<std::string, SessionInfo> rows;
  for (auto& row : m.List()) rows[row.id] = row;
  // Checked first because the lookups below use operator[], which would quietly add an empty row
  // for a missing ID.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[fresh->id].status, "idle");
  EXPECT_FALSE(rows[fresh->id].turn);
  EXPECT_EQ(rows["conv"].status, "working");
  EXPECT_EQ(rows["conv"].projectPath, "/projects/rel");
  ASSERT_TRUE(rows["conv"].turn);
  EXPECT_EQ(rows["conv"].turn->userMsgSeq, 3);
  EXPECT_EQ(rows["conv"].turn->startedAt, "2026-01-02T15:04:05Z");

  // The order of precedence: a pending prompt wins over a running turn, a running turn over the
  // message count, and the count decides between "done" and "idle".
  struct Case {
    bool pending, processing;
    int64_t count;
    std::string_view want;
  } cases[] = {{true, true, 0, "awaiting"}, {false, true, 0, "working"},
               {false, false, 1, "done"}, {false, false, 0, "idle"}};
  for (const auto& c : cases) EXPECT_EQ(computeStatus(c.pending, c.processing, c.count), c.want);
}

TEST(SessionManager, ListSummarisesOutsideTheManagersLock) {
  // The summary's sources may read files; while they run, the manager must stay free for
  // creations and saves.
  Env env;
  // The callback is part of the options and so exists before the manager; it reaches the manager
  // through this pointer, which is set before the first session is created.
  std::atomic<SessionManager*> manager{nullptr};
  std::atomic<bool> createdMeanwhile{false};
  std::thread other;
  auto opt = env.options();
  opt.services.sessionInfo.historyMark = [&](const std::string&, bool,
                                              int64_t) -> std::optional<HistoryMark> {
    // joinable() doubles as a "not yet started" flag, so only the first call starts the second
    // thread.
    if (!other.joinable()) {
      other = std::thread(
          [&] { createdMeanwhile = manager.load()->Create({.project = "/b"}) != nullptr; });
      // Create has to change the session map, so it would wait for as long as List held the read
      // lock. The deadline turns such a deadlock into a failed check after 10 seconds.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!createdMeanwhile && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
    }
    return std::nullopt;
  };
  SessionManager m(opt);
  manager = &m;
  ASSERT_TRUE(m.Create({.project = "/a"}));
  EXPECT_EQ(m.List().size(), 1u);
  EXPECT_TRUE(createdMeanwhile);  // done while the summary ran
  // Destroying a std::thread that is still joinable ends the program. The join also makes sure
  // that the second creation is finished before the sessions are counted.
  if (other.joinable()) other.join();
  EXPECT_EQ(m.Count(), 2);
}

TEST(SessionManager, ShutdownFlag) {
  Env env;
  SessionManager m(env.options());
  EXPECT_FALSE(m.IsShuttingDown());
  m.BeginShutdown();
  EXPECT_TRUE(m.IsShuttingDown());
}

}  // namespace
}  // namespace vantle::core
