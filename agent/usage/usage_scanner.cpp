#include "agent/usage/usage_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/line_reader.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"
#include "agent/usage/log_lines.h"

namespace vantle::usage {

std::pair<std::string, std::string> defaultUsageRoots() {
  const std::string home = homeDir();
  if (home.empty()) return {};
  const std::string codexHome = getEnv("CODEX_HOME");
  return {joinPath(home, ".claude/projects"),
          codexHome.empty() ? joinPath(home, ".codex/sessions") : joinPath(codexHome, "sessions")};
}

std::string usageIndexPath(const std::string& dataDir) {
  return dataDir.empty() ? std::string() : joinPath(dataDir, "usage-index.json");
}

UsageScannerOptions defaultUsageOptions(const std::string& dataDir, std::shared_ptr<const core::Pricing> pricing) {
  auto [claude, codex] = defaultUsageRoots();
  return {.claudeRoot = claude, .codexRoot = codex, .indexPath = usageIndexPath(dataDir), .pricing = std::move(pricing)};
}

// ClaudeRequest: one request of the newly read lines of a file, its lines merged.
struct ClaudeRequest {
  uint64_t hash = 0;
  UsageKey key{};
  UsageTotals usage{};
};

// Work: one file to read in this scan: what the parallel read needs, and what it found,
// which the scan then accounts in path order.
struct UsageScanner::Work {
  std::string path{};
  bool codex = false;
  TrackedFile* entry = nullptr;
  int64_t start = 0;
  // Codex: the file's running state, advanced by the read.
  std::string model{};
  CodexRolloutTokens prev{};
  // Results.
  bool opened = false;
  int64_t consumed = 0;
  std::vector<ClaudeRequest> requests{};
  UsageBuckets codexAdds{};
  std::vector<std::pair<CodexRolloutLimits, TimePoint>> limitNotes{};
};

UsageScanner::UsageScanner(UsageScannerOptions options)
    : options_(std::move(options)), writer_(options_.indexPath) {}

UsageScanner::~UsageScanner() {
  if (task_.joinable()) task_.join();
}

std::shared_ptr<const UsageSnapshot> UsageScanner::current() const {
  std::lock_guard lock(snapMu_);
  return snap_;
}

int UsageScanner::scansDone() const {
  std::lock_guard lock(snapMu_);
  return scans_;
}

bool UsageScanner::flushIndex(std::chrono::milliseconds limit) { return writer_.flush(limit); }

void UsageScanner::refresh(std::chrono::milliseconds wait) {
  auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  std::shared_future<void> done{};
  {
    std::lock_guard lock(snapMu_);
    if (snap_ && now - snap_->at < options_.maxAge) return;
    if (!running_) {
      auto signal = std::make_shared<std::promise<void>>();
      running_ = signal->get_future().share();
      // The previous task cleared running_ under this lock and only signals after it.
      if (task_.joinable()) task_.join();
      task_ = std::jthread([this, signal] {
        try {
          scan(options_.clock ? options_.clock() : std::chrono::system_clock::now());
        } catch (const std::exception& e) {
          logf("usage: scan failed: {}", e.what());
        } catch (...) {
          logf("usage: scan failed");
        }
        {
          std::lock_guard lock(snapMu_);
          running_.reset();
          ++scans_;
        }
        signal->set_value();
      });
    }
    done = *running_;
  }
  if (wait.count() <= 0) return;
  done.wait_for(wait);
}

void UsageScanner::scan(TimePoint now) {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    loaded_ = true;
    load();
  }
  const TimePoint since = usageSince(now);
  std::vector<Work> work{};
  std::vector<std::string> visited{};
  walk(options_.claudeRoot, false, since, work, visited);
  walk(options_.codexRoot, true, since, work, visited);

  readAll(work, since);
  for (Work& w : work) apply(w);

  std::sort(visited.begin(), visited.end());
  for (auto it = state_.files.begin(); it != state_.files.end();) {
    if (std::binary_search(visited.begin(), visited.end(), it->first)) {
      ++it;
      continue;
    }
    state_.forget(it->second);
    it = state_.files.erase(it);
    dirty_ = true;
  }

  auto snap = buildSnapshot(state_, now, since, options_.pricing ? *options_.pricing : core::Pricing{});
  {
    std::lock_guard snapLock(snapMu_);
    snap_ = std::move(snap);
  }
  if (dirty_) {
    save();
    dirty_ = false;
  }
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool usageFileName(std::string_view name, bool codex) {
  if (!endsWith(name, ".jsonl")) return false;
  return !codex || name.starts_with("rollout-");
}

}  // namespace

