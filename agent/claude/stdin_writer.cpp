/*
 * Turns JSON records into lines and hands them to a sink one at a time under the writer's lock,
 * while closing bypasses that lock through an atomic flag.
 */
#include "agent/claude/stdin_writer.h"

#include "agent/core/turn/cli_transport.h"
#include "agent/platform/json.h"

namespace vantle::claude {

std::string encodeCliRecord(const boost::json::value& v) {
  std::string line = jsonEncode(sortedKeysDeep(v));
  line += '\n';
  return line;
}

StdinWriter::Sink StdinWriter::forTransport(std::weak_ptr<core::CliTransport> transport) {
  // Both functions hold the transport weakly and lock it per call; once it is gone, writes fail
  // with kClosed and a close does nothing.
  return Sink{
      .write = [transport](std::string_view data) -> Status {
        if (auto t = transport.lock()) return t->Write(data);
        return fail("stdin closed", std::string(kClosed));
      },
      .close = [transport] {
        if (auto t = transport.lock()) t->CloseInput();
      },
  };
}

Status StdinWriter::writeJSON(const boost::json::value& v) { return writeLine(encodeCliRecord(v)); }

Status StdinWriter::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  // Tested under the lock, so a writer that queued behind a blocked write notices a close made
  // meanwhile.
  if (closed_.load()) return fail("stdin closed");
  if (!sink_.write) return {};
  return sink_.write(line);
}

void StdinWriter::close() {
  // Not under mu_: a write the CLI does not take must not hold the close up.
  if (closed_.exchange(true)) return;
  if (sink_.close) sink_.close();
}

bool StdinWriter::closed() const { return closed_.load(); }

}  // namespace vantle::claude
