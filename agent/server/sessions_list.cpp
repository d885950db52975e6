/*
 * Joins two sources of sessions by conversation id and answers GET with the result as JSON.
 * Sessions held by the manager go into a map first, then conversation files offered by the
 * backends are folded over them, so a row may stem from either source or from both. Rows are
 * sorted newest first and turned into JSON last. POST goes to handleSessionCreate, and other
 * methods get a 405.
 */
#include <algorithm>
#include <optional>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "agent/core/services.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/backend.h"
#include "agent/core/store/message_store.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"
#include "agent/server/http_helpers.h"
#include "agent/server/sessions_api.h"

namespace vantle::server {

namespace {

// ListRow: one V2SessionInfo row.
struct ListRow {
  std::string id, source, title, project, backend, model;
  int64_t lastActiveAt = 0;
  // Stays unset unless the row is active, has a stored conversation and its history loads; json()
  // then leaves the key out, so "not counted" differs from 0.
  std::optional<int64_t> msgCount{};
  std::string state = "discovered";

  boost::json::object json() const {
    boost::json::object o{{"id", id}, {"source", source}};
    putIfSet(o, "title", title);
    putIfSet(o, "project", project);
    putIfSet(o, "backend", backend);
    putIfSet(o, "model", model);
    o["lastActiveAt"] = lastActiveAt;
    if (msgCount) o["msgCount"] = *msgCount;
    o["state"] = state;
    return o;
  }
};

}  // namespace

boost::json::array sessionListRows(const SessionsApi& api) {
  std::unordered_map<std::string, ListRow> rows;
  // A null store makes every id inactive. The api.store->get call further down relies on this, as
  // it is reached only after isActive returned true.
  auto isActive = [&](const std::string& id) { return api.store && api.store->IsActive(id); };

  if (api.manager) {
    for (const core::SessionInfo& info : api.manager->List()) {
      ListRow row{.id = info.id,
                  .source = "vantle",
                  .title = info.name,
                  .project = info.project,
                  .backend = info.backend,
                  .model = info.model};
      // A time that does not parse leaves 0, which sorts the row last unless a conversation file
      // brings a later time.
      if (auto t = parseRFC3339(info.updatedAt)) row.lastActiveAt = unixMillis(*t);
      if (isActive(info.id)) row.state = "active";
      rows.emplace(info.id, std::move(row));
    }
  }

  std::vector<core::StoredConversation> stored;
  if (api.manager) {
    for (const auto& backend : api.manager->services().backends->all()) {
      auto* files = core::offered<core::ConversationFiles>(backend.get());
      if (!files) continue;  // its conversations are listed per project, through its CLI
      std::vector<core::StoredConversation> found = files->StoredConversations(kListScanLimit);
      stored.insert(stored.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  for (const core::StoredConversation& conv : stored) {
    const int64_t modified = unixMillis(conv.modTime);
    // try_emplace leaves an existing row untouched and reports it through `added`. A manager row
    // at 1000 whose file was modified at 5000 becomes "merged" with 5000; an id found only in a
    // file becomes "cli".
    auto [it, added] = rows.try_emplace(conv.id);
    ListRow& row = it->second;
    if (added) {
      row.id = conv.id;
      row.source = "cli";
      row.project = conv.project;
      row.lastActiveAt = modified;
    } else {
      row.source = "merged";
      if (row.project.empty()) row.project = conv.project;
      row.lastActiveAt = std::max(row.lastActiveAt, modified);
    }
    if (row.title.empty()) row.title = conv.title;
    if (isActive(row.id)) {
      row.state = "active";
      core::HistoryView history = api.store->get(row.id);
      if (!history.err && history.messages) {
        row.msgCount = static_cast<int64_t>(history.messages->size());
      }
    }
  }

  std::vector<const ListRow*> order;
  order.reserve(rows.size());
  // The pointers stay valid because nothing is inserted into the map after this point.
  for (const auto& [id, row] : rows) order.push_back(&row);
  std::sort(order.begin(), order.end(), [](const ListRow* a, const ListRow* b) {
    // Rows with equal times come out in no fixed order.
    return a->lastActiveAt > b->lastActiveAt;
  });
  boost::json::array out;
  out.reserve(order.size());
  for (const ListRow* row : order) out.push_back(row->json());
  return out;
}

void handleSessions(const SessionsApi& api, Request& r, ResponseWriter& w) {
  if (r.method() == "GET") {
    return writeJSON(w, boost::json::object{{"sessions", sessionListRows(api)}});
  }
  if (r.method() == "POST") return handleSessionCreate(api, r, w);
  writePlainError(w, 405, "Method not allowed");
}

}  // namespace vantle::server
