// listing_gate.h: how many thread listings of a backend run at once.
//
// A listing may start a throw-away agent process and wait on it up to its time-outs. While
// one runs, requests for the same backend and folder take its result instead of starting
// their own. At most kMaxRunning folders of one backend are listed at once, so one project
// whose agent never answers holds one place and the others go on. A listing that every
// request for it has given up on (the phone went away) before it started is never started.
// Each request waits on a handler thread, so past kMaxRequests per backend a request is
// refused at once: listings never hold the handler places that the rest of the API needs.
//
//   ListingGate gate;
//   auto rows = gate.run("cursor", folder, [&] { return backend->ListThreads(config, manager, folder); },
//                        request.stopToken());
//   if (!rows) return writeJSONError(w, "cursor busy", 503);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/json/array.hpp>

#include "agent/platform/error.h"

namespace vantle::server {

class ListingGate {
 public:
  using Rows = Result<boost::json::array>;  // the listing as the endpoint writes it
  using Lister = std::function<Rows()>;

  // kMaxRequests: the most requests of one backend running, sharing or waiting at once.
  static constexpr size_t kMaxRequests = 8;
  // kMaxRunning: the most listings (folders) of one backend running at once.
  static constexpr size_t kMaxRunning = 2;

  // onQueued: called, under the gate's lock, each time a request finds no place free and
  // waits for one (tests order their threads by it).
  explicit ListingGate(std::function<void()> onQueued = {}) : onQueued_(std::move(onQueued)) {}

  // run: `list`'s result for `folder` of `backend`, from this call's run or from the run
  // for the same folder that another request started; nullopt, without running anything,
  // when kMaxRequests requests of the backend are already in. Once `stop` is requested the
  // call stops waiting and gives an error with the code kCanceled; a run it started goes on
  // for the others. An exception of `list` reaches every request that shares its run.
  std::optional<Rows> run(const std::string& backend, const std::string& folder, const Lister& list,
                          std::stop_token stop = {});

 private:
  // Job: one folder's listing and the requests that wait for it.
  struct Job {
    size_t waiting = 0;
    bool started = false, finished = false;
    std::optional<Rows> rows;
    std::exception_ptr thrown;
  };
  struct PerBackend {
    size_t requests = 0;
    size_t running = 0;
    std::map<std::string, std::shared_ptr<Job>> jobs;  // by folder, until finished
  };

  std::mutex mu_;  // covers every PerBackend and Job
  std::condition_variable_any cv_;
  std::map<std::string, PerBackend> backends_;
  std::function<void()> onQueued_;
};

}  // namespace vantle::server
