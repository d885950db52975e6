// inflight.h: the requests in flight, so that a cancel frame from the gateway can end one.
//
// Each registration gets a ticket; clearing needs it, so a request whose ID the gateway
// reused after a reconnect cannot remove the newer request's entry when it ends.
//
//   auto ticket = inflight.registerInflight(id, [scope] { scope->cancel(); });
//   inflight.cancelInflight(id);                 // read loop, on a cancel frame
//   inflight.clearInflight(id, ticket);          // the request task, when it ends
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::gateway {

class InflightRegistry {
 public:
  using Ticket = uint64_t;

  // registerInflight: stores `cancel` under `id`, replacing an earlier entry.
  Ticket registerInflight(const std::string& id, std::function<void()> cancel);
  // cancelInflight: calls the entry's cancel operation (outside the lock); nothing when
  // there is none.
  void cancelInflight(std::string_view id);
  // cancelAll: calls every entry's cancel operation (outside the lock).
  void cancelAll();
  // clearInflight: removes the entry when it is still the one `ticket` names.
  void clearInflight(std::string_view id, Ticket ticket);
  size_t size() const;

 private:
  struct Entry {
    Ticket ticket;
    std::function<void()> cancel;
  };
  mutable std::mutex mu_;
  Ticket next_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vantle::gateway
