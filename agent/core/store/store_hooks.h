// store_hooks.h: the turn loop's and the session list's hooks into the history caches, the
// session files and the thinking store, as start-up installs them. None of the three
// reads the session manager, so they are made before it and handed to it in its Services.
//
//   TurnHooks hooks = storeTurnHooks(files, caches, thinking);
//   SessionInfoSources sources{.agentId = id, .historyMark = historyMarkSource(caches)};
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/core/session/session_info.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/turn/turn_hooks.h"

namespace vantle::core {

// storeTurnHooks: clearInterrupted and writeInterrupted on `files`, invalidateHistory on
// `caches` (the ones the message store fills), appendThinking on `thinking` (the one the
// store reads); the other hooks stay empty. All three must outlive the hooks.
TurnHooks storeTurnHooks(const SessionFiles& files, HistoryCaches& caches, ThinkingStore& thinking);

// historyMarkSource: SessionInfoSources::historyMark from the caches' published shapes.
std::function<std::optional<HistoryMark>(const std::string&, bool, int64_t)> historyMarkSource(
    const HistoryCaches& caches);

}  // namespace vantle::core
