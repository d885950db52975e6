// messages.h: the messages endpoint, one page of a session's merged history.
//
// GET <session>/messages?from=&before=&limit=&rev= answers a page of the message store's
// history with the session's history mark. Without `before`, a phone that holds the
// history up to the last reply's `stable` asks with from = that stable and the rev it
// holds: while the rev still holds and at most 500 messages are newer it gets all of them
// and the markers from there on; otherwise `reset` is true and it gets the latest page.
// With `before` it pages backwards, without rev rules. The session need not be in the
// session manager: a Claude conversation found on disk is read the same way.
//
//   routes.messages = [&store, &pages](std::string_view id, Request& r, ResponseWriter& w) {
//     handleV2Messages(store, pages, r, w, id);
//   };
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent/core/store/history.h"
#include "agent/core/store/message_store.h"
#include "agent/platform/net/http_types.h"
#include "agent/server/encoded_pages.h"

namespace vantle::server {

// kMaxPageSize, kDefaultPageSize: the largest page, and the page of a limit below 1.
inline constexpr int64_t kMaxPageSize = 500;
inline constexpr int64_t kDefaultPageSize = 50;

// MessagePage: a slice of the history and whether more lies beyond it in the direction of
// paging.
struct MessagePage {
  std::span<const core::Message> messages;
  bool hasMore = false;
};

// pageMessages: the page of `messages` (in msgSeq order) for the query. limit < 1 means
// 50, more than 500 means 500. before > 0: the `limit` messages before the first one whose
// msgSeq >= before; else from > 0: the `limit` messages after the last one whose msgSeq
// <= from; else the latest `limit`.
MessagePage pageMessages(std::span<const core::Message> messages, int64_t from, int64_t before,
                         int64_t limit);

// MessagesQuery: the query as the endpoint reads it: each parameter's first value, from,
// before and limit as signed decimal integers (absent or unparsable: 0), rev as text.
struct MessagesQuery {
  int64_t from = 0;
  int64_t before = 0;
  int64_t limit = 0;
  std::string rev{};
};
MessagesQuery readMessagesQuery(const Request& r);

// handleV2Messages: the endpoint. 200 with {messages, from, to, msgSeq, complete,
// processing, building, hasMore, markers (left out when empty), stable, rev (left out when
// empty), reset (left out when false)} and "Cache-Control: no-store"; 500 "parse error: "
// and the cause when the history cannot be loaded. The page's messages are kept in `pages`.
void handleV2Messages(core::MessageStore& store, EncodedPages& pages, Request& r, ResponseWriter& w,
                      std::string_view sessionId);

}  // namespace vantle::server
