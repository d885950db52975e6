// Benchmark of the session list: GET /v2/sessions over 1,000 agent sessions merged with
// 5,000 Claude conversations on disk (500 of them share an agent session's ID).
//
//   BM_SessionList/cold   the first list after start-up: a fresh manager (its sessions
//                         loaded beforehand, not timed) and an empty message store
//   BM_SessionList/warm   the list asked again and again of the same server
//   BM_SessionList/warm_merged  the same with the 200 newest conversations (the ones the
//                         list takes) all sharing an agent session's ID
//   BM_SessionList/stat_pass  the limit: one stat of every transcript, on one thread, which
//                         a list that must be fresh cannot skip
//
// The conversations are real transcript files under a scratch HOME and are found by the
// agent's own discovery (claude/discovery.h), so the figures include the disk scan.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/claude/claude_backend.h"
#include "agent/claude/discovery.h"
#include "agent/claude/transcript_find.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/paths.h"
#include "agent/server/sessions_api.h"

namespace vantle::server {
namespace {

constexpr int kSessions = 1000;
constexpr int kConversations = 5000;
constexpr int kShared = 500;  // conversations that are also agent sessions
constexpr int kProjects = 50;

struct QuietLog {
  LogSink previous = setLogSink([](std::string_view) {});
  ~QuietLog() { setLogSink(previous); }
};

// World: the scratch HOME with the transcripts and the data folder with the sessions.
struct World {
  std::string root;
  std::vector<std::string> sharedIds;
  std::vector<std::string> transcripts;

  World() {
    root = joinPath(tempDir(), "vantle-bench-XXXXXX");
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    ::setenv("HOME", joinPath(root, "home").c_str(), 1);
    const std::string projects = claude::claudeProjectsRoot();
    for (int i = 0; i < kConversations; ++i) {
      std::string id = newUUID();
      std::string cwd = "/srv/demo/code/project_" + std::to_string(i % kProjects);
      std::string folder = cwd;
      for (char& c : folder) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
      }
      std::string text;
      for (int turn = 0; turn < 6; ++turn) {
        text += R"({"type":"user","cwd":")" + cwd + R"(","sessionId":")" + id +
                R"(","uuid":")" + newUUID() +
                R"(","timestamp":"2026-11-06T14:05:09.000Z","message":{"role":"user",)"
                R"("content":"Please look at the build failure number )" +
                std::to_string(turn) + R"( and fix it"}})" + "\n";
        text += R"({"type":"assistant","cwd":")" + cwd + R"(","sessionId":")" + id +
                R"(","uuid":")" + newUUID() +
                R"(","timestamp":"2026-11-06T14:05:10.000Z","message":{"role":"assistant",)"
                R"("model":"claude-x","content":[{"type":"text","text":"Done: the linker )"
                R"(flags were wrong."}]}})" + "\n";
      }
      const std::string dir = joinPath(projects, folder);
      (void)mkdirAll(dir, 0755);
      transcripts.push_back(joinPath(dir, id + ".jsonl"));
      (void)writeFileInPlace(transcripts.back(), text, 0644);
      if (i < kShared) sharedIds.push_back(id);
    }
    core::SessionManager m({.dataDir = dataDir(), .projectsDir = "/srv/demo/code"});
    for (int i = 0; i < kSessions; ++i) {
      core::SessionSettings settings{.project = "project_" + std::to_string(i % kProjects),
                                     .name = "session " + std::to_string(i),
                                     .model = "claude-x"};
      if (i < kShared) {
        (void)m.CreateWithID(sharedIds[i], settings);
      } else {
        (void)m.Create(settings);
      }
    }
    m.SaveAll();
  }
  ~World() { (void)removeAllNoFollow(root); }
  std::string dataDir() const { return joinPath(root, "data"); }
};

World& world() {
  static World w;
  return w;
}

std::shared_ptr<core::BackendRegistry> claudeOnly() {
  auto registry = std::make_shared<core::BackendRegistry>();
  registry->Register(std::make_shared<claude::ClaudeBackend>(claude::ClaudeOptions{}));
  return registry;
}

// Server: what one running agent holds for the list.
struct Server {
  // The Claude backend finds each session's transcript under the home folder.
  core::SessionManager manager{{.dataDir = world().dataDir(),
                                .projectsDir = "/srv/demo/code",
                                .services = {.backends = claudeOnly()}}};
  core::SessionFiles files{{.dataDir = manager.DataDir()}};
  core::MessageStore store{{.manager = &manager, .files = &files}};
  core::Config config;
  SessionsApi api{.manager = &manager, .store = &store, .files = &files, .config = &config};
  Server() { (void)manager.Load(); }

  size_t list() {
    Request r;
    (void)r.setTarget("/v2/sessions");
    ResponseRecorder w;
    handleSessions(api, r, w);
    return w.body.size();
  }
};

void BM_SessionListCold(benchmark::State& state) {
  QuietLog quiet;
  (void)world();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<Server>();
    state.ResumeTiming();
    bytes = server->list();
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_SessionListWarm(benchmark::State& state) {
  QuietLog quiet;
  (void)world();
  Server server;
  // The phone has opened the shared conversations, so their histories are loaded.
  for (const std::string& id : world().sharedIds) (void)server.store.get(id);
  size_t bytes = server.list();
  for (auto _ : state) bytes = server.list();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_SessionListWarmMerged(benchmark::State& state) {
  QuietLog quiet;
  (void)world();
  Server server;
  // The shared conversations become the newest for the run, and get their times back after.
  const std::string root = claude::claudeProjectsRoot();
  std::vector<std::pair<std::string, struct timespec>> touched;
  const auto newest = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (const std::string& id : world().sharedIds) {
    if (touched.size() == static_cast<size_t>(kListScanLimit)) break;
    const std::string path = claude::findClaudeSessionFileIn(root, id).transcriptPath;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    touched.emplace_back(path, st.st_mtim);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(newest.time_since_epoch()).count();
    const struct timespec at[2] = {{s, static_cast<long>(touched.size())}, {s, static_cast<long>(touched.size())}};
    (void)::utimensat(AT_FDCWD, path.c_str(), at, 0);
    (void)server.store.get(id);
  }
  size_t bytes = server.list();
  for (auto _ : state) bytes = server.list();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  for (const auto& [path, mtime] : touched) {
    const struct timespec at[2] = {mtime, mtime};
    (void)::utimensat(AT_FDCWD, path.c_str(), at, 0);
  }
}

void BM_StatPass(benchmark::State& state) {
  (void)world();
  for (auto _ : state) {
    int found = 0;
    for (const std::string& path : world().transcripts) {
      struct stat st {};
      found += ::stat(path.c_str(), &st) == 0;
    }
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(BM_SessionListCold)->Name("BM_SessionList/cold")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SessionListWarm)->Name("BM_SessionList/warm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionListWarmMerged)->Name("BM_SessionList/warm_merged")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatPass)->Name("BM_SessionList/stat_pass")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantle::server

BENCHMARK_MAIN();
