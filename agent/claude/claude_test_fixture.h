// claude_test_fixture.h: a session whose turns run through the real turn loop and the
// Claude backend, with a live-event client that records every frame. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/claude/claude_backend.h"
#include "agent/claude/claude_pricing.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/backend.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle::claude::testing {

using namespace std::chrono_literals;
namespace json = boost::json;

// LiveEvent: one frame as a client read it; `data` decoded.
struct LiveEvent {
  std::string name;
  json::object data;
};

// LiveRecorder: a hub with one client that is drained at once, so long
// turns never overflow its queue.
class LiveRecorder {
 public:
  LiveRecorder() : client_(std::make_shared<core::SSEClient>("recorder")) {
    hub_.Register(client_);
    drain_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto next = client_->next(std::chrono::steady_clock::now() + 100ms, st);
        if (next.what == core::SSEClient::WaitResult::kClosed) return;
        if (next.what != core::SSEClient::WaitResult::kFrame) continue;
        const std::string& f = *next.frame;
        size_t d = f.find("\ndata: ");
        if (d == std::string::npos) continue;
        LiveEvent e{f.substr(7, d - 7), {}};
        boost::system::error_code ec;
        auto v = json::parse(std::string_view(f).substr(d + 7, f.size() - d - 9), ec);
        if (!ec && v.is_object()) e.data = v.as_object();
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
      }
    });
  }
  ~LiveRecorder() {
    drain_.request_stop();
  }

  core::Hub& hub() { return hub_; }

  std::vector<LiveEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // streamData: the inner CLI events of "stream" frames.
  std::vector<json::object> streamData() {
    std::vector<json::object> out;
    for (auto& e : events()) {
      if (e.name == "stream" && e.data["data"].is_object()) out.push_back(e.data["data"].as_object());
    }
    return out;
  }

  std::vector<json::object> named(std::string_view name) {
    std::vector<json::object> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e.data);
    }
    return out;
  }

  // settled: the frames named `name` once at least one has been drained (the drain runs
  // on its own thread, so a turn's last events can trail its end), or none after `limit`.
  std::vector<json::object> settled(std::string_view name, std::chrono::milliseconds limit = 10s) {
    waitFor([&] { return !named(name).empty(); }, limit);
    return named(name);
  }

  // sync: true once every frame sent before the call has been drained: a marker frame
  // queued now comes after them.
  bool sync() {
    const int64_t mark = ++marks_;
    client_->Send("recorder_mark", "{\"mark\":" + std::to_string(mark) + "}");
    return waitFor([&] {
      for (auto& e : named("recorder_mark")) {
        if (e["mark"] == mark) return true;
      }
      return false;
    }, 10s);
  }

  // waitFor: polls `cond` until it holds or `limit` passes.
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

 private:
  core::Hub hub_;
  std::shared_ptr<core::SSEClient> client_;
  std::mutex mu_;
  std::vector<LiveEvent> events_;
  int64_t marks_ = 0;
  std::jthread drain_;
};

// TurnFixture: a session in its own project folder, the turn loop, and the "claude"
// backend registered for the test. `cliEnv` is the environment each CLI gets, to which
// the backend's own two entries are added.
class TurnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(home(), 0700));
    ASSERT_TRUE(mkdirAll(project(), 0755));
    // The backend looks for the CLI's transcripts where the CLI writes them.
    env_.set("HOME", home());
    manager_ = std::make_unique<core::SessionManager>(
        core::SessionManagerOptions{.dataDir = dir_ / "data", .projectsDir = dir_ / "projects",
                                    .services = {.hub = &live.hub(),
                                                 .backends = registry_,
                                                 .pricing = std::make_shared<const core::Pricing>(
                                                     std::vector<core::ModelPrices>{claudePrices()})}});
    turns_ = std::make_unique<core::TurnQueue>(core::TurnQueueOptions{.manager = manager_.get()});
    session = manager_->Create({.project = project()});
    ASSERT_TRUE(session);
  }

  void TearDown() override {
    for (auto& t : running_) t.join();
    // As at the server's shutdown: no watcher of the backend reads a session past here.
    if (backend) backend->Shutdown();
    turns_.reset();
  }

  std::string home() const { return dir_ / "home"; }
  std::string project() const { return dir_ / "project"; }

  // useBackend: registers a ClaudeBackend with `options` plus the test's environment.
  void useBackend(ClaudeOptions options, std::vector<std::string> cliEnv) {
    options.command = [this, cliEnv](SpawnOptions& opt) {
      std::vector<std::string> env = cliEnv;
      for (const std::string& e : *opt.env) {
        if (e.starts_with("DISABLE_AUTOUPDATER=") || e.starts_with("VANTLE_BIN=")) env.push_back(e);
      }
      opt.env = std::move(env);
      std::lock_guard lock(mu_);
      argvs_.push_back(opt.argv);
    };
    backend = std::make_shared<ClaudeBackend>(std::move(options));
    registry_->Register(backend);
  }

  void enqueue(const std::string& prompt) {
    std::lock_guard lock(session->mu);
    core::QueuedTurn t;
    t.prompt = prompt;
    t.userMsgSeq = ++session->acceptedMsgSeq;
    t.acceptedAt = 1;
    session->queue.push_back(std::move(t));
  }

  // runTurn: one turn on this thread, to its end, and every frame it sent drained (the
  // drain runs on its own thread, so its last frames can trail the turn's end).
  void runTurn(const std::string& prompt) {
    enqueue(prompt);
    turns_->processQueue(session);
    EXPECT_TRUE(live.sync());
  }

  // startTurn: one turn on a thread of its own; joined at the end of the test.
  void startTurn(const std::string& prompt) {
    enqueue(prompt);
    running_.emplace_back([this] { turns_->processQueue(session); });
  }

  void joinTurns() {
    for (auto& t : running_) t.join();
    running_.clear();
  }

  std::vector<std::vector<std::string>> argvs() {
    std::lock_guard lock(mu_);
    return argvs_;
  }

  vantle::testing::TempDir dir_;
  vantle::testing::ScopedEnv env_;
  LiveRecorder live;
  std::shared_ptr<core::BackendRegistry> registry_ = std::make_shared<core::BackendRegistry>();
  std::unique_ptr<core::SessionManager> manager_;
  std::unique_ptr<core::TurnQueue> turns_;
  std::shared_ptr<core::Session> session;
  std::shared_ptr<ClaudeBackend> backend;

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> argvs_;
  std::vector<std::thread> running_;
};

// RealCliFixture: TurnFixture with the pinned Claude Code CLI as the backend's program,
// talking to the fake model server in the test's folder. backendOptions: what a test's
// backend adds to the CLI and the home folder.
class RealCliFixture : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    server_ = std::make_unique<vantle::testing::FakeModelServer>(dir_.path());
    useBackend(backendOptions(), server_->cliEnv(home()));
  }

  virtual ClaudeOptions backendOptions() {
    ClaudeOptions options;
    options.claudeBin = vantle::testing::realClaudeBin();
    options.home = [this] { return home(); };
    return options;
  }

  std::unique_ptr<vantle::testing::FakeModelServer> server_;
};

}  // namespace vantle::claude::testing
