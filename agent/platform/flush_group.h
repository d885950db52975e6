// flush_group.h: writes that a caller makes durable together, so that it waits for two
// flushes of the disk rather than one or two per file.
//
// Round one flushes the data of every file in the group at once, each flush on its own
// thread: the file system joins flushes that arrive together into one journal commit.
// Then the staged files are renamed into place, in the order they were staged; round two
// flushes the folders whose names changed, again at once. No staged file is renamed
// unless the data of every file in the group is on disk, so a crash leaves an earlier
// state, never a name without its content. The first failure stops the commit; what was
// renamed before it stays.
//
//   FlushGroup group(&flushThreads);               // round one's flushes beside the caller's
//   group.setTag(kPendingLine);
//   group.flushData(fd, path);                      // an append, fdatasync in round one
//   group.setTag(kMeta);
//   if (auto st = group.stageFile(metaPath, bytes, 0644); !st) ...
//   if (auto st = group.commit(); !st) fails(group.failedTag());
#pragma once

#include <string_view>

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle {

class HandlerPool;

// kStagedFilePrefix: how a staged file is named until its rename ("<prefix>XXXXXX" in the
// target's folder), so that one left by a process that died can be told apart.
inline constexpr std::string_view kStagedFilePrefix = ".vantle-write-";

class FlushGroup {
 public:
  // threads: where a round's flushes beside the caller's run (the server's pool, kept
  // between commits: starting and joining a thread for every flush costs more under load
  // than the flushes); without it, or when it is full, each gets a thread of its own. A
  // group of one file flushes on the caller's thread alone.
  explicit FlushGroup(HandlerPool* threads = nullptr) : threads_(threads) {}
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;
  // Closes what it holds, removes the temporary files not renamed and releases the kept
  // locks.
  ~FlushGroup();

  // setTag: the items added from now on carry `tag`, which failedTag() reports.
  void setTag(int tag) { tag_ = tag; }

  // flushData: the file behind `fd` gets an fdatasync in round one (the group keeps its own
  // duplicate of the descriptor).
  Status flushData(int fd, const std::string& path);

  // stageFile: writeAtomicFile up to its flush: a temporary ".vantle-write-*" file in the
  // same folder with mode `mode` and `data`, flushed in round one and renamed over `path`
  // after it; with `flushFolder` the folder is flushed in round two.
  Status stageFile(const std::string& path, std::string_view data, mode_t mode,
                   bool flushFolder = true);

  // RenameGuard: a staged file renamed only while `unchanged()` holds, tested and renamed
  // under `lock`; otherwise it is dropped and the commit goes on. For a replacement worked
  // out from a file that others may replace meanwhile.
  struct RenameGuard {
    std::mutex* lock = nullptr;
    std::function<bool()> unchanged{};
  };
  // stageGuarded: stageFile with `guard` (the folder is flushed).
  Status stageGuarded(const std::string& path, std::string_view data, mode_t mode,
                      RenameGuard guard);

  // flushFolder: the folder is flushed in round two (once, however often it is named).
  void flushFolder(const std::string& dir);

  // keep: `lock` is held until the renames are done (or the group is dropped).
  void keep(std::unique_lock<std::mutex> lock);

  // commit: the two rounds (see the file comment). A folder flush that fails cannot be
  // acted on and is not reported. Once only.
  Status commit();

  // discard: what the destructor does, now: nothing staged is put in place, and the kept
  // locks are free for a write that replaces the group's.
  void discard() { release(); }

  // failedTag: the tag of the item whose flush or rename failed the commit.
  int failedTag() const { return failedTag_; }

 private:
  struct Item {
    int fd = -1;
    std::string path{};  // the file's final name
    std::string temp{};  // the staged temporary name; empty for flushData
    bool dataOnly = false;
    int tag = 0;
    Status flushed{};
    RenameGuard guard{};
  };
  void release();
  // rename: the item's staged file put in place, or dropped by its guard.
  Status rename(Item& item);

  HandlerPool* const threads_;
  std::vector<Item> items_;
  std::vector<std::string> folders_;
  std::vector<std::unique_lock<std::mutex>> locks_;
  int tag_ = 0;
  int failedTag_ = 0;
};

}  // namespace vantle
