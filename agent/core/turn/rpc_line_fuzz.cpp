// rpc_line_fuzz.cpp: the app server's output as the reader sees it: bytes cut into lines
// at arbitrary points, each line decoded and classified, raw members taken out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/codex/rpc_message.h"
#include "agent/core/turn/cli_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle::codex;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the stream is cut, so split lines are covered too.
  size_t cut = size ? data[0] % (size + 1) : 0;
  vantle::core::CliLineSplitter lines(size_t{1} << 16);
  auto handle = [](std::string_view line) {
    auto msg = parseCodexMsg(line);
    if (!msg) return;
    (void)codexMsgKind(*msg);
    (void)replyID(*msg);
    if (msg->error) (void)msg->error->text();
  };
  (void)lines.feed(input.substr(0, cut), handle);
  (void)lines.feed(input.substr(cut), handle);
  lines.finish(handle);
  return 0;
}
