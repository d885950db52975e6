// thinking_store.h: thinking text streamed during turns, by session and message key (the
// ID under which a backend streams a message and which its history reader puts into
// that message's cliUuid). Memory only, and bounded: a session keeps at most
// kMaxThinkingBytes, its oldest messages' texts going first, and forget drops a session's
// texts with the session's history.
//
//   thinking.appendDelta(sessionId, apiMessageId, delta);   // from a stream reader
//   std::string text = thinking.get(sessionId, apiMessageId);
//   thinking.forget(sessionId);                             // the session is gone
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vantle::core {

// kMaxThinkingBytes: the thinking text one session keeps.
inline constexpr size_t kMaxThinkingBytes = size_t{4} << 20;

class ThinkingStore {
 public:
  explicit ThinkingStore(size_t maxSessionBytes = kMaxThinkingBytes) : maxSessionBytes_(maxSessionBytes) {}

  // appendDelta: appends `delta` to the message's text; nothing for an empty key or delta.
  // A message's text stops growing at the session's bound.
  void appendDelta(std::string_view sessionId, std::string_view messageKey, std::string_view delta);
  // get: the accumulated text, "" when there is none.
  std::string get(std::string_view sessionId, std::string_view messageKey) const;
  // forget: drops every text of the session.
  void forget(std::string_view sessionId);
  // sessionBytes: the bytes the session's texts hold.
  size_t sessionBytes(std::string_view sessionId) const;

 private:
  struct SessionTexts {
    std::map<std::string, std::string, std::less<>> texts;
    std::deque<std::string> order;  // keys, oldest first
    size_t bytes = 0;
  };

  size_t maxSessionBytes_;
  mutable std::mutex mu_;
  std::map<std::string, SessionTexts, std::less<>> sessions_;
};

}  // namespace vantle::core
