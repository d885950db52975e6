/*
 * Wraps calls on the session files, the history caches and the thinking store in std::function
 * callbacks. Each lambda captures its store by reference and forwards its arguments, so the
 * callbacks hold no data of their own and act on the live object at every call.
 */
#include "agent/core/store/store_hooks.h"

#include "agent/platform/log.h"

namespace vantle::core {

TurnHooks storeTurnHooks(const SessionFiles& files, HistoryCaches& caches, ThinkingStore& thinking) {
  TurnHooks hooks;
  hooks.appendThinking = [&thinking](const std::string& id, const std::string& key,
                                     const std::string& delta) {
    thinking.appendDelta(id, key, delta);
  };
  hooks.clearInterrupted = [&files](const std::string& id) { files.clearInterrupted(id); };
  hooks.keepInterrupted = [&files](const std::string& id) { files.keepInterrupted(id); };
  hooks.writeInterrupted = [&files](const std::string& id, const std::string& text) {
    files.writeInterrupted(id, text);
  };
  // Unlike the other hooks, this one reports back: an error is logged with the session and message
  // number and reduced to false, so the caller learns that the record is missing but not why.
  hooks.recordFailedSend = [&files](const std::string& id, const PendingEntry& send) {
    auto st = files.recordFailedSend(id, send);
    if (!st) logf("[{}] failed send {} not recorded: {}", id, send.msgSeq, st.error().message());
    return st.has_value();
  };
  hooks.invalidateHistory = [&caches](const std::string& id) { caches.Invalidate(id); };
  return hooks;
}

std::function<std::optional<HistoryMark>(const std::string&, bool, int64_t)> historyMarkSource(
    const HistoryCaches& caches) {
  return [&caches](const std::string& id, bool busy, int64_t inFlightUserMsgSeq) {
    return caches.historyMarkFor(id, busy, inFlightUserMsgSeq);
  };
}

}  // namespace vantle::core