namespace {

// Entry: one name of a folder and whether readdir already says it is a folder or a
// regular file (DT_UNKNOWN leaves both false, and stat decides).
struct Entry {
  std::string name;
  bool dir = false;
  bool known = false;
};

// listEntries: the entries of the folder open as `fd`, in byte order, read with
// getdents64 itself: a readdir stream would cost two more system calls per folder, and a
// Codex log tree has a folder per day.
std::vector<Entry> listEntries(int fd) {
  std::vector<Entry> out;
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or an error: what was listed is walked
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), e->d_type == DT_DIR, e->d_type == DT_DIR || e->d_type == DT_REG});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// childPath: joinPath(dir, name) for a clean `dir` and a name read from a folder, without
// cleaning the result again.
std::string childPath(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

void UsageScanner::walk(const std::string& root, bool codex, TimePoint since,
                        std::vector<Work>& work, std::vector<std::string>& visited) {
  if (root.empty()) return;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walkDir(fd, cleanPath(root), codex, since, work, visited);
}

// walkDir: the folder open as `fd` (taken over and closed), its entries looked up relative
// to it rather than by full path, which spares the kernel resolving every path anew.
void UsageScanner::walkDir(int fd, const std::string& path, bool codex, TimePoint since,
                           std::vector<Work>& work, std::vector<std::string>& visited) {
  for (const Entry& e : listEntries(fd)) {
    struct stat st{};
    bool dir = e.dir;
    if (!e.known) {
      // A symbolic link to a folder is not followed, as the walk never follows links.
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      dir = S_ISDIR(st.st_mode);
    }
    if (dir) {
      // O_NOFOLLOW: a folder swapped for a link since the listing is not entered.
      int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walkDir(sub, childPath(path, e.name), codex, since, work, visited);
      continue;
    }
    if (!usageFileName(e.name, codex)) continue;
    // Gone since the listing, or not a regular file: skipped.
    if (::fstatat(fd, e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    const TimePoint mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < since) continue;
    std::string file = childPath(path, e.name);
    prepare(file, static_cast<int64_t>(st.st_size), codex, work);
    visited.push_back(std::move(file));
  }
  ::close(fd);
}

void UsageScanner::prepare(const std::string& path, int64_t size, bool codex,
                           std::vector<Work>& work) {
  auto [it, fresh] = state_.files.try_emplace(path);
  TrackedFile& tf = it->second;
  if (!fresh && tf.file.offset > size) {
    // Rewritten or cut: what it counted goes, and it is read again from its start.
    state_.forget(tf);
    tf.file = UsageFile{};
    dirty_ = true;
  }
  if (size == tf.file.offset) return;
  work.push_back({.path = path,
                  .codex = codex,
                  .entry = &tf,
                  .start = tf.file.offset,
                  .model = tf.file.model,
                  .prev = tf.file.prev});
}

namespace {

// increaseOf: the rise of the cumulative totals; when any count fell (a new process
// writing to the same log) the current totals are the rise.
CodexRolloutTokens increaseOf(const CodexRolloutTokens& prev, const CodexRolloutTokens& cur) {
  CodexRolloutTokens d{cur.input - prev.input, cur.cached - prev.cached,
                       cur.cacheWrite - prev.cacheWrite, cur.output - prev.output};
  if (d.input < 0 || d.cached < 0 || d.cacheWrite < 0 || d.output < 0) return cur;
  return d;
}

}  // namespace

// Reader: one thread's read buffer, parser and date cache.
struct UsageScanner::Reader {
  LineReader lines{kLogLineLimits};
  LineParser parser;
  LocalDates dates;

  void claudeLine(Work& w, std::string_view line, TimePoint since);
  void codexLine(Work& w, std::string_view line, TimePoint since);
};

void UsageScanner::readAll(std::vector<Work>& work, TimePoint since) {
  if (work.empty()) return;
  int threads = options_.threads > 0
                    ? options_.threads
                    : static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  threads = std::min<int>(threads, static_cast<int>(work.size()));
  std::atomic<size_t> next{0};
  if (!reader_) reader_ = std::make_unique<Reader>();
  reader_->dates = LocalDates{};  // the zone may have changed since the last scan
  // The first reader is kept: an incremental scan reads one file or a few, and a fresh
  // buffer and parser would cost it more in page faults than the reading.
  auto body = [&](Reader& reader) {
    for (size_t i = next++; i < work.size(); i = next++) {
      Work& w = work[i];
      int fd = ::open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (::lseek(fd, w.start, SEEK_SET) == w.start) {
        w.opened = true;
        w.consumed = reader.lines.read(fd, [&](std::string_view line, size_t) {
          if (w.codex) {
            reader.codexLine(w, line, since);
          } else {
            reader.claudeLine(w, line, since);
          }
          return true;
        }).consumed;
      }
      ::close(fd);
    }
  };
  std::vector<std::jthread> pool{};
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&] {
      try {
        Reader reader;
        body(reader);
      } catch (const std::exception& e) {
        logf("usage: scan thread failed: {}", e.what());  // the other threads go on
      } catch (...) {
        logf("usage: scan thread failed");
      }
    });
  }
  body(*reader_);
}

