#include "agent/core/session/send_receipt.h"

#include <boost/json/object.hpp>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

constexpr std::string_view kInconsistent = "queued send receipt is inconsistent";
constexpr std::string_view kInvalidSession = "invalid session ID";

bool decodesTo(std::string_view bytes, const sendReceipt& want) {
  auto v = jsonParse(bytes);
  if (!v || !v->is_object()) return false;
  const auto& o = v->as_object();
  const auto* txn = jsonField(o, "txnId");
  const auto* client = jsonField(o, "clientId");
  const auto* seq = jsonField(o, "msgSeq");
  if (!txn || !txn->is_string() || !client || !client->is_string() || !seq || !jsonNumber(*seq))
    return false;
  return txn->as_string() == want.txnId && client->as_string() == want.clientId &&
         toInt64(seq) == want.msgSeq;
}

}  // namespace

std::string encodeSendReceipt(const sendReceipt& r) {
  boost::json::object o;
  o.emplace("txnId", r.txnId);
  o.emplace("clientId", r.clientId);
  o.emplace("msgSeq", r.msgSeq);
  return jsonEncode(o);
}

std::string sendReceiptPathIn(std::string_view sessionsDir, std::string_view sessionId,
                              std::string_view txnId) {
  if (!isPlainFileName(sessionId)) return {};
  std::string folder = joinPath(sessionsDir, std::string(sessionId) + ".receipts");
  return joinPath(folder, sha256Hex(txnId) + ".json");
}

Result<bool> checkSendReceiptIn(std::string_view sessionsDir, std::string_view sessionId,
                                const sendReceipt& want) {
  std::string path = sendReceiptPathIn(sessionsDir, sessionId, want.txnId);
  if (path.empty()) return fail(std::string(kInvalidSession));
  auto bytes = readFile(path);
  if (!bytes) {
    if (bytes.error().is(kNotFound)) return false;
    return fail(bytes.error());
  }
  if (!decodesTo(*bytes, want)) return fail(std::string(kInconsistent));
  return true;
}

Result<std::optional<sendReceipt>> readSendReceiptIn(std::string_view sessionsDir,
                                                     std::string_view sessionId,
                                                     std::string_view txnId) {
  if (txnId.empty()) return std::nullopt;
  std::string path = sendReceiptPathIn(sessionsDir, sessionId, txnId);
  if (path.empty()) return fail(std::string(kInvalidSession));
  auto bytes = readFile(path);
  if (!bytes) {
    if (bytes.error().is(kNotFound)) return std::nullopt;
    return fail(bytes.error());
  }
  auto v = jsonParse(*bytes);
  if (!v) return fail(v.error());
  const auto* o = v->if_object();
  if (!o) return fail("invalid send receipt");
  sendReceipt r{jsonString(*o, "txnId"), jsonString(*o, "clientId"), toInt64(jsonField(*o, "msgSeq"))};
  if (r.txnId != txnId || r.msgSeq <= 0) return fail("invalid send receipt");
  return r;
}

Status ensureSendReceiptIn(std::string_view sessionsDir, std::string_view sessionId,
                           std::string_view txnId, std::string_view clientId, int64_t msgSeq) {
  sendReceipt want{std::string(txnId), std::string(clientId), msgSeq};
  auto present = checkSendReceiptIn(sessionsDir, sessionId, want);
  if (!present) return fail(present.error());
  if (*present) return {};
  std::string path = sendReceiptPathIn(sessionsDir, sessionId, txnId);
  if (auto st = mkdirAll(dirName(path), 0700); !st) return st;
  return writeAtomicFile(path, encodeSendReceipt(want), 0600);
}

}  // namespace vantle::core
