// index_writer.h: writes "usage-index.json" off the scan's path.
//
// A scan hands over the whole encoded index and returns; one thread writes the text to
// "<index>.tmp" and renames that over the index. Texts handed over while a write runs are
// coalesced: only the newest is written next. Each text is the complete index of one
// scan, so a crash before its write leaves the previous scan's index, from which a restart
// reads again only what that scan had not read, counting nothing twice.
//
//   IndexWriter writer(path);
//   writer.write(encodeUsageIndexParts(state));  // returns at once
//   writer.flush(std::chrono::seconds(5));  // waits for the write (tests, benchmarks)
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/usage/usage_index.h"

namespace vantle::usage {

class IndexWriter {
 public:
  explicit IndexWriter(std::string path);
  // Writes the text still pending, then ends the thread.
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // write: queues `text` in place of any text not yet being written; the thread starts
  // with the first write.
  void write(IndexText text);

  // flush: waits at most `limit` until every queued text is written; false on time-out.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run(std::stop_token stop);
  void save(const IndexText& text) const;

  const std::string path_;
  std::mutex mu_;  // guards pending_, writing_, thread_
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::optional<IndexText> pending_;
  bool writing_ = false;
  std::jthread thread_;
};

}  // namespace vantle::usage
