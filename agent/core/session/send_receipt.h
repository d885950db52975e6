// send_receipt.h: send receipts, the durable answer to one transaction ID.
//
// A receipt "<sessions>/<id>.receipts/<sha256 hex of txnId>.json" holds {txnId, clientId,
// msgSeq} as one JSON object without a line feed. It is written once and never changed.
// Loading a session re-ensures the receipt of every queued turn with a transaction ID.
// Neither the receipts folder nor a receipt is ever reached through a symbolic link: a
// link in their place is an error, so nothing is read or written outside the folder.
// (The send path's reading and writing of receipts, with their short-term cache, belong
// to the pending-sends step and join this file there.)
// A session ID that is not a plain file name gets no receipt path, and every operation on
// it fails with "invalid session ID" without touching a file.
//
//   if (auto st = ensureSendReceiptIn(sessionsDir, id, txn, client, seq); !st) ...
//   auto known = readSendReceiptIn(sessionsDir, id, txn);   // nullopt: a new transaction
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/flush_group.h"

namespace vantle::core {

// SendReceipt: the receipt's content and the reply of every send with its transaction ID.
struct SendReceipt {
  std::string txnId;
  std::string clientId;
  int64_t msgSeq = 0;

  bool operator==(const SendReceipt&) const = default;
};

// encodeSendReceipt: the file's bytes: {"txnId","clientId","msgSeq"}, all always written,
// <, > and & escaped.
std::string encodeSendReceipt(const SendReceipt& r);

// sendReceiptPathIn: <sessionsDir>/<sessionId>.receipts/<64 hex digits>.json; "" when the
// session ID is not a plain file name.
std::string sendReceiptPathIn(std::string_view sessionsDir, std::string_view sessionId,
                              std::string_view txnId);

// checkSendReceiptIn: reads the receipt without writing anything: false when it is
// missing, true when it holds exactly these values, and "queued send receipt is
// inconsistent" when it holds anything else (or does not decode). Other read errors are
// returned.
Result<bool> checkSendReceiptIn(std::string_view sessionsDir, std::string_view sessionId,
                                const SendReceipt& want);

// readSendReceiptIn: the receipt of a transaction: nullopt for an empty transaction ID or
// a missing file; "invalid send receipt" when it does not decode, names another
// transaction or holds no positive msgSeq; other read errors as they are.
Result<std::optional<SendReceipt>> readSendReceiptIn(std::string_view sessionsDir,
                                                     std::string_view sessionId,
                                                     std::string_view txnId);

// ensureSendReceiptIn: makes sure the receipt exists with these values. A missing receipt
// is written (receipt folder 0700 inside the existing sessions folder, file 0600,
// atomically); an equal one is left untouched; a different one gives "queued send receipt
// is inconsistent". With `group` a missing receipt is staged there instead, put in place
// by the group's commit (a folder made here is then flushed with the sessions folder).
Status ensureSendReceiptIn(std::string_view sessionsDir, std::string_view sessionId,
                           std::string_view txnId, std::string_view clientId, int64_t msgSeq,
                           FlushGroup* group = nullptr);

}  // namespace vantle::core
