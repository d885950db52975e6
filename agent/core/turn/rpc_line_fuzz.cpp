// rpc_line_fuzz.cpp: a CLI's JSON-RPC output as the reader sees it: bytes cut into lines
// at arbitrary points, each line decoded and classified, raw members taken out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/core/turn/rpc_line.h"
#include "agent/core/turn/cli_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle::core;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the stream is cut, so split lines are covered too.
  size_t cut = size ? data[0] % (size + 1) : 0;
  vantle::core::CliLineSplitter lines(size_t{1} << 16);
  auto handle = [](std::string_view line) {
    auto msg = parseRpcLine(line);
    if (!msg) return;
    (void)rpcLineKind(*msg);
    (void)replyID(*msg);
  };
  (void)lines.feed(input.substr(0, cut), handle);
  (void)lines.feed(input.substr(cut), handle);
  lines.finish(handle);
  return 0;
}
