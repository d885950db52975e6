// kept_history.h: the last history a backend that holds the conversation itself gave
// (a CLI's server), kept in a file beside the session's, so the conversation stays
// readable while that CLI is missing, failing or slow. One message a line, as the
// message API writes it.
//
//   (void)writeKeptHistory(files.keptHistoryPath(id), messages);
//   auto kept = readKeptHistory(files.keptHistoryPath(id));  // null: none kept
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/core/store/history.h"
#include "agent/platform/error.h"

namespace vantle::core {

// writeKeptHistory: replaces the file with `messages` at once (a crash leaves the old or
// the new copy); a tool's input is kept as the text it was.
Status writeKeptHistory(const std::string& path, const std::vector<Message>& messages);

// readKeptHistory: the messages of the file; null when there is none or it does not read
// (a line that does not decode makes the whole copy unusable: a partial history would
// renumber what follows).
std::shared_ptr<const std::vector<Message>> readKeptHistory(const std::string& path);

// decodeMessage: a message from the JSON that encodeMessage writes.
Result<Message> decodeMessage(std::string_view json);

}  // namespace vantle::core
