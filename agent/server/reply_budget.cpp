/*
 * Keeps the count of leased bytes under one mutex: take waits for room and adds to it, and a
 * Lease's destructor subtracts through give and wakes the waiters.
 */
#include "agent/server/reply_budget.h"

#include <malloc.h>

namespace vantle::server {

ReplyBudget::Lease::~Lease() {
  // A moved-from lease holds null, so its bytes are given back once.
  if (budget_) budget_->give(bytes_);
}

std::optional<ReplyBudget::Lease> ReplyBudget::take(size_t bytes, std::chrono::milliseconds wait,
                                                    std::stop_token stop) {
  std::unique_lock lock(mu_);
  const bool fits = cv_.wait_for(lock, stop, wait, [&] { return used_ == 0 || used_ + bytes <= limit_; });
  if (!fits) return std::nullopt;
  used_ += bytes;
  return Lease(*this, bytes);
}

size_t ReplyBudget::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void ReplyBudget::give(size_t bytes) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    trimDue_ = trimDue_ || bytes >= kTrimAfterBytes;
    if (used_ == 0 && trimDue_) {
      trimDue_ = false;
      trim = true;
    }
  }
  // Wakes all waiters, since they ask for different sizes and one may fit where another does not.
  cv_.notify_all();
  // Outside the lock: it walks every arena.
  if (trim) ::malloc_trim(0);
}

}  // namespace vantle::server
