// model_list.h: the Codex model list as the app server reports it ("model/list"), named
// for display and cached: `get` answers from memory at once and starts a background
// refresh, at most one at a time, when the list is older than its maximum age (always
// before the first success). A failed refresh keeps the old list.
//
//   CodexModelCache cache({.maxAge = 600s, .fetch = [&] { return fetchFromDaemon(); }});
//   std::vector<core::ModelInfo> models = cache.get();   // empty until the first fetch
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/core/config/models.h"
#include "agent/platform/error.h"

namespace vantle::codex {

// codexModelsFromList: the visible entries of a "model/list" result, named and made
// unique; every context is 200000.
std::vector<core::ModelInfo> codexModelsFromList(const boost::json::value& result);

// codexShortName: the last "-" part of the id when there are two or more and it is
// letters only (upper-cased first letter), else the display name, else the id.
std::string codexShortName(std::string_view id, std::string_view displayName);
// dedupeCodexNames: appends " <family>" to every name that occurs more than once.
void dedupeCodexNames(std::vector<core::ModelInfo>& models);
// codexFamily: the second "-" part of a "gpt-" id of three or more parts; else "".
std::string codexFamily(std::string_view id);

class CodexModelCache {
 public:
  struct Options {
    std::chrono::seconds maxAge{600};
    std::function<Result<std::vector<core::ModelInfo>>()> fetch{};
    std::function<std::chrono::steady_clock::time_point()> now{};  // tests
  };
  explicit CodexModelCache(Options options);
  ~CodexModelCache();  // waits for a running refresh

  std::vector<core::ModelInfo> get();

  // wait: returns once no refresh runs (for the owner's shutdown).
  void wait();

 private:
  void refresh();

  Options options_;
  std::mutex mu_;
  std::vector<core::ModelInfo> models_;
  std::chrono::steady_clock::time_point fetchedAt_{};
  bool fetched_ = false;
  bool refreshing_ = false;
  std::jthread refresher_;
};

}  // namespace vantle::codex
