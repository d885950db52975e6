/*
 * Remembers answers in one map under a joined session and transaction key, guarded by one mutex.
 * Recording stamps an entry with its expiry time; a lookup first sweeps the whole map, so whatever
 * it then finds is still live.
 */
#include "agent/core/store/txn_cache.h"

namespace vantle::core {
namespace {
std::string keyOf(std::string_view sessionId, std::string_view txnId) {
  std::string key(sessionId);
  key += ':';
  key += txnId;
  return key;
}
}  // namespace

TxnCache::TxnCache(Clock now, std::chrono::seconds ttl) : now_(std::move(now)), ttl_(ttl) {}

std::chrono::steady_clock::time_point TxnCache::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::optional<TxnCache::Hit> TxnCache::txnLookup(std::string_view sessionId,
                                                 std::string_view txnId) {
  if (txnId.empty()) return std::nullopt;
  auto t = now();
  std::lock_guard lock(mu_);
  // The comparison is strict: with a ttl of 300 s, an entry recorded at 0 s is still found at 300
  // s and dropped after that.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires < t; });
  auto it = entries_.find(keyOf(sessionId, txnId));
  if (it == entries_.end()) return std::nullopt;
  return Hit{it->second.msgSeq, it->second.clientId};
}

void TxnCache::txnRecord(std::string_view sessionId, std::string_view txnId, int64_t msgSeq,
                         std::string_view clientId) {
  if (txnId.empty()) return;
  auto t = now();
  std::lock_guard lock(mu_);
  entries_[keyOf(sessionId, txnId)] = Entry{msgSeq, std::string(clientId), t + ttl_};
}

}  // namespace vantle::core
