// pending_file_fuzz.cpp: libFuzzer target for the pending-file reader and the matcher: any
// bytes as "<id>.pending.jsonl", its entries settled against a history made of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/core/store/pending_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle::core;
  PendingRead read = parsePendingFile(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Message> history;
  for (size_t i = 0; i < read.entries.size(); i += 2) {
    const PendingEntry& e = read.entries[i];
    Message m{.msgSeq = static_cast<int64_t>(history.size()) + 1, .role = "user", .status = "complete", .ts = e.ts};
    m.clientId = e.clientId;
    m.command = e.txnId.substr(0, 4);
    m.content.push_back({.type = "text", .text = e.text});
    history.push_back(std::move(m));
  }
  auto merged = pendingFallback(history, read.entries, [](const std::string& path) {
    return path.size() % 2 ? std::optional<ContentBlock>(ContentBlock{.type = "image"}) : std::nullopt;
  });
  for (const PendingEntry& e : merged.remaining) (void)encodePendingEntry(e);
  return 0;
}