void UsageScanner::Reader::claudeLine(Work& w, std::string_view line, TimePoint since) {
  auto c = parser.claude(line);
  if (!c) return;
  auto t = parseRFC3339(c->timestamp);
  if (!t || *t < since) return;
  const uint64_t h = hashID(c->requestId);
  // Lines of one request follow each other: merged here, as the scan would merge them.
  if (!w.requests.empty() && w.requests.back().hash == h) {
    w.requests.back().usage.raiseTo(c->usage);
    return;
  }
  w.requests.push_back({.hash = h,
                        .key = {dates.of(*t), "claude", std::string(normaliseClaudeModel(c->model))},
                        .usage = c->usage});
}

void UsageScanner::Reader::codexLine(Work& w, std::string_view line, TimePoint since) {
  auto c = parser.codex(line);
  if (!c) return;
  if (c->type == "turn_context") {
    if (!c->model.empty()) w.model = std::string(c->model);
    return;
  }
  if (c->type != "event_msg" || c->payloadType != "token_count") return;
  auto t = parseRFC3339(c->timestamp);
  if (!t) return;
  if (c->limits) w.limitNotes.emplace_back(std::move(*c->limits), *t);
  if (!c->total) return;
  const CodexRolloutTokens d = increaseOf(w.prev, *c->total);
  w.prev = *c->total;
  if ((d.input == 0 && d.cached == 0 && d.cacheWrite == 0 && d.output == 0) || *t < since) return;
  UsageTotals add{};
  add.cacheRead = std::min(d.cached, d.input);
  add.cacheWrite = std::min(d.cacheWrite, d.input - add.cacheRead);
  add.input = d.input - add.cacheRead - add.cacheWrite;
  add.output = d.output;
  add.requests = 1;
  w.codexAdds[{dates.of(*t), "codex", w.model.empty() ? std::string("codex") : w.model}].add(add);
}

void UsageScanner::apply(Work& w) {
  if (!w.opened) return;  // tried again at the next scan
  TrackedFile& tf = *w.entry;
  tf.changed();
  UsageFile& f = tf.file;
  for (ClaudeRequest& r : w.requests) {
    if (f.hasPending && r.hash == f.pendingID) {
      f.pending.raiseTo(r.usage);
      continue;
    }
    auto [seen, added] = state_.seen.try_emplace(r.hash, &tf);
    if (!added) continue;  // counted already, here or in another file
    tf.requests.push_back(r.hash);
    if (f.hasPending) {
      UsageTotals committed = f.pending;
      committed.requests = 1;
      f.buckets[f.pendingKey].add(committed);
    }
    f.hasPending = true;
    f.pending = r.usage;
    f.pending.requests = 0;
    f.pendingID = r.hash;
    f.pendingKey = std::move(r.key);
  }
  for (const auto& [key, add] : w.codexAdds) f.buckets[key].add(add);
  for (const auto& [limits, at] : w.limitNotes) noteCodexLimits(limits, at);
  if (w.codex) {
    f.model = w.model;
    f.prev = w.prev;
  }
  if (w.consumed > 0) {
    f.offset += w.consumed;
    dirty_ = true;
  }
}

void UsageScanner::noteCodexLimits(const CodexRolloutLimits& limits, TimePoint at) {
  if (!limits.primary && !limits.secondary) return;
  const std::string key = limits.limitId.empty() ? std::string("codex") : limits.limitId;
  auto it = state_.codexLimits.find(key);
  if (it != state_.codexLimits.end() && !(it->second.at < at)) return;
  state_.codexLimits[key] = CodexLimitSnap{limits, at};
}

void UsageScanner::load() {
  if (options_.indexPath.empty()) return;
  auto text = readFile(options_.indexPath);
  if (!text) return;
  auto loaded = decodeUsageIndex(*text, state_);
  if (!loaded) {
    logf("usage: {} unreadable, reading the logs again: {}", options_.indexPath,
         loaded.error().message());
  }
}

void UsageScanner::save() {
  if (options_.indexPath.empty()) return;
  // Encoding re-encodes only the files this scan changed; the write itself, of about a
  // megabyte with a month of requests, is the writer's.
  writer_.write(encodeUsageIndexParts(state_));
}

void UsageTotals::raiseTo(const UsageTotals& o) {
  input = std::max(input, o.input);
  output = std::max(output, o.output);
  cacheRead = std::max(cacheRead, o.cacheRead);
  cacheWrite = std::max(cacheWrite, o.cacheWrite);
}

}  // namespace vantle::usage
