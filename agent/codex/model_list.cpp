/*
 * Turns a "model/list" result into display entries and keeps the last good list in memory. The
 * parsing half names each visible entry from its id, then tells equal names apart by family. In
 * the cache half, get() returns what is held and, when that is stale, starts one refresher thread,
 * which fetches without mu_ and takes it only to store the outcome. wait() and the destructor join
 * that thread.
 */
#include "agent/codex/model_list.h"

#include <boost/json.hpp>

#include <map>

#include "agent/core/turn/cli_effort.h"
#include "agent/platform/json.h"
#include "agent/platform/guarded.h"
#include "agent/platform/log.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

// Gives at least one part: "" yields one empty part, and "a--b" yields "a", "" and "b".
std::vector<std::string_view> dashParts(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = id.find('-', start);
    parts.push_back(id.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) return parts;
    start = dash + 1;
  }
}

bool isAlphaWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

std::string codexShortName(std::string_view id, std::string_view displayName) {
  auto parts = dashParts(id);
  // "gpt-5-mini" gives "Mini"; "gpt-5" ends in a digit, so it falls through to the display name.
  if (parts.size() >= 2 && isAlphaWord(parts.back())) {
    std::string name(parts.back());
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  }
  return std::string(displayName.empty() ? id : displayName);
}

std::string codexFamily(std::string_view id) {
  auto parts = dashParts(id);
  if (parts.size() >= 3 && parts[0] == "gpt") return std::string(parts[1]);
  return "";
}

void dedupeCodexNames(std::vector<core::ModelInfo>& models) {
  std::map<std::string, int> counts;
  // Counted before any renaming, so the first of a group is renamed like the rest: "Mini" from
  // "gpt-5-mini" and from "gpt-4-mini" become "Mini 5" and "Mini 4". An id without a family keeps
  // its name.
  for (const auto& m : models) ++counts[m.name];
  for (auto& m : models) {
    if (counts[m.name] < 2) continue;
    if (auto family = codexFamily(m.id); !family.empty()) m.name += " " + family;
  }
}

std::vector<core::ModelInfo> codexModelsFromList(const json::value& result) {
  std::vector<core::ModelInfo> out;
  const json::array* data = result.is_object() ? jsonArray(result.as_object(), "data") : nullptr;
  if (!data) return out;
  for (const json::value& entry : *data) {
    if (!entry.is_object()) continue;
    const json::object& o = entry.as_object();
    if (jsonBool(o, "hidden")) continue;
    core::ModelInfo m;
    m.id = jsonString(o, "id");
    m.modelId = jsonString(o, "model");
    m.name = codexShortName(m.id, jsonString(o, "displayName"));
    m.context = 200000;
    if (const json::array* efforts = jsonArray(o, "supportedReasoningEfforts")) {
      for (const json::value& e : *efforts) {
        if (e.is_object()) m.efforts.push_back(core::phoneEffort(jsonString(e.as_object(), "reasoningEffort")));
      }
    }
    out.push_back(std::move(m));
  }
  dedupeCodexNames(out);
  return out;
}

CodexModelCache::CodexModelCache(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

CodexModelCache::~CodexModelCache() { wait(); }

void CodexModelCache::wait() {
  std::jthread running;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined outside it, because refresh() needs mu_ to finish.
    running = std::move(refresher_);
  }
  if (running.joinable()) running.join();
}

std::vector<core::ModelInfo> CodexModelCache::get() {
  std::lock_guard lock(mu_);
  bool stale = !fetched_ || options_.now() - fetchedAt_ > options_.maxAge;
  if (stale && !refreshing_ && options_.fetch) {
    refreshing_ = true;
    // The previous refresher has cleared refreshing_, so it has ended or is ending.
    if (refresher_.joinable()) refresher_.join();
    refresher_ = std::jthread([this] { refresh(); });
  }
  return models_;
}

void CodexModelCache::refresh() {
  // This failure stands when fetch delivers no result, and the old list is then kept.
  Result<std::vector<core::ModelInfo>> got = fail("no model list");
  runGuarded("[codex] model list refresh", [&] { got = options_.fetch(); });
  std::lock_guard lock(mu_);
  if (got) {
    models_ = std::move(*got);
    fetchedAt_ = options_.now();
    fetched_ = true;
    logf("[codex] {} models available", models_.size());
  }
  // Cleared after a failure too, so that a later get() can try again.
  refreshing_ = false;
}

}  // namespace vantle::codex
