// codex_thread_history.cpp: a Codex session's history, read from its thread on the shared
// app server every time the message store asks for it.
#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "agent/codex/codex_backend.h"
#include "agent/codex/codex_history.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_attachments.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

constexpr int kItemPages = 200;
constexpr int kTurnPages = 50;
// Codex saves a turn's items a moment after it reports the turn's end; it tells nothing
// when it has, so the thread is asked again until it lists them.
constexpr std::chrono::milliseconds kShownItemsWait{3'000};
constexpr std::chrono::milliseconds kShownItemsPoll{50};

// pages: calls `method` page after page, handing each reply's "data" to `take`; stops at an
// empty page, an empty cursor or `maxPages`. The first failing page's error.
Status pages(CodexRPC& rpc, std::string_view method, json::object params, int maxPages,
             std::chrono::milliseconds timeout, const std::function<void(const json::array&)>& take) {
  for (int page = 0; page < maxPages; ++page) {
    auto reply = rpc.Call(method, params, timeout);
    if (!reply) return fail(reply.error());
    const json::object* o = reply->is_object() ? &reply->as_object() : nullptr;
    const json::array* data = o ? jsonArray(*o, "data") : nullptr;
    if (!data || data->empty()) return {};
    take(*data);
    std::string cursor = jsonString(*o, "nextCursor");
    if (cursor.empty()) return {};
    params["cursor"] = cursor;
  }
  return {};
}

}  // namespace

void CodexBackend::awaitShownItems(CodexRPC& rpc, const std::string& sessionId, const CodexTurn& turn) {
  std::string turnId;
  std::set<std::string> wanted;
  {
    std::lock_guard lock(mu_);
    turnId = turn.turnID;
    wanted.insert(turn.shownItems.begin(), turn.shownItems.end());
  }
  if (turnId.empty() || wanted.empty()) return;
  const auto until = std::chrono::steady_clock::now() + kShownItemsWait;
  for (;;) {
    std::set<std::string> listed;
    auto read = pages(rpc, "thread/items/list",
                      json::object{{"limit", 200}, {"threadId", turn.threadID}, {"turnId", turnId}}, kItemPages,
                      options_.timeouts.history, [&](const json::array& data) {
                        for (const CodexHistoryEntry& e : codexHistoryEntries(data)) listed.insert(e.item.id);
                      });
    if (!read) return;  // the history read will tell
    if (std::includes(listed.begin(), listed.end(), wanted.begin(), wanted.end())) return;
    if (std::chrono::steady_clock::now() >= until) {
      logf("[{}] codex: the thread does not list all of turn {} yet", sessionId, turnId);
      return;
    }
    std::this_thread::sleep_for(kShownItemsPoll);
  }
}

Result<std::vector<core::Message>> CodexBackend::Messages(core::Session& session) {
  std::string threadId;
  {
    std::lock_guard lock(session.mu);
    threadId = session.cliSessionId;
  }
  if (threadId.empty()) return std::vector<core::Message>{};
  auto c = client();
  if (!c) return fail(c.error());

  std::vector<CodexHistoryEntry> entries;
  auto items = pages(*c->rpc, "thread/items/list", json::object{{"limit", 200}, {"threadId", threadId}}, kItemPages,
                     options_.timeouts.history, [&](const json::array& data) {
                       auto page = codexHistoryEntries(data);
                       std::move(page.begin(), page.end(), std::back_inserter(entries));
                     });
  if (!items) return fail(items.error());

  std::map<std::string, CodexTurnTimes> times;
  auto turns = pages(*c->rpc, "thread/turns/list",
                     json::object{{"itemsView", "notLoaded"}, {"limit", 100}, {"threadId", threadId}}, kTurnPages,
                     options_.timeouts.turnTimes, [&](const json::array& data) { codexTurnTimesFrom(data, times); });
  if (!turns) logf("[codex] turn times unavailable: {}", turns.error().message());

  return withKeptReplies(session.id, codexEntriesToMessages(std::move(entries), times, core::uploadsDirOf(session)));
}

}  // namespace vantle::codex
