/*
 * Reads a reply body piece by piece and sends it as data frames, within the credit the peer has
 * granted. The read loop hands each buffer to Sender, which waits for credit, frames a piece and
 * queues it, so a write can fail later than the call that queued it. Hence the fixed ending: flush
 * the queue, send the end frame, close the window.
 */
#include "agent/gateway/binary_sender.h"

#include <algorithm>
#include <vector>

#include "agent/gateway/tunnel_frame.h"
#include "agent/platform/compressible.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::gateway {

namespace {

class Sender {
 public:
  Sender(std::stop_token stop, TunnelConn& conn, std::shared_ptr<SendWindow> window, const std::string& id,
         BinarySendOptions o)
      : stop_(std::move(stop)), conn_(conn), window_(std::move(window)), id_(id), o_(o) {}

  // send: false when the bytes could not all go out.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!waitForAllowance()) return false;
      // With 10,000 bytes of allowance and 65,536 to send, the first frame carries 10,000 and the
      // loop waits for credit before the rest.
      const size_t n = static_cast<size_t>(std::min<uint64_t>({allowance_, bytes.size(), kMaxDataPayload}));
      const std::string_view piece = bytes.substr(0, n);
      auto frame = encodeTunnelFrame(kFrameData, 0, id_, piece);
      if (!frame) return false;
      const Deflate deflate = looksCompressible(piece) ? Deflate::kAllow : Deflate::kSkip;
      if (auto st = conn_.queueBinary(queue_, std::move(*frame), kWriteTimeout, deflate); !st) {
        writeFailed(st.error());
        return false;
      }
      allowance_ -= n;
      bytes.remove_prefix(n);
    }
    return true;
  }

  // finish: waits for the queued frames; false when one of them failed.
  bool finish() {
    auto st = conn_.flush(queue_);
    if (!st) writeFailed(st.error());
    return st.has_value();
  }

 private:
  void writeFailed(const Error& e) {
    // One broken connection can fail both a queued piece and the later flush; only the first is
    // logged.
    if (logged_) return;
    logged_ = true;
    logf("[tunnel] {} chunk write failed: {}", id_, e.message());
  }

  bool waitForAllowance() {
    while (allowance_ < 1) {
      // The sum saturates, so a huge grant cannot wrap the allowance round to a small number.
      allowance_ = addSaturating(allowance_, window_->take());
      if (allowance_ >= 1) return true;
      switch (window_->waitRing(stop_, o_.stallTimeout)) {
        case SendWindow::Wake::kRung:
          // A ring only means look again: the loop takes what is there and, if that is nothing,
          // waits anew with a full time-out.
          break;
        case SendWindow::Wake::kStopped:
          return false;
        case SendWindow::Wake::kTimeout:
          logf("[tunnel] {} stalled: no window credit for {}", id_, durationText(o_.stallTimeout));
          return false;
      }
    }
    return true;
  }

  std::stop_token stop_;
  TunnelConn& conn_;
  std::shared_ptr<SendWindow> window_;
  // Held by reference, so the caller's string must outlive the sender.
  const std::string& id_;
  BinarySendOptions o_;
  uint64_t allowance_ = kInitialAllowance;
  // The frames go out through a queue of their own, so that the next piece is read and
  // framed while the earlier ones are written; the end frame goes out after them.
  WriteQueue queue_;
  bool logged_ = false;
};

}  // namespace

bool streamBinaryBody(std::stop_token stop, TunnelConn& conn, WindowRegistry& windows, const std::string& id,
                      BodyReader& body, BinarySendOptions options) {
  auto window = windows.openWindow(id);
  Sender sender(stop, conn, window, id, options);
  std::vector<char> buf(kMaxDataPayload);
  bool complete = false;
  for (;;) {
    if (stop.stop_requested()) {
      logf("[tunnel] {} body read ended: context canceled", id);
      break;
    }
    auto n = body.read(buf.data(), buf.size());
    if (!n) {
      logf("[tunnel] {} body read ended: {}", id, n.error().message());
      break;
    }
    if (*n == 0) {
      complete = true;
      break;
    }
    if (!sender.send(std::string_view(buf.data(), *n))) break;
  }
  // Runs on each way out of the loop, since frames queued earlier may still be unsent; it can turn
  // success into failure but not the reverse.
  if (!sender.finish()) complete = false;
  if (auto end = encodeTunnelFrame(kFrameEnd, 0, id, {})) (void)conn.sendBinary(*end, kWriteTimeout);
  windows.closeWindow(id, window);
  return complete;
}

}  // namespace vantle::gateway
