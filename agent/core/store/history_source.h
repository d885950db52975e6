// history_source.h: where the message store reads a session's history, as its backend
// tells (Backend::ReadHistory).
//
// A CLI that writes the conversation to a file names the file (TranscriptFile): the store
// follows it and reads it again only when its size or modification time moved. A backend
// that holds the conversation itself gives the history (BackendHistory), which the store
// asks for anew while a turn runs, having no file stamp to tell a change by.
//
//   core::HistorySource source = backend->ReadHistory(id, session.get());
//   if (auto* file = std::get_if<core::TranscriptFile>(&source)) follow(file->path);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/core/store/history.h"
#include "agent/platform/error.h"

namespace vantle::core {

// MessageBodies: the messages [start, end) of a list given in outline (each message's
// number, role, IDs, times, usage and the types of its blocks, without their texts), read
// whole. An error when what the outline was made of is gone.
using MessageBodies = std::function<Result<std::vector<Message>>(size_t start, size_t end)>;

// BackendHistory: what a history source gives: the list, markers, or an error (with
// whatever list came with it). The list may be shared with its source (a transcript's
// follower) and is never changed once given; null: no messages. With `bodies` the list is
// an outline, whose messages are read whole through it.
struct BackendHistory {
  std::shared_ptr<const std::vector<Message>> messages{};
  std::vector<CompactionMarker> markers{};
  std::optional<Error> err{};
  MessageBodies bodies{};
  // coldRead: set when reading needs a process that does not run now (it would start it
  // and have it load the conversation): the store shows the copy it kept instead and
  // calls this only when it has none.
  std::function<BackendHistory()> coldRead{};
};

// ownHistory: a backend's own list of the conversation, a failed read the history's error.
inline BackendHistory ownHistory(Result<std::vector<Message>> messages) {
  if (!messages) return {.err = messages.error()};
  return {.messages = std::make_shared<const std::vector<Message>>(std::move(*messages))};
}

// TranscriptReader: reads one session's transcript file; it may keep what it read between
// calls (and so parse only what the CLI appended since), as long as it gives the history
// of the whole file.
using TranscriptReader = std::function<BackendHistory(const std::string& path)>;

// TranscriptFile: the session's conversation is a file the message store follows.
struct TranscriptFile {
  std::string path{};  // "" when the CLI holds none (yet)
  // newReader: makes the reader of one session, once per session entry of the store.
  std::function<TranscriptReader()> newReader{};
};

// HistorySource: the transcript file to follow, or the history itself.
using HistorySource = std::variant<TranscriptFile, BackendHistory>;

}  // namespace vantle::core
