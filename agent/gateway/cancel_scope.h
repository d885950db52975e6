// cancel_scope.h: a stop source that also stops when its parent token does.
//
// The tunnel's contexts nest: the run (server) token, one scope per connection, one per
// request. Cancelling a scope ends everything below it and nothing above.
//
//   auto conn = std::make_shared<CancelScope>(runToken);
//   auto req = std::make_shared<CancelScope>(conn->token());
//   conn->cancel();                         // req->token().stop_requested() is now true
#pragma once

#include <stop_token>

namespace vantle::gateway {

class CancelScope {
 public:
  explicit CancelScope(std::stop_token parent = {}) : link_(std::move(parent), Forward{&source_}) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;  // before link_: a stopped parent fires at construction
  std::stop_callback<Forward> link_;
};

}  // namespace vantle::gateway
