// transcript_walk.h: the session transcripts under the Claude projects root and their
// modification times, read in one pass.
//
// Each project folder is opened once: its entries are listed from that descriptor and each
// session transcript's time is read relative to it, so the kernel resolves one name per
// file instead of the whole path. Folders are shared out over a few threads when there are
// enough of them to pay for it. Nothing is kept between calls.
//
//   TranscriptWalk w = walkTranscripts(root);
//   for (const TranscriptStamp& s : w.files) {
//     const WalkedFolder& f = w.folders[s.folder];
//     use(f.path, f.entries[s.entry], s.modTime);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantle::claude {

// WalkedFolder: one folder of the root that could be listed.
struct WalkedFolder {
  std::string path;                  // the root joined with the folder's name
  std::vector<std::string> entries;  // every entry name, sorted byte-wise
};

// TranscriptStamp: one session transcript ("<at least 32 chars>.jsonl") whose file
// information could be read (links followed).
struct TranscriptStamp {
  std::chrono::system_clock::time_point modTime{};
  uint32_t folder = 0;  // index into TranscriptWalk::folders
  uint32_t entry = 0;   // index into that folder's entries
};

// TranscriptWalk: the folders in name order and their transcripts, folder by folder, each
// folder's in name order.
struct TranscriptWalk {
  std::vector<WalkedFolder> folders;
  std::vector<TranscriptStamp> files;
};

// kWalkThreads: the most threads one walk uses.
inline constexpr int kWalkThreads = 4;

// walkTranscripts: the walk of `root` (empty when it cannot be listed). `threads` bounds
// the threads used (0: up to kWalkThreads, fewer for few folders and cores); the result
// does not depend on it.
TranscriptWalk walkTranscripts(const std::string& root, int threads = 0);

}  // namespace vantle::claude
