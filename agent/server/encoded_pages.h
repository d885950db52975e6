// encoded_pages.h: the messages of the last pages the messages endpoint wrote, as written,
// kept until their history's next reload: a phone that asks again for a page of an
// unchanged history is not made to wait for a megabyte or more of JSON to be encoded
// again. The few last pages only, so the memory stays bounded however many sessions are
// read. The server keeps one for its routes.
//
//   auto json = pages.get(id, history.version, start, end, [&]() -> Result<std::string> { ... });
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent/platform/error.h"

namespace vantle::server {

class EncodedPages {
 public:
  // get: the messages [start, end) of the history `version` of `sessionId`, comma-separated
  // JSON, encoded by `encode` (a Result) unless kept; encode's error as it is. Nothing of
  // version 0 is kept.
  template <class Encode>
  Result<std::shared_ptr<const std::string>> get(const std::string& sessionId, uint64_t version,
                                                 size_t start, size_t end, Encode encode) {
    if (version != 0) {
      std::lock_guard lock(mu_);
      for (const Page& p : pages_) {
        if (p.version == version && p.start == start && p.end == end && p.sessionId == sessionId) {
          return p.json;
        }
      }
    }
    auto encoded = encode();
    if (!encoded) return fail(encoded.error());
    auto json = std::make_shared<const std::string>(std::move(*encoded));
    if (version == 0) return json;
    std::lock_guard lock(mu_);
    // A session's pages of an older history are of no more use.
    std::erase_if(pages_, [&](const Page& p) { return p.sessionId == sessionId && p.version < version; });
    if (pages_.size() >= kPages) pages_.pop_front();
    pages_.push_back({sessionId, version, start, end, json});
    return json;
  }

 private:
  static constexpr size_t kPages = 4;
  struct Page {
    std::string sessionId;
    uint64_t version;
    size_t start, end;
    std::shared_ptr<const std::string> json;
  };
  std::mutex mu_;
  std::deque<Page> pages_;
};

}  // namespace vantle::server
