#include "agent/core/store/store_hooks.h"

namespace vantle::core {

TurnHooks storeTurnHooks(MessageStore& store, const SessionFiles& files,
                         thinkingStore& thinking) {
  TurnHooks hooks;
  hooks.appendThinking = [&thinking](const std::string& id, const std::string& key,
                                     const std::string& delta) {
    thinking.appendDelta(id, key, delta);
  };
  hooks.clearInterrupted = [&files](const std::string& id) { files.clearInterrupted(id); };
  hooks.writeInterrupted = [&files](const std::string& id, const std::string& text) {
    files.writeInterrupted(id, text);
  };
  hooks.invalidateHistory = [&store](const std::string& id) { store.Invalidate(id); };
  hooks.refreshHistoryMark = [&store](const std::string& id) { store.refreshHistoryMark(id); };
  return hooks;
}

std::function<std::optional<HistoryMark>(const std::string&, bool, int64_t)> historyMarkSource(
    const MessageStore& store) {
  return [&store](const std::string& id, bool busy, int64_t inFlightUserMsgSeq) {
    return store.historyMarkFor(id, busy, inFlightUserMsgSeq);
  };
}

}  // namespace vantle::core
