/*
 * Maps request IDs to cancel operations under one mutex. Cancelling copies the operation out and
 * leaves the entry in place; clearInflight is what removes it.
 */
#include "agent/gateway/inflight.h"

namespace vantle::gateway {

InflightRegistry::Ticket InflightRegistry::registerInflight(const std::string& id,
                                                            std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  Ticket t = ++next_;
  entries_[id] = Entry{t, std::move(cancel)};
  return t;
}

void InflightRegistry::cancelInflight(std::string_view id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    cancel = it->second.cancel;
  }
  // Called after the unlock, so an operation that clears its own entry cannot deadlock on mu_.
  if (cancel) cancel();
}

void InflightRegistry::cancelAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : entries_) cancels.push_back(entry.cancel);
  }
  for (const auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

void InflightRegistry::clearInflight(std::string_view id, Ticket ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // With one ID registered twice, as tickets 1 and 2, clearing with 1 keeps the entry and clearing
  // with 2 erases it.
  if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
}

size_t InflightRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vantle::gateway
