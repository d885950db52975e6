// listing_gate.h: one thread listing per backend at a time.
//
// A listing may start a throw-away agent process and wait on it up to its time-outs. While
// one runs, requests for the same backend and folder take its result instead of starting
// their own, and requests for another folder of that backend wait until it is done. Each
// request waits on a handler thread, so past kMaxRequests per backend a request is refused
// at once: listings never hold the handler places that the rest of the API needs.
//
//   ListingGate gate;
//   auto rows = gate.run("cursor", folder, [&] { return backend->ListThreads(config, manager, folder); });
//   if (!rows) return writeJSONError(w, "cursor busy", 503);
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/platform/error.h"

namespace vantle::server {

class ListingGate {
 public:
  using Rows = Result<boost::json::array>;  // the listing as the endpoint writes it
  using Lister = std::function<Rows()>;

  // kMaxRequests: the most requests of one backend running, sharing or waiting at once.
  static constexpr size_t kMaxRequests = 8;

  // run: `list`'s result for `folder` of `backend`, from this call's run or from the run
  // for the same folder already under way; nullopt, without running anything, when
  // kMaxRequests requests of the backend are already in. An exception of `list` reaches
  // every request that shares its run.
  std::optional<Rows> run(const std::string& backend, const std::string& folder, const Lister& list);

 private:
  struct PerBackend {
    size_t requests = 0;
    std::mutex runMu;  // held by the one listing that runs
    std::map<std::string, std::shared_future<Rows>> inFlight;  // by folder
  };

  std::mutex mu_;  // covers every PerBackend's requests and inFlight
  std::map<std::string, PerBackend> backends_;
};

}  // namespace vantle::server
