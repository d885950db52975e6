// fake_model_server.h: runs tests/fakes/fake_model_server.js for a test and reads what the
// Claude CLI sent it. Header-only, for tests.
//
//   FakeModelServer server(dir.path());
//   env.push_back("ANTHROPIC_BASE_URL=" + server.baseURL());
//   auto sent = server.messageRequests();   // bodies of POST /v1/messages, in order
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/process.h"

namespace vantle::testing {

inline std::string fakesDir() { return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes"; }

// realClaudeBin: the pinned Claude Code CLI of .tools.
inline std::string realClaudeBin() {
  return std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/claude";
}

class FakeModelServer {
 public:
  explicit FakeModelServer(const std::string& dir) : log_(joinPath(dir, "requests.jsonl")) {
    auto child = ChildProcess::Spawn(
        {.argv = {"node", fakesDir() + "/fake_model_server.js", log_}});
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    child_->closeStdin();
    std::string line;
    char c;
    while (line.size() < 16) {
      auto n = child_->readStdout(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line += c;
    }
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "fake model server gave no port";
  }
  ~FakeModelServer() {
    if (child_) {
      child_->KillGroup(SIGKILL);
      (void)child_->Wait();
    }
  }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // cliEnv: what a Claude CLI child needs to talk to this server from `home`.
  std::vector<std::string> cliEnv(const std::string& home) const {
    return {"HOME=" + home,
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "ANTHROPIC_BASE_URL=" + baseURL(),
            "ANTHROPIC_API_KEY=dummy",
            "DISABLE_AUTOUPDATER=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  }

  // requests: every request recorded so far, {method, path, headers, body}.
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    auto text = readFile(log_);
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }

  // messageRequests: the bodies of the Messages API calls.
  std::vector<boost::json::object> messageRequests() const {
    std::vector<boost::json::object> out;
    for (auto& r : requests()) {
      std::string path(r["path"].as_string());
      if (r["method"].as_string() == "POST" && path.starts_with("/v1/messages") &&
          !path.starts_with("/v1/messages/") && r["body"].is_object()) {
        out.push_back(r["body"].as_object());
      }
    }
    return out;
  }

 private:
  std::string log_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace vantle::testing
