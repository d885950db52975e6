// thinking_store.h: thinking text streamed during turns, by session and message key (the
// ID under which a backend streams a message and which its history reader puts into
// that message's cliUuid). Memory only; entries live as long as the process.
//
//   thinking.appendDelta(sessionId, apiMessageId, delta);   // from a stream reader
//   std::string text = thinking.get(sessionId, apiMessageId);
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vantle::core {

class thinkingStore {
 public:
  // appendDelta: appends `delta` to the message's text; nothing for an empty key or delta.
  void appendDelta(std::string_view sessionId, std::string_view messageKey, std::string_view delta);
  // get: the accumulated text, "" when there is none.
  std::string get(std::string_view sessionId, std::string_view messageKey) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> texts_;
};

}  // namespace vantle::core
