/*
 * Collects files to be made durable and, on commit, syncs them in parallel, renames the staged
 * ones one after another and then syncs the recorded folders in parallel. An item in items_ owns
 * its descriptor and, until its rename, a temporary name; a cleared field means there is nothing
 * left to undo, which lets release() run after any outcome and more than once. Items must be added
 * before commit(), since its jobs hold references into items_ and folders_.
 */
#include "agent/platform/flush_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/platform/fs.h"
#include "agent/platform/net/handler_pool.h"

namespace vantle {
namespace {

// runTogether: every job at once, the last on the caller's thread; a job `pool` refuses
// (or every one, without a pool) gets a thread of its own.
void runTogether(const std::vector<std::function<void()>>& jobs, HandlerPool* pool) {
  // The count below is the size minus one and would wrap around for an empty list.
  if (jobs.empty()) return;
  // Shared with the jobs, so a job's last touch of it may come after the wait returned.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  // The caller runs the last job itself: three jobs leave 2 to wait for, a single job leaves 0 and
  // the wait ends at once.
  pending->left = jobs.size() - 1;
  std::vector<std::jthread> helpers;
  for (size_t i = 0; i + 1 < jobs.size(); ++i) {
    auto job = [pending, &run = jobs[i]] {
      run();
      std::lock_guard lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_one();
    };
    if (!pool || !pool->submit(job)) helpers.emplace_back(job);
  }
  jobs.back()();
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->left == 0; });
}

}  // namespace

FlushGroup::~FlushGroup() { release(); }

void FlushGroup::release() {
  for (Item& item : items_) {
    if (item.fd >= 0) ::close(item.fd);
    item.fd = -1;
    if (!item.temp.empty()) ::unlink(item.temp.c_str());
    item.temp.clear();
  }
  locks_.clear();
}

Status FlushGroup::flushData(int fd, const std::string& path) {
  // The duplicate lets the caller close `fd` before the commit; both refer to the same open file.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(Error::fromErrno("dup " + path, errno));
  items_.push_back({.fd = own, .path = path, .dataOnly = true, .tag = tag_});
  return {};
}

Status FlushGroup::stageFile(const std::string& path, std::string_view data, mode_t mode,
                             bool flushFolder) {
  std::string dir = dirName(path);
  std::string temp = joinPath(dir, std::string(kStagedFilePrefix) + "XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("create temp file in " + dir, errno));
  // From here on the item owns the descriptor and the temporary name.
  items_.push_back({.fd = fd, .path = path, .temp = temp, .tag = tag_});
  Status st;
  if (::fchmod(fd, mode) != 0) st = fail(Error::fromErrno("chmod " + temp, errno));
  if (st) st = writeFully(fd, data, temp);
  // Undone here in full, with the item taken off again, so that release() does not close a
  // descriptor number that may be in use elsewhere by then.
  if (!st) {
    ::close(fd);
    ::unlink(temp.c_str());
    items_.pop_back();
    return st;
  }
  if (flushFolder) this->flushFolder(dir);
  return {};
}

void FlushGroup::flushFolder(const std::string& dir) {
  if (std::find(folders_.begin(), folders_.end(), dir) == folders_.end()) folders_.push_back(dir);
}

Status FlushGroup::stageGuarded(const std::string& path, std::string_view data, mode_t mode,
                                RenameGuard guard) {
  if (auto st = stageFile(path, data, mode); !st) return st;
  items_.back().guard = std::move(guard);
  return {};
}

Status FlushGroup::rename(Item& item) {
  // Declared at function scope so that the test and the rename happen under one hold of the lock.
  std::unique_lock<std::mutex> guarded;
  if (item.guard.lock) guarded = std::unique_lock(*item.guard.lock);
  // Cleared before the close, so release() does not close it a second time, even when close
  // reports an error.
  int fd = std::exchange(item.fd, -1);
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + item.temp, errno));
  if (item.guard.unchanged && !item.guard.unchanged()) {
    ::unlink(item.temp.c_str());
  } else if (::rename(item.temp.c_str(), item.path.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + item.temp + " " + item.path, errno));
  }
  // Reached after a rename or a drop; a failed rename keeps the name, and release() then unlinks
  // it.
  item.temp.clear();
  return {};
}

void FlushGroup::keep(std::unique_lock<std::mutex> lock) { locks_.push_back(std::move(lock)); }

Status FlushGroup::commit() {
  std::vector<std::function<void()>> jobs;
  for (Item& item : items_) {
    jobs.emplace_back([&item] {
      // A job writes only its own item's `flushed`, which is read after runTogether has waited for
      // them all.
      int rc = item.dataOnly ? ::fdatasync(item.fd) : ::fsync(item.fd);
      if (rc != 0) item.flushed = fail(Error::fromErrno("sync " + item.path, errno));
    });
  }
  runTogether(jobs, threads_);
  for (Item& item : items_) {
    if (!item.flushed) {
      failedTag_ = item.tag;
      Status st = item.flushed;
      release();
      return st;
    }
  }
  Status result;
  for (Item& item : items_) {
    if (!result) break;
    if (item.temp.empty()) continue;
    result = rename(item);
    if (!result) failedTag_ = item.tag;
  }
  // Frees the kept locks before the folder flushes, so other writers do not wait for the disk.
  release();
  // The folders of what was renamed are flushed even when a later rename failed.
  jobs.clear();
  for (const std::string& dir : folders_) {
    jobs.emplace_back([&dir] {
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) return;
      ::fsync(dfd);
      ::close(dfd);
    });
  }
  runTogether(jobs, threads_);
  return result;
}

}  // namespace vantle
