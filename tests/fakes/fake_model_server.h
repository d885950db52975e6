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
#include "tests/fakes/node_fake.h"

namespace vantle::testing {

// realClaudeBin: the pinned Claude Code CLI of .tools.
inline std::string realClaudeBin() {
  return std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/claude";
}

class FakeModelServer {
 public:
  explicit FakeModelServer(const std::string& dir)
      : log_(joinPath(dir, "requests.jsonl")), fake_("fake_model_server.js", {log_}, "fake model server") {}

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(fake_.port()); }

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

  // userTextSent: the text of every user message the model was sent, decoded and joined, so
  // that a test can look for a message as it was typed (the bodies' JSON escapes '<').
  std::string userTextSent() const {
    std::string out;
    for (auto& body : messageRequests()) {
      const boost::json::value* messages = body.if_contains("messages");
      if (!messages || !messages->is_array()) continue;
      for (const auto& m : messages->as_array()) {
        if (!m.is_object() || m.as_object().if_contains("role") == nullptr ||
            m.as_object().at("role") != "user") continue;
        const boost::json::value* content = m.as_object().if_contains("content");
        if (!content) continue;
        if (content->is_string()) out += std::string(content->as_string()) + "\n";
        if (!content->is_array()) continue;
        for (const auto& block : content->as_array()) {
          const boost::json::value* text = block.is_object() ? block.as_object().if_contains("text") : nullptr;
          if (text && text->is_string()) out += std::string(text->as_string()) + "\n";
        }
      }
    }
    return out;
  }

 private:
  std::string log_;
  NodeFake fake_;
};

}  // namespace vantle::testing
