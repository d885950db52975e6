/*
 * Keeps the last parsed server map of each config file and replaces it when a stat shows another
 * stamp. cached() only queues a path and returns what is held; work() takes paths off the queue on
 * the cache's own thread, and it and current() both go through refresh(). An entry's readMu is
 * held for a whole reading, mu_ only for short accesses to shared state, so a slow file does not
 * hold up cached().
 */
#include "agent/claude/mcp_files.h"

#include <sys/stat.h>

#include <utility>

#include "agent/platform/json.h"
#include "agent/platform/json_member.h"
#include "agent/platform/log.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

// Bounds of one reading: the CLI's own history shares ~/.claude.json (users report 65 to
// 238 MB), while the server list itself is small.
constexpr MemberScanLimits kMCPFileLimits{.maxFileBytes = uint64_t{1} << 30, .maxValueBytes = size_t{4} << 20};

// Walks both sorted maps in step and ignores the configurations, so an edited command alone is no
// change. Null counts as empty, which keeps a first reading without servers from being reported.
bool sameNames(const MCPServerMap* a, const MCPServerMap* b) {
  static const MCPServerMap kNone;
  const MCPServerMap& x = a ? *a : kNone;
  const MCPServerMap& y = b ? *b : kNone;
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first) return false;
  }
  return true;
}

}  // namespace

Result<MCPServerMap> readMCPServers(const std::string& path) {
  auto raw = readTopLevelMember(path, "mcpServers", kMCPFileLimits);
  if (!raw) return fail(raw.error());
  MCPServerMap servers;
  if (!*raw) return servers;
  auto v = jsonParse(**raw);
  if (!v || !v->is_object()) return fail(path + ": mcpServers is not an object");
  for (auto& [name, config] : v->as_object()) servers[std::string(name)] = std::move(config);
  return servers;
}

MCPFileCache::MCPFileCache(Reader reader, std::chrono::milliseconds recheck)
    : reader_(std::move(reader)), recheck_(recheck),
      worker_([this](std::stop_token stop) { work(std::move(stop)); }) {}

// The stop request also wakes a worker waiting on cv_. A reading under way is finished before the
// join returns.
MCPFileCache::~MCPFileCache() { worker_.request_stop(); }

// Entries are held by pointer and never erased, so the reference stays valid after mu_ is
// released; current() and work() rely on that.
MCPFileCache::Entry& MCPFileCache::entry(const std::string& path) {
  auto& slot = entries_[path];
  if (!slot) slot = std::make_unique<Entry>();
  return *slot;
}

std::shared_ptr<const MCPServerMap> MCPFileCache::cached(const std::string& path) {
  std::lock_guard lock(mu_);
  Entry& e = entry(path);
  // `queued` stays set until work() has finished the look, so repeated asks add a path once. With
  // a recheck of 1000 ms, an ask 400 ms after the last look queues nothing.
  if (!e.queued && (!e.read || std::chrono::steady_clock::now() - e.lastLook >= recheck_)) {
    e.queued = true;
    queue_.push_back(path);
    cv_.notify_one();
  }
  return e.servers;
}

std::shared_ptr<const MCPServerMap> MCPFileCache::current(const std::string& path) {
  Entry* e;
  {
    std::lock_guard lock(mu_);
    e = &entry(path);
  }
  std::function<void()> onChange;
  if (refresh(path, *e)) {
    std::lock_guard lock(mu_);
    onChange = onChange_;
  }
  // Called on the caller's thread with mu_ released, so the callback may use the cache itself.
  if (onChange) onChange();
  std::lock_guard lock(mu_);
  return e->servers;
}

void MCPFileCache::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

bool MCPFileCache::refresh(const std::string& path, Entry& e) {
  // Taken before mu_, never while holding it. A second caller waits here, then finds the new stamp
  // and returns without reading again.
  std::lock_guard reading(e.readMu);
  Stamp now;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    now = {.exists = true,
           .size = static_cast<int64_t>(st.st_size),
           .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
           .inode = static_cast<uint64_t>(st.st_ino)};
  }
  {
    std::lock_guard lock(mu_);
    e.lastLook = std::chrono::steady_clock::now();
    // The stamp alone is not enough: a new entry's stamp equals that of a missing file, which
    // would then never count as read and be queued at every ask.
    if (e.read && e.stamp == now) return false;
  }
  // A file changed between the stat and the reading is read again at the next look, as
  // its stamp then differs from the one kept.
  auto servers = std::make_shared<MCPServerMap>();
  if (now.exists) {
    if (auto got = reader_(path)) {
      *servers = std::move(*got);
    } else if (!got.error().is(kNotFound)) {
      logf("warning: MCP servers not read: {}", got.error().message());
    }
  }
  // A failed reading also ends here, with an empty map and the new stamp, so a broken file is not
  // tried again until it changes.
  std::lock_guard lock(mu_);
  const bool changed = !sameNames(e.servers.get(), servers.get());
  e.servers = std::move(servers);
  e.stamp = now;
  e.read = true;
  return changed;
}

void MCPFileCache::work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::string path;
    Entry* e;
    {
      std::unique_lock lock(mu_);
      // False means a stop was requested while the queue was empty.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      path = std::move(queue_.front());
      queue_.pop_front();
      e = entries_.at(path).get();
    }
    const bool changed = refresh(path, *e);
    std::function<void()> onChange;
    {
      std::lock_guard lock(mu_);
      e->queued = false;
      if (changed) onChange = onChange_;
    }
    if (onChange) onChange();
  }
}

}  // namespace vantle::claude
