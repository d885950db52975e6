#include "agent/core/store/thinking_store.h"

namespace vantle::core {

void thinkingStore::appendDelta(std::string_view sessionId, std::string_view messageKey,
                                std::string_view delta) {
  if (messageKey.empty() || delta.empty()) return;
  std::lock_guard lock(mu_);
  auto session = texts_.find(sessionId);
  if (session == texts_.end()) session = texts_.emplace(std::string(sessionId), decltype(session->second){}).first;
  auto text = session->second.find(messageKey);
  if (text == session->second.end()) text = session->second.emplace(std::string(messageKey), "").first;
  text->second += delta;
}

std::string thinkingStore::get(std::string_view sessionId, std::string_view messageKey) const {
  std::lock_guard lock(mu_);
  auto session = texts_.find(sessionId);
  if (session == texts_.end()) return {};
  auto text = session->second.find(messageKey);
  return text == session->second.end() ? std::string() : text->second;
}

}  // namespace vantle::core
