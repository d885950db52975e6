#include "agent/claude/stdin_writer.h"

#include "agent/platform/json.h"
#include "agent/platform/process.h"

namespace vantle::claude {

std::string encodeCliRecord(const boost::json::value& v) {
  std::string line = jsonEncode(sortedKeysDeep(v));
  line += '\n';
  return line;
}

StdinWriter::Sink StdinWriter::forChild(std::shared_ptr<ChildProcess> child) {
  return Sink{
      .write = [child](std::string_view data) { return child->writeStdin(data); },
      .close = [child] { child->closeStdin(); },
  };
}

Status StdinWriter::writeJSON(const boost::json::value& v) { return writeLine(encodeCliRecord(v)); }

Status StdinWriter::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("stdin closed");
  if (!sink_.write) return {};
  return sink_.write(line);
}

void StdinWriter::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (sink_.close) sink_.close();
}

bool StdinWriter::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vantle::claude
