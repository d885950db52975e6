// pending_file.h: the lines of "<id>.pending.jsonl", the accepted sends that the backend's
// history does not show yet, and the matcher that settles them against that history.
//
// Each line is one PendingEntry as a JSON object (<, > and & escaped). A crash during an
// append can leave a torn last line without its line feed; the reader skips such a line
// (and says so) instead of failing, while an undecodable line anywhere else is an error.
//
//   auto read = parsePendingFile(bytes);
//   if (read.err) ...                        // "invalid pending record: ..."
//   auto [merged, remaining] = pendingFallback(history, read.entries);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/core/store/history.h"
#include "agent/platform/error.h"

namespace vantle::core {

// PendingEntry: one accepted send. Keys in field order; msgSeq, txnId, clientId and
// images left out when empty.
struct PendingEntry {
  int64_t msgSeq = 0;
  std::string txnId{};
  std::string clientId{};
  std::string text{};
  boost::json::array images{};  // the send's images as given; {"path": ...} names an upload
  int64_t ts = 0;               // acceptance time, Unix milliseconds
  // error: why the send never reached its CLI; only the records of failed sends have one.
  std::string error{};

  bool operator==(const PendingEntry&) const = default;
};

// encodePendingEntry: the entry as one line, without the line feed.
std::string encodePendingEntry(const PendingEntry& e);

// PendingRead: the entries of a pending file. err: the first line in the middle that does
// not decode ("invalid pending record: <cause>"); the entries before it are kept.
// tornTail: an unterminated last line that did not decode was skipped.
struct PendingRead {
  std::vector<PendingEntry> entries{};
  std::optional<Error> err{};
  bool tornTail = false;
};

// parsePendingFile: the file's bytes line by line; blank lines are skipped.
PendingRead parsePendingFile(std::string_view bytes);

// ImageBlockOf: the image block of an uploaded file's path, if it is one.
using ImageBlockOf = std::function<std::optional<ContentBlock>(const std::string&)>;

// PendingMerge: the history with a fallback message appended for every entry it does not
// show, and those entries; `settled`: the entries (of those not settled before) that it
// shows; `moved`: a message was split or stands elsewhere than the backend put it;
// `unshown`: how many entries settled before it does not show (now).
struct PendingMerge {
  std::vector<Message> merged{};
  std::vector<PendingEntry> remaining{};
  std::vector<PendingEntry> settled{};
  bool moved = false;
  size_t unshown = 0;
};

// pendingFallback: settles each entry, in file order, against the first user message (not
// a compaction summary or task notification) that matches it by client ID, transaction ID
// or the "vantle-<msgSeq>" client ID, or, when the message is not older than the send, by
// text: the sent text stands in one of the message's text blocks between line feeds (the
// CLI joins the sends of one running turn into one message that way, so one message may
// settle several entries, each on its own piece); a command message also offers
// "<command> <args>". An entry without text settles on the first later message than the
// previous settled entry's that no entry took any of and that shows each of its images:
// as an image block under one of `imageBlobIds` (path) or the fallback block's ID, or
// the path as a line of text. An unmatched entry becomes a "complete" user message at the
// next position, its images as upload blocks (`imageBlock`) or "[attachment] <path>" texts.
// The first `settledBefore` entries settled at an earlier read: one the history no longer
// shows gets no fallback. A message that settled several entries is split into one user
// message per entry (the pieces no entry took stay as messages of their own), and every
// message of an entry stands at its msgSeq (placeByReceipts), so that a receipt names the
// place of its message for good.
PendingMerge pendingFallback(
    std::vector<Message> messages, const std::vector<PendingEntry>& entries,
    const ImageBlockOf& imageBlock,
    const std::function<std::vector<std::string>(const std::string&)>& imageBlobIds = {},
    size_t settledBefore = 0);

// placeByReceipts: the order (indices into `pins`) that puts each message with a receipt
// (pins[i] > 0, its msgSeq) at that place, counted from 1: a message without one keeps
// its order among the others but waits behind the places receipts hold ahead of it; a
// receipt whose place is already past (or taken) stands at the next free one.
std::vector<size_t> placeByReceipts(const std::vector<int64_t>& pins);

// placeByTheirReceipts: `messages` reordered by placeByReceipts over their `receipt`s.
std::vector<Message> placeByTheirReceipts(std::vector<Message> messages);

// pendingMessage: the "complete" user message that shows a send the history does not: its
// text, then its images as upload blocks (`imageBlock`) or "[attachment] <path>" texts.
Message pendingMessage(const PendingEntry& e, int64_t msgSeq, const ImageBlockOf& imageBlock);

// kStoppedUnreadText: the error kept with a message that a stop kept from the CLI (it
// waited in the queue, or was written into the CLI, which dropped it unread).
inline constexpr std::string_view kStoppedUnreadText =
    "Stopped before the agent read it; send it again to continue.";

// runReason: the text under the last of `count` sends numbered one after another that all
// failed for `reason`. Their receipts leave no place between them, so a stop's reason says
// how many messages above it covers: a message the agent did read may stand just before
// them. Other reasons read as they are.
std::string runReason(std::string_view reason, size_t count);

// weaveFailedSends: the history with each failed send (an entry with an error) where it was
// accepted: before the first message stamped later, else at the end, as its user message
// followed by an "error" assistant message that gives the reason; renumbered from 1. Sends
// whose msgSeqs follow one another with no message between them are a run, followed by
// each of their reasons once (runReason when they share one): the later ones were numbered
// before the first one's reason was there, so each keeps its receipt's place.
std::vector<Message> weaveFailedSends(std::vector<Message> messages,
                                      const std::vector<PendingEntry>& failed,
                                      const ImageBlockOf& imageBlock);
// insertFailedSends: weaveFailedSends without the renumbering: the messages put in carry
// msgSeq 0 and their receipts, the others keep theirs, and every message that holds a
// receipt stands at it (placeByTheirReceipts). A failed send already in `messages` (with
// its receipt) is not put in again.
std::vector<Message> insertFailedSends(std::vector<Message> messages,
                                       const std::vector<PendingEntry>& failed,
                                       const ImageBlockOf& imageBlock);

}  // namespace vantle::core
