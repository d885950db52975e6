// session_test_util.h: fixtures shared by the session tests: hooks that record what the
// session manager calls, plus the scratch folder and log capture of
// agent/platform/test_support.h.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/session/backend_hooks.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

// The platform-level helpers, under the names these tests use.
using ScratchDir = ::vantle::testing::TempDir;
using ::vantle::testing::LogCapture;

// RecordingHooks: records every call as one line ("stop <id>", "broadcast <event> <json>").
class RecordingHooks : public SessionHooks {
 public:
  void stopBackend(Session& s) override { add("stop " + s.id); }
  void clearPermissions(Session& s) override { add("clearPermissions " + s.id); }
  void broadcastAll(std::string_view event, const boost::json::object& data) override {
    add("broadcast " + std::string(event) + " " + jsonEncode(data));
  }
  void codexForgetSession(const std::string& id) override { add("codexForget " + id); }
  void cursorCloseSessionClient(const std::string& id) override { add("cursorClose " + id); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vantle::core::testing
