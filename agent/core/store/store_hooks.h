// store_hooks.h: the turn loop's and the session list's hooks into the message store and
// the session files, as start-up installs them.
//
//   TurnHooks hooks = storeTurnHooks(store, files, thinking);
//   TurnQueue turns({.manager = &manager, .hooks = hooks});
//   setSessionInfoSources({.agentId = id, .historyMark = historyMarkSource(store)});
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

// storeTurnHooks: clearInterrupted and writeInterrupted on `files`, invalidateHistory and
// refreshHistoryMark on `store`, appendThinking on `thinking` (the one the store reads);
// the other hooks stay empty. All three must outlive the hooks.
TurnHooks storeTurnHooks(MessageStore& store, const SessionFiles& files,
                         thinkingStore& thinking);

// historyMarkSource: SessionInfoSources::historyMark from the store's published shapes.
std::function<std::optional<HistoryMark>(const std::string&, bool, int64_t)> historyMarkSource(
    const MessageStore& store);

}  // namespace vantle::core
