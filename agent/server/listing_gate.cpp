/*
 * Lets concurrent requests for one backend and folder share a single run. Each joins or creates
 * the folder's Job, then waits under mu_ until the Job finishes or it may run the lister itself,
 * unlocked; the result comes back through the Job.
 */
#include "agent/server/listing_gate.h"

#include <exception>

namespace vantle::server {

std::optional<ListingGate::Rows> ListingGate::run(const std::string& backend, const std::string& folder,
                                                  const Lister& list, std::stop_token stop) {
  std::unique_lock lock(mu_);
  PerBackend& b = backends_[backend];
  if (b.requests >= kMaxRequests) return std::nullopt;
  ++b.requests;
  std::shared_ptr<Job>& slot = b.jobs[folder];
  if (!slot) slot = std::make_shared<Job>();
  // An own reference is needed, since erasing the map entry destroys `slot`.
  std::shared_ptr<Job> job = slot;
  ++job->waiting;
  // Declared after `lock`, so it is destroyed first and lowers the counts while mu_ is still held.
  struct Leave {
    PerBackend& b;
    Job& job;
    ~Leave() {
      --b.requests;
      --job.waiting;
    }
  } leave{b, *job};

  for (;;) {
    // The one that finds a place free runs the listing, for every request that waits on it.
    auto free = [&] { return job->finished || (!job->started && b.running < kMaxRunning); };
    if (onQueued_ && !free()) onQueued_();
    cv_.wait(lock, stop, free);
    if (job->finished) break;
    if (stop.stop_requested()) {
      // Given up: a listing nobody waits for any more is not started.
      if (!job->started && job->waiting == 1) {
        if (auto it = b.jobs.find(folder); it != b.jobs.end() && it->second == job) b.jobs.erase(it);
      }
      return Rows(fail("listing abandoned", std::string(kCanceled)));
    }
    job->started = true;
    ++b.running;
    lock.unlock();
    std::optional<Rows> rows;
    std::exception_ptr thrown;
    try {
      rows.emplace(list());
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    --b.running;
    job->rows = std::move(rows);
    job->thrown = thrown;
    job->finished = true;
    if (auto it = b.jobs.find(folder); it != b.jobs.end() && it->second == job) b.jobs.erase(it);
    cv_.notify_all();
  }
  if (job->thrown) std::rethrow_exception(job->thrown);
  return *job->rows;
}

}  // namespace vantle::server
