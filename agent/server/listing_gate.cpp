#include "agent/server/listing_gate.h"

#include <exception>

namespace vantle::server {

std::optional<ListingGate::Rows> ListingGate::run(const std::string& backend,
                                                  const std::string& folder, const Lister& list) {
  std::unique_lock lock(mu_);
  PerBackend& b = backends_[backend];
  if (b.requests >= kMaxRequests) return std::nullopt;
  ++b.requests;
  struct Leave {
    std::mutex& mu;
    PerBackend& b;
    ~Leave() {
      std::lock_guard lock(mu);
      --b.requests;
    }
  } leave{mu_, b};

  if (auto it = b.inFlight.find(folder); it != b.inFlight.end()) {
    std::shared_future<Rows> shared = it->second;
    lock.unlock();
    return shared.get();
  }
  std::promise<Rows> promise;
  std::shared_future<Rows> result = promise.get_future().share();
  b.inFlight.emplace(folder, result);
  lock.unlock();
  {
    std::lock_guard running(b.runMu);
    try {
      promise.set_value(list());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  lock.lock();
  b.inFlight.erase(folder);
  lock.unlock();
  return result.get();
}

}  // namespace vantle::server
