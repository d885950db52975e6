// reply_budget.h: one bound on the memory that large replies hold together.
//
// A reply read from files (the documents view) holds megabytes from its reading until the
// client has taken the last byte, and a client that does not read keeps it to the write
// deadline. Each such reply takes a lease on its most before it reads anything; past the
// bound a request waits a little for room and is then refused. When the last lease goes and
// large ones went since, the freed memory is given back to the system (malloc_trim), which
// glibc would otherwise keep in its arenas.
//
//   ReplyBudget largeReplies(kLargeReplyBytes);  // the server's one, shared by its routes
//   auto lease = largeReplies.take(kMostBytes, kWait, request.stopToken());
//   if (!lease) return writeJSONError(w, "Server busy", 503);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vantle::server {

class ReplyBudget {
 public:
  // kTrimAfterBytes: leases at least this large ask for the memory back once none is left.
  static constexpr size_t kTrimAfterBytes = size_t{1} << 20;

  explicit ReplyBudget(size_t limit) : limit_(limit) {}

  // Lease: `bytes` of the budget until it goes.
  class Lease {
   public:
    Lease(ReplyBudget& budget, size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Lease(Lease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    ReplyBudget* budget_;
    size_t bytes_;
  };

  // take: a lease of `bytes`, once the leases out leave room for it (a lease larger than
  // the whole bound is given when none is out); nullopt after `wait` or once `stop` is
  // requested.
  std::optional<Lease> take(size_t bytes, std::chrono::milliseconds wait, std::stop_token stop = {});

  // inUse: the bytes leased now.
  size_t inUse() const;

 private:
  void give(size_t bytes);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t used_ = 0;
  bool trimDue_ = false;
};

// kLargeReplyBytes: the bound of the server's budget, 64 MiB.
inline constexpr size_t kLargeReplyBytes = size_t{64} << 20;

}  // namespace vantle::server
