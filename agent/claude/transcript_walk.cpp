/*
 * Lists the root, scans its folders on several threads, then joins the results on the calling
 * thread. Each worker writes only its own preallocated slot, and the join follows the order of the
 * root listing, so thread timing cannot change the result.
 */
#include "agent/claude/transcript_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/claude/project_dirs.h"
#include "agent/platform/fs.h"
#include "agent/platform/parallel_for.h"

namespace vantle::claude {

namespace {

// kFoldersPerThread: a thread is worth starting only for this many more folders.
constexpr size_t kFoldersPerThread = 8;

// FolderWalk: what one folder gives, before the folders are put together.
struct FolderWalk {
  WalkedFolder folder;
  std::vector<TranscriptStamp> files;
  bool listed = false;
};

void walkFolder(FolderWalk& w) {
  int fd = ::open(w.folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The slot keeps listed = false, and the join leaves it out.
  if (fd < 0) return;  // not a folder, or unreadable
  if (auto entries = listDirAt(fd, w.folder.path)) {
    w.listed = true;
    w.folder.entries = std::move(*entries);
    for (size_t i = 0; i < w.folder.entries.size(); ++i) {
      const std::string& name = w.folder.entries[i];
      if (!isSessionTranscriptName(name)) continue;
      struct stat st {};
      // A file that vanished since the listing, or a broken link, is skipped alone; its name stays
      // in entries.
      if (::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
      w.files.push_back({.modTime = timeOf(st.st_mtim), .entry = static_cast<uint32_t>(i)});
    }
  }
  ::close(fd);
}

}  // namespace

TranscriptWalk walkTranscripts(const std::string& root, int threads) {
  TranscriptWalk walk;
  if (root.empty()) return walk;
  auto names = listDir(root);
  if (!names) return walk;

  std::vector<FolderWalk> folders(names->size());
  for (size_t i = 0; i < folders.size(); ++i) folders[i].folder.path = joinPath(root, (*names)[i]);
  if (threads <= 0) threads = workThreads(folders.size(), kFoldersPerThread, kWalkThreads);
  parallelFor(folders.size(), threads, [&](size_t i) { walkFolder(folders[i]); });

  size_t count = 0;
  for (const FolderWalk& f : folders) count += f.files.size();
  walk.files.reserve(count);
  for (FolderWalk& f : folders) {
    if (!f.listed) continue;
    // Counts kept folders, not slots: if slot 0 is a plain file, the folder in slot 1 gets index
    // 0. The stamps receive it here because workers cannot know it.
    const auto index = static_cast<uint32_t>(walk.folders.size());
    for (TranscriptStamp& s : f.files) {
      s.folder = index;
      walk.files.push_back(s);
    }
    walk.folders.push_back(std::move(f.folder));
  }
  return walk;
}

}  // namespace vantle::claude
