// upload_bodies.h: request bodies the gateway streams to the agent as binary frames.
//
// The read loop opens a body before the request's task starts and feeds every data and
// end frame to it without waiting: a queue of 20 entries takes them, and a full queue
// fails the body ("upload overran the tunnel window") instead of stalling the connection.
// A pump task per body writes each payload into the unbuffered pipe that the local
// request reads, and grants the gateway credit in batches: one window frame per 512 KiB
// (or a little more) consumed. Bytes consumed after the last batch are never credited.
// The body ends at the end frame, when the request's scope is cancelled, when the reader
// goes, or at an overrun; the entry is then removed (by identity: a newer body under the
// same ID stays).
//
//   bodies.openBody(reqScope->token(), conn, id);               // read loop
//   bodies.feedBody(id, std::string(frame.payload));             // read loop, never blocks
//   auto body = bodies.lookupBody(id);                           // request task
//   body->pipe()->read(buf, sizeof buf);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/gateway/send_window.h"
#include "agent/gateway/task_set.h"
#include "agent/gateway/tunnel_conn.h"
#include "agent/gateway/upload_pipe.h"

namespace vantle::gateway {

inline constexpr size_t kUploadQueueSize = 20;
inline constexpr uint64_t kCreditBatch = 512 * 1024;

// RecvBody: one streamed request body: its queue and pipe.
class RecvBody {
 public:
  RecvBody() : pipe_(std::make_shared<UploadPipe>()) {}
  // pipe: the read end for the local request.
  const std::shared_ptr<UploadPipe>& pipe() const { return pipe_; }
  // queued: entries waiting for the pump.
  size_t queued() const;

 private:
  friend class BodyRegistry;
  // push: false when the queue is full or the body has failed.
  bool push(std::optional<std::string> item);
  // next: waits for an entry; nullopt when stopped or failed. An entry holding nullopt is
  // the end marker.
  std::optional<std::optional<std::string>> next(std::stop_token stop);
  void markFailed();

  std::shared_ptr<UploadPipe> pipe_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::optional<std::string>> queue_;
  bool failed_ = false;
};

class BodyRegistry {
 public:
  explicit BodyRegistry(TaskSet& tasks) : tasks_(tasks) {}

  // openBody: makes the body under `id` (replacing an earlier one) and starts its pump on
  // a task that ends with `stop`.
  void openBody(std::stop_token stop, std::shared_ptr<TunnelConn> conn, const std::string& id);
  // feedBody: queues a payload, or the end marker (nullopt); an unknown ID is dropped.
  void feedBody(std::string_view id, std::optional<std::string> item);
  // lookupBody: the body under `id`, or null.
  std::shared_ptr<RecvBody> lookupBody(std::string_view id) const;
  // closeBody: removes the entry when it is still `body`.
  void closeBody(std::string_view id, const std::shared_ptr<RecvBody>& body);

 private:
  void pumpBody(std::stop_token stop, std::shared_ptr<TunnelConn> conn, std::string id,
                std::shared_ptr<RecvBody> body);

  TaskSet& tasks_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RecvBody>, std::less<>> bodies_;
};

// creditGateway: sends one window frame granting `n` bytes (at most 2^32 - 1 per frame);
// a failed write is logged as "[tunnel] <id> window credit failed: <error>".
void creditGateway(TunnelConn& conn, std::string_view id, uint64_t n);

}  // namespace vantle::gateway
