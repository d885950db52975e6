// stdin_writer.h: the JSON-lines writer on a running Claude CLI's standard input.
//
// Every record for the CLI (the user message, steered messages, interrupts, permission
// answers, settings changes) goes through one StdinWriter per process. Callers check the
// session's state under its `mu`, take a reference to the writer, and write after
// releasing `mu`: the writer's own lock keeps records whole and in order, so a CLI that is
// slow to read never stalls the session lock. Over a CLI's transport the bytes go through
// its input, so each write has a deadline and a close never waits for a write that the
// CLI does not take. Once closed it refuses every write.
//
//   auto writer = std::make_shared<StdinWriter>(StdinWriter::forTransport(transport));
//   writer->writeJSON(userMessageRecord(content));   // one line, keys sorted
//   writer->close();                                  // idempotent
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/core/session/session.h"
#include "agent/platform/error.h"

namespace vantle::core {
class CliTransport;
}

namespace vantle::claude {

// encodeCliRecord: `v` as one line for the CLI: keys sorted at every level, compact, with
// "<", ">" and "&" in strings escaped, and a line feed.
std::string encodeCliRecord(const boost::json::value& v);

class StdinWriter : public core::CliInputWriter {
 public:
  // Sink: where the bytes go; `write` writes all of them, `close` ends the input.
  struct Sink {
    std::function<Status(std::string_view)> write;
    std::function<void()> close;
  };

  explicit StdinWriter(Sink sink) : sink_(std::move(sink)) {}

  // forTransport: the sink over a CLI's transport, for as long as it lives: writes with
  // the input's deadline (core::kCliWriteTimeout), a close that stops a write in flight.
  static Sink forTransport(std::weak_ptr<core::CliTransport> transport);

  // writeJSON: writes encodeCliRecord(v); "stdin closed" once closed.
  Status writeJSON(const boost::json::value& v) override;

  // writeLine: writes `line` (which ends in a line feed) in one piece.
  Status writeLine(std::string_view line);

  // close: closes the input once, without waiting for a write in flight; later calls do
  // nothing.
  void close();

  bool closed() const;

 private:
  std::mutex mu_;  // one record at a time
  std::atomic<bool> closed_{false};
  Sink sink_;
};

}  // namespace vantle::claude
