// transcript_fuzz.cpp: libFuzzer target for the transcript readers: any bytes as a
// transcript file, read by the history and blob readers and the discovery listings' ones.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/claude/transcript.h"
#include "agent/claude/transcript_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("transcript", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto history = vantle::claude::ParseCLISessionFull(path);
  if (history) {
    // Every image the history names can be found again.
    for (const auto& m : history->messages) {
      for (const auto& b : m.content) {
        if (b.type == "image") (void)vantle::claude::ExtractCLIBlob(path, b.blobId);
      }
    }
  }
  (void)vantle::claude::ExtractCLIBlob(path, std::string(64, '0'));
  (void)vantle::claude::firstJSONLCwd(path);
  (void)vantle::claude::readSessionTitle(path);
  (void)vantle::claude::readLastUserMessage(path, 50);
  ::close(fd);
  return 0;
}
