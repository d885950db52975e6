// node_fake.h: one of our node fakes (tests/fakes/*.js) run as a child for a test. The
// fake prints the loopback port it listens on as its first line; the child is killed with
// its group at the end. Header-only, for tests.
//
//   NodeFake fake("fake_model_server.js", {logPath}, "fake model server");
//   int port = fake.port();
#pragma once

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/platform/process.h"

namespace vantle::testing {

// fakesDir: the folder of the fakes' scripts.
inline std::string fakesDir() { return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes"; }

class NodeFake {
 public:
  // NodeFake: starts `node <fakesDir>/<script> <args>` and reads its port; a fake that
  // does not start or names no port fails the test (`what` names it).
  NodeFake(const std::string& script, std::vector<std::string> args, const std::string& what) {
    args.insert(args.begin(), {"node", fakesDir() + "/" + script});
    auto child = ChildProcess::Spawn({.argv = std::move(args)});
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
    EXPECT_GT(port_, 0) << what << " gave no port";
  }
  ~NodeFake() {
    if (child_) {
      child_->KillGroup(SIGKILL);
      (void)child_->Wait();
    }
  }
  NodeFake(const NodeFake&) = delete;
  NodeFake& operator=(const NodeFake&) = delete;

  int port() const { return port_; }

 private:
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace vantle::testing
