/*
 * Hands bytes straight from a writing thread to a reading one. The writer publishes a view of its
 * own data and sleeps; the reader copies from that view and wakes the writer once it is used up.
 * One mutex and one condition variable serve both directions, and there is room for one write at a
 * time.
 */
#include "agent/gateway/upload_pipe.h"

#include <algorithm>
#include <cstring>

namespace vantle::gateway {

Status UploadPipe::write(std::string_view data, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (readClosed_ || writeClosed_) return fail("upload pipe: closed", std::string(kClosed));
  if (data.empty()) return {};
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, stop, [this] { return pending_.empty() || readClosed_ || writeClosed_; });
  // Taken before the view is cleared, so a write that was fully read succeeds even if a close or
  // stop came at the same moment.
  bool done = pending_.empty();
  // The view refers to the caller's memory, which may be gone after the return, so the reader must
  // not find it here.
  pending_ = {};
  if (done) return {};
  if (stop.stop_requested() && !readClosed_ && !writeClosed_) {
    return fail("upload pipe: canceled", std::string(kCanceled));
  }
  return fail("upload pipe: closed", std::string(kClosed));
}

void UploadPipe::closeWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeError_ = std::move(error);
  cv_.notify_all();
}

Result<size_t> UploadPipe::read(char* data, size_t size) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return fail("upload pipe: read after close", std::string(kClosed));
  // Checked before the pending bytes: once the write end closes, the unread rest of a write in
  // progress is not delivered.
  if (writeClosed_) {
    if (writeError_) return std::unexpected(*writeError_);
    return size_t{0};
  }
  size_t n = std::min(size, pending_.size());
  std::memcpy(data, pending_.data(), n);
  pending_.remove_prefix(n);
  // A 10-byte write read through a 4-byte buffer takes reads of 4, 4 and 2, and only the last
  // wakes the writer.
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void UploadPipe::closeRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

}  // namespace vantle::gateway
