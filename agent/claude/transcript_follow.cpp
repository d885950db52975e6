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

// trimmed: a line without its line feed and a carriage return before it.
std::string_view trimmed(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// padded: `line` copied with the padding the parser reads past its end.
std::string padded(std::string_view line) {
  std::string out(line);
  out.resize(line.size() + kTranscriptPadding);
  return out;
}

// wholeMessage: message `outline` with its texts, from the lines of its parts, through an
// empty `parser` (left empty).
Result<core::Message> wholeMessage(int fd, const core::Message& outline,
                                   const std::vector<TranscriptPart>& parts,
                                   TranscriptParser& parser) {
  for (const TranscriptPart& part : parts) {
    auto bytes = preadAll(fd, part.offset, part.length);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() != part.length) return fail("the transcript was cut short");
    std::string line = padded(*bytes);
    if (part.resultBlock < 0) {
      parser.addLine(std::string_view(line.data(), part.length), line.size());
    } else {
      parser.addToolResult(std::string_view(line.data(), part.length), line.size(), part);
    }
  }
  TranscriptHistory one = parser.finish();
  if (one.messages.size() != 1) return fail("the transcript changed");
  core::Message m = std::move(one.messages.front());
  if (m.role != outline.role || m.cliUuid != outline.cliUuid ||
      m.content.size() != outline.content.size()) {
    return fail("the transcript changed");
  }
  m.msgSeq = outline.msgSeq;
  return m;
}

}  // namespace

core::MessageBodies TranscriptFollower::bodiesOf(const TranscriptSnapshot& snapshot) const {
  if (!snapshot.parts || !snapshot.messages) return {};
  return [path = path_, dev = dev_, ino = ino_, messages = snapshot.messages, parts = snapshot.parts,
          whole = whole_](size_t start, size_t end) -> Result<std::vector<core::Message>> {
    end = std::min(end, messages->size());
    std::vector<core::Message> out;
    if (start >= end) return out;
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(Error::fromErrno("open " + path, errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
    if (st.st_dev != dev || st.st_ino != ino) return fail("scan " + path + ": the transcript was replaced");
    // A read of all the messages takes each one whose lines are unchanged since the last
    // such read from that read, so that only what the CLI appended since is read.
    std::unique_lock<std::mutex> kept;
    if (start == 0 && end == messages->size()) kept = std::unique_lock(whole->mu);
    auto known = [&](size_t i) -> const core::Message* {
      if (!kept.owns_lock() || i >= whole->messages.size() || whole->parts[i] != (*parts)[i]) return nullptr;
      const core::Message& was = whole->messages[i];
      const core::Message& outline = (*messages)[i];
      bool same = was.role == outline.role && was.cliUuid == outline.cliUuid &&
                  was.content.size() == outline.content.size();
      return same ? &was : nullptr;
    };
    out.reserve(end - start);
    TranscriptParser parser;  // one for all, each message taken out of it when it is whole
    for (size_t i = start; i < end; ++i) {
      if (const core::Message* was = known(i)) {
        out.push_back(*was);
        out.back().msgSeq = (*messages)[i].msgSeq;
        continue;
      }
      auto m = wholeMessage(file.fd, (*messages)[i], (*parts)[i], parser);
      if (!m) return fail(m.error().wrap("scan " + path));
      out.push_back(std::move(*m));
    }
    if (kept.owns_lock()) {
      whole->parts = *parts;
      whole->messages = out;
    }
    return out;
  };
}

void TranscriptFollower::reset() {
  parser_ = std::make_unique<TranscriptParser>(TranscriptDetail::kOutline);
  whole_ = std::make_shared<WholeRead>();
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
    // Lines come with their line feeds, so that each one's place in the file is known; one
    // over the limit is dropped, which leaves the places short of what was consumed.
    LineReader reader({.maxLineBytes = kMaxTranscriptLine,
                       .maxBytes = static_cast<size_t>(*whole - offset_),
                       .form = LineForm::kGrowingLog});
    int64_t at = offset_;
    auto read = reader.read(fd, [&](std::string_view line, size_t capacity) {
      std::string_view text = trimmed(line);
      if (!text.empty()) parser_->addLine(text, capacity, at);
      at += static_cast<int64_t>(line.size());
      return true;
    });
    if (!read.status) return read.status;
    if (at != offset_ + read.consumed) return fail("line too long");
    if (at != *whole) return fail("the file shrank while it was read");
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
  std::string_view line = trimmed(*tail);
  auto trial = parser_->fork();
  if (!line.empty()) {
    std::string bytes = padded(line);
    trial->addLine(std::string_view(bytes.data(), line.size()), bytes.size(), offset_);
  }
  return trial->snapshot();
}

core::TranscriptReader transcriptReader() {
  auto follower = std::make_shared<TranscriptFollower>();
  return [follower](const std::string& path) {
    auto read = follower->read(path);
    core::MessageBodies bodies = read ? follower->bodiesOf(*read) : nullptr;
    core::BackendHistory history = asBackendHistory(std::move(read));
    history.bodies = std::move(bodies);
    return history;
  };
}

}  // namespace vantle::claude
