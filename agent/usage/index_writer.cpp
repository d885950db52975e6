#include "agent/usage/index_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/guarded.h"
#include "agent/platform/log.h"

namespace vantle::usage {

namespace {

// writeParts: the pieces one after the other, as few writev(2) calls as it takes.
Status writeParts(int fd, const IndexText& text, const std::string& path) {
  std::vector<iovec> iov;
  iov.reserve(text.size());
  for (const auto& part : text) {
    if (!part->empty()) iov.push_back({const_cast<char*>(part->data()), part->size()});
  }
  size_t i = 0;
  while (i < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + i, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path, errno));
    }
    // Past the pieces written whole, into the one written in part.
    auto left = static_cast<size_t>(n);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

IndexWriter::IndexWriter(std::string path) : path_(std::move(path)) {}

// thread_, the last member, goes first: asked to stop, it writes what is pending and ends.
IndexWriter::~IndexWriter() = default;

void IndexWriter::write(IndexText text) {
  std::lock_guard lock(mu_);
  pending_ = std::move(text);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  wake_.notify_one();
}

bool IndexWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return !pending_ && !writing_; });
}

void IndexWriter::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A stop request ends the wait, but what is pending is still written.
    wake_.wait(lock, stop, [&] { return pending_.has_value(); });
    if (!pending_) return;
    IndexText text = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    lock.unlock();
    runGuarded("usage index write", [&] { save(text); });
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

void IndexWriter::save(const IndexText& text) const {
  const std::string tmp = path_ + ".tmp";
  Status st;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    st = fail(Error::fromErrno("open " + tmp, errno));
  } else {
    // open(2) keeps the mode of a leftover file.
    if (::fchmod(fd, 0644) != 0) st = fail(Error::fromErrno("chmod " + tmp, errno));
    if (st) st = writeParts(fd, text, tmp);
    if (::close(fd) != 0 && st) st = fail(Error::fromErrno("close " + tmp, errno));
  }
  if (st) st = renameFile(tmp, path_);
  if (!st) logf("usage: saving {}: {}", path_, st.error().message());
}

}  // namespace vantle::usage
