// txn_cache.h: the short-term memory of answered transactions.
//
// A send repeated with the same transaction ID within 300 s gets its first answer from
// here without reading the receipt. Expired entries are pruned by lookups.
//
//   TxnCache cache;
//   cache.txnRecord(id, txn, 7, "client");
//   if (auto hit = cache.txnLookup(id, txn)) reply(hit->msgSeq, hit->clientId);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::core {

class TxnCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Hit {
    int64_t msgSeq = 0;
    std::string clientId{};
  };

  // TxnCache: `now` is the clock (empty: steady_clock); `ttl` how long an entry lives.
  explicit TxnCache(Clock now = {}, std::chrono::seconds ttl = std::chrono::seconds(300));

  // txnLookup: the entry of (session, transaction) unless expired; empty IDs find nothing.
  std::optional<Hit> txnLookup(std::string_view sessionId, std::string_view txnId);
  // txnRecord: remembers the answer for ttl, replacing an earlier one.
  void txnRecord(std::string_view sessionId, std::string_view txnId, int64_t msgSeq,
                 std::string_view clientId);

 private:
  struct Entry {
    int64_t msgSeq = 0;
    std::string clientId;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;

  Clock now_;
  std::chrono::seconds ttl_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vantle::core
