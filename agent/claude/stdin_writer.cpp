#include "agent/claude/stdin_writer.h"

#include "agent/core/turn/cli_input.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"

namespace vantle::claude {

std::string encodeCliRecord(const boost::json::value& v) {
  std::string line = jsonEncode(sortedKeysDeep(v));
  line += '\n';
  return line;
}

StdinWriter::Sink StdinWriter::forChild(std::shared_ptr<ChildProcess> child) {
  auto input = std::make_shared<core::CliInput>(std::move(child));
  return Sink{
      .write = [input](std::string_view data) { return input->Write(data); },
      .close = [input] { input->Close(); },
  };
}

Status StdinWriter::writeJSON(const boost::json::value& v) { return writeLine(encodeCliRecord(v)); }

Status StdinWriter::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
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
