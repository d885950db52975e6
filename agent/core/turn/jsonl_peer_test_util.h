// jsonl_peer_test_util.h: the misbehaving JSON-lines child (tests/fakes/fake_jsonl_peer.js)
// for the tests of every client of the CLI transport. Header-only, for tests.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/platform/process.h"

extern char** environ;

namespace vantle::testing {

inline std::string fakePeer() { return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_jsonl_peer.js"; }

// peerMode: a look at the child that gives the fake its mode (and more "K=V" entries).
inline std::function<void(SpawnOptions&)> peerMode(std::string mode, std::vector<std::string> more = {}) {
  return [mode = std::move(mode), more = std::move(more)](SpawnOptions& s) {
    std::vector<std::string> env = s.env ? *s.env : std::vector<std::string>{};
    if (!s.env) {
      for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    env.push_back("FAKE_PEER_MODE=" + mode);
    for (const auto& e : more) env.push_back(e);
    s.env = std::move(env);
  };
}

// endsWithin: whether `fn` returns within `limit`. When it does not, the peer `pid` is
// killed so that whatever waits on it comes loose and the test can end.
template <class F>
bool endsWithin(std::chrono::milliseconds limit, pid_t pid, F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  if (pid > 0) ::kill(-pid, SIGKILL);
  done.wait();
  return false;
}

// kBigParam: a parameter far larger than a pipe holds.
inline std::string bigParam() { return std::string(size_t{1} << 20, 'b'); }

}  // namespace vantle::testing
