// transcript_follow.h: one session's transcript, parsed once and then followed as the CLI
// appends to it.
//
// The CLI only ever appends lines to a transcript, so after the first read a follower
// parses just the lines added since, keeping the parser's state (the messages and the
// indexes that join tool results to their calls) between reads. The result is always what
// ParseCLISessionFull gives for the whole file. When the file changed behind the follower
// in any other way (another file at the path, shorter than what was read, or the bytes at
// its start or before the read position differ) it reads the whole file again. An
// unterminated last line (a write in progress) is parsed on a copy of the state and read
// again once it is complete.
//
//   TranscriptFollower follower;
//   auto history = follower.read(path);    // later reads parse only the new lines
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/claude/transcript.h"
#include "agent/core/store/message_store.h"
#include "agent/platform/error.h"

namespace vantle::claude {

class TranscriptFollower {
 public:
  // read: the history of the transcript at `path`, its messages shared with the follower
  // (no copy); errors as ParseCLISessionFull's. After an error the next read starts over.
  Result<TranscriptSnapshot> read(const std::string& path);
  // bodiesOf: reads messages of a snapshot `read` gave whole from their lines; they fail
  // when the file is no longer the one that was read. A read of all the snapshot's
  // messages (as a history that merges the session's files into it needs) takes each
  // message whose lines are those of the last such read from it, and reads only the rest.
  core::MessageBodies bodiesOf(const TranscriptSnapshot& snapshot) const;

  // WholeRead: the messages of the last read of a whole snapshot, with the lines of each.
  struct WholeRead {
    std::mutex mu;
    TranscriptParts parts;
    std::vector<core::Message> messages;
  };

 private:
  Status readFrom(int fd, int64_t size);
  void reset();

  std::unique_ptr<TranscriptParser> parser_ = std::make_unique<TranscriptParser>(TranscriptDetail::kOutline);
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t offset_ = 0;  // bytes of whole lines parsed
  std::string head_;    // the file's first bytes, as read
  std::string before_;  // the bytes just before offset_, as read
  std::shared_ptr<WholeRead> whole_ = std::make_shared<WholeRead>();  // of this file
};

// transcriptReader: the message store's reader of one session's transcript, which follows
// it (core::TranscriptFile::newReader).
core::TranscriptReader transcriptReader();

}  // namespace vantle::claude
