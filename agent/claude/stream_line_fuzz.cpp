// Fuzz target: the stream loop over arbitrary CLI output. The input is cut into reads of
// varying size (from its first byte) and run through the line splitter every CLI child is
// read with and the line handler of one stream, then the stream is finished.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/claude/stdin_writer.h"
#include "agent/claude/stream_output.h"
#include "agent/core/turn/cli_lines.h"
#include "agent/core/session/session.h"
#include "agent/platform/log.h"

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t chunk = size > 0 ? static_cast<size_t>(data[0]) + 1 : 1;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  core::Session session;
  session.id = "fuzz";
  session.processing = true;
  session.inFlightTurn = core::InFlightTurn{};
  auto writer = std::make_shared<claude::StdinWriter>(claude::StdinWriter::Sink{
      .write = [](std::string_view) { return Status{}; }, .close = [] {}});
  session.currentStdin = writer;

  claude::ClaudeStream stream(session, writer,
                              {.hub = nullptr,
                               .askRules = nullptr,
                               .timings = {.afterEmptyResult = std::chrono::hours(1),
                                           .afterSteeredResult = std::chrono::hours(1)}});
  core::CliLineSplitter lines;
  auto handle = [&stream](std::string_view line) { stream.handleLine(line); };
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    if (!lines.feed(input.substr(pos, chunk), handle)) break;
  }
  lines.finish(handle);
  stream.finish();
  return 0;
}
