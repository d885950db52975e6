#include "agent/usage/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vantle::usage {

namespace {

// readSome: read(2) that retries on EINTR; 0 at the end, -1 on an error.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

int64_t forEachLine(int fd, const LineCallback& callback) {
  LineBuffer buffer;
  return forEachLine(fd, buffer, callback);
}

int64_t forEachLine(int fd, LineBuffer& buffer, const LineCallback& callback) {
  char* const data = buffer.bytes.get();
  std::memset(data + kLineBufferSize, 0, kLinePadding);
  size_t filled = 0;      // bytes in buf
  int64_t consumed = 0;   // bytes of complete lines
  std::string head;       // the gathered head of a line longer than the buffer
  int64_t headBytes = 0;  // that head's length, also while it is being dropped
  bool dropping = false;  // the head passed the limit: the line is dropped

  for (;;) {
    ssize_t got = readSome(fd, data + filled, kLineBufferSize - filled);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
    size_t start = 0;
    while (start < filled) {
      const char* nl =
          static_cast<const char*>(std::memchr(data + start, '\n', filled - start));
      if (!nl) break;
      size_t end = static_cast<size_t>(nl - data) + 1;
      std::string_view piece(data + start, end - start);
      consumed += headBytes + static_cast<int64_t>(piece.size());
      if (headBytes == 0) {
        callback(piece);
      } else if (!dropping) {
        head.append(piece);
        head.append(kLinePadding, '\0');
        callback(std::string_view(head.data(), head.size() - kLinePadding));
      }
      head.clear();
      headBytes = 0;
      dropping = false;
      start = end;
    }
    if (start == 0 && filled == kLineBufferSize) {
      // A whole buffer without a line feed: one piece of a long line.
      if (!dropping && head.size() + filled > kMaxGathered) {
        dropping = true;
        std::string().swap(head);
      }
      if (!dropping) head.append(data, filled);
      headBytes += static_cast<int64_t>(filled);
      filled = 0;
      continue;
    }
    std::memmove(data, data + start, filled - start);
    filled -= start;
  }
  return consumed;
}

}  // namespace vantle::usage
