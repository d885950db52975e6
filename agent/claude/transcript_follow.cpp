#include "agent/claude/transcript_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/claude/transcript_find.h"
#include "agent/platform/line_reader.h"

namespace vantle::claude {
namespace {

// kCheckBytes: how many bytes at the start and before the read position must be unchanged
// for the file to count as only extended.
constexpr int64_t kCheckBytes = 512;
constexpr int64_t kChunk = 64 << 10;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// preadAll: `n` bytes at `at`; fewer only at the end of the file.
Result<std::string> preadAll(int fd, int64_t at, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// endOfLastLine: the offset just after the last line feed in [from, size), or `from`.
Result<int64_t> endOfLastLine(int fd, int64_t from, int64_t size) {
  for (int64_t end = size; end > from;) {
    int64_t start = std::max(from, end - kChunk);
    auto bytes = preadAll(fd, start, end - start);
    if (!bytes) return fail(bytes.error());
    auto at = bytes->rfind('\n');
    if (at != std::string::npos) return start + static_cast<int64_t>(at) + 1;
    end = start;
  }
  return from;
}

}  // namespace

void TranscriptFollower::reset() {
  parser_ = std::make_unique<TranscriptParser>();
  offset_ = 0;
  head_.clear();
  before_.clear();
}

Status TranscriptFollower::readFrom(int fd, int64_t size) {
  auto whole = endOfLastLine(fd, offset_, size);
  if (!whole) return fail(whole.error());
  if (*whole > offset_) {
    if (::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) {
      return fail(Error::fromErrno("seek", errno));
    }
    LineLimits limits{.maxLineBytes = kMaxTranscriptLine,
                      .maxBytes = static_cast<size_t>(*whole - offset_)};
    auto st = readLines(fd, limits, [&](std::string_view line, size_t capacity) {
      parser_->addLine(line, capacity);
      return true;
    });
    if (!st) return st;
    offset_ = *whole;
    auto head = preadAll(fd, 0, std::min(kCheckBytes, offset_));
    auto before = preadAll(fd, std::max<int64_t>(0, offset_ - kCheckBytes),
                           std::min(kCheckBytes, offset_));
    if (!head) return fail(head.error());
    if (!before) return fail(before.error());
    head_ = std::move(*head);
    before_ = std::move(*before);
  }
  return {};
}

Result<TranscriptSnapshot> TranscriptFollower::read(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    reset();
    return fail(Error::fromErrno("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    reset();
    return fail(Error::fromErrno("stat " + path, errno).wrap("scan " + path));
  }
  const auto size = static_cast<int64_t>(st.st_size);
  bool extended = path == path_ && st.st_dev == dev_ && st.st_ino == ino_ && size >= offset_;
  if (extended && offset_ > 0) {
    auto head = preadAll(file.fd, 0, static_cast<int64_t>(head_.size()));
    auto before = preadAll(file.fd, offset_ - static_cast<int64_t>(before_.size()),
                           static_cast<int64_t>(before_.size()));
    extended = head && before && *head == head_ && *before == before_;
  }
  if (!extended) {
    reset();
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (auto read = readFrom(file.fd, size); !read) {
    reset();
    path_.clear();
    return fail(read.error().wrap("scan " + path));
  }
  if (offset_ == size) return parser_->snapshot();

  // An unterminated last line: parsed on a copy, read again once its line feed is there.
  auto tail = preadAll(file.fd, offset_, size - offset_);
  if (!tail) return fail(tail.error().wrap("scan " + path));
  if (static_cast<int64_t>(tail->size()) >= static_cast<int64_t>(kMaxTranscriptLine)) {
    return fail(Error("line too long").wrap("scan " + path));
  }
  std::string_view line = *tail;
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto trial = parser_->fork();
  if (!line.empty()) {
    std::string padded(line);
    size_t used = padded.size();
    padded.resize(used + kTranscriptPadding);
    trial->addLine(std::string_view(padded.data(), used), padded.size());
  }
  return trial->snapshot();
}

core::TranscriptReader transcriptReader() {
  auto follower = std::make_shared<TranscriptFollower>();
  return [follower](const std::string& path) { return asBackendHistory(follower->read(path)); };
}

}  // namespace vantle::claude
