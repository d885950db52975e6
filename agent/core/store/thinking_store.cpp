/*
 * Keeps streamed text per session in a map by message key, beside a queue of keys in order of
 * first arrival and a running byte count. appendDelta keeps the three in step. One mutex covers
 * all sessions, and get returns a copy, so a reader never sees a text in mid-append.
 */
#include "agent/core/store/thinking_store.h"

#include <algorithm>

namespace vantle::core {

void ThinkingStore::appendDelta(std::string_view sessionId, std::string_view messageKey,
                                std::string_view delta) {
  if (messageKey.empty() || delta.empty()) return;
  std::lock_guard lock(mu_);
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) session = sessions_.emplace(std::string(sessionId), SessionTexts{}).first;
  SessionTexts& s = session->second;
  auto text = s.texts.find(messageKey);
  if (text == s.texts.end()) {
    text = s.texts.emplace(std::string(messageKey), "").first;
    s.order.emplace_back(messageKey);
  }
  // Older messages make room for the one streaming now.
  while (s.bytes + delta.size() > maxSessionBytes_ && s.order.front() != messageKey) {
    // The key being written is already queued, so the queue cannot run empty here, and erasing
    // other map entries leaves the iterator `text` valid.
    auto old = s.texts.find(s.order.front());
    s.bytes -= old->second.size();
    s.texts.erase(old);
    s.order.pop_front();
  }
  // With a bound of 10 and 6 older bytes held, a new message's delta of 8 evicts them and fits
  // whole; a delta of 12 is cut to 10. The inner min keeps the unsigned subtraction from wrapping.
  size_t room = maxSessionBytes_ - std::min(maxSessionBytes_, s.bytes);
  size_t take = std::min(room, delta.size());
  text->second.append(delta.substr(0, take));
  s.bytes += take;
}

std::string ThinkingStore::get(std::string_view sessionId, std::string_view messageKey) const {
  std::lock_guard lock(mu_);
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return {};
  auto text = session->second.texts.find(messageKey);
  return text == session->second.texts.end() ? std::string() : text->second;
}

void ThinkingStore::forget(std::string_view sessionId) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(sessionId); it != sessions_.end()) sessions_.erase(it);
}

size_t ThinkingStore::sessionBytes(std::string_view sessionId) const {
  std::lock_guard lock(mu_);
  auto session = sessions_.find(sessionId);
  return session == sessions_.end() ? 0 : session->second.bytes;
}

}  // namespace vantle::core
