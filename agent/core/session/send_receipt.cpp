/*
 * Keeps one small JSON file per transaction, and answers whether it is there, what it holds, or
 * makes it. The three operations share one path: build the name, check the receipts folder with
 * lstat, then open the file without following a link. The folder check has to come before the
 * open, since O_NOFOLLOW guards only the last element of a path. ensureSendReceiptIn starts with
 * checkSendReceiptIn and writes only when that reports a missing receipt, so an existing one is
 * never replaced by it.
 */
#include "agent/core/session/send_receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>

#include "agent/core/session/session_file_names.h"
#include "agent/platform/crypto.h"
#include "agent/platform/flush_group.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

constexpr std::string_view kInconsistent = "queued send receipt is inconsistent";
constexpr std::string_view kInvalidSession = "invalid session ID";

// Text that does not parse, is no object or lacks a readable field counts as a mismatch, not as an
// error of its own. Further fields in the object are not looked at.
bool decodesTo(std::string_view bytes, const SendReceipt& want) {
  auto v = jsonParse(bytes);
  if (!v || !v->is_object()) return false;
  JsonFieldReader r(v->as_object());
  SendReceipt got;
  bool complete = r.str("txnId", got.txnId) && r.str("clientId", got.clientId) &&
                  r.integer("msgSeq", got.msgSeq);
  return complete && got == want;
}

// checkReceiptsFolder: whether the receipts folder exists as a real folder (false when
// missing). A symbolic link or any other kind of file there is refused, so receipts are
// never read or written outside the sessions folder.
Result<bool> checkReceiptsFolder(const std::string& folder) {
  struct stat st {};
  // lstat reports on a link itself, so a link to a folder fails the S_ISDIR test below; stat would
  // let it through.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::fromErrno("stat " + folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(folder + " is not a folder (a link is not followed)");
  return true;
}

// readReceipt: the receipt's bytes, never through a symbolic link; nullopt when missing.
Result<std::optional<std::string>> readReceipt(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps it from waiting for a writer if a
  // FIFO has this name; the file type is tested right after.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::fromErrno("open " + path, errno));
  }
  std::string out;
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file tested is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a regular file");
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::string encodeSendReceipt(const SendReceipt& r) {
  boost::json::object o;
  o.emplace("txnId", r.txnId);
  o.emplace("clientId", r.clientId);
  o.emplace("msgSeq", r.msgSeq);
  return jsonEncode(o);
}

std::string sendReceiptPathIn(std::string_view sessionsDir, std::string_view sessionId,
                              std::string_view txnId) {
  if (!isPlainFileName(sessionId)) return {};
  std::string folder = sessionFilePath(sessionsDir, sessionId, kReceiptsSuffix);
  // Hashing gives a name of fixed length and plain characters, whatever the transaction ID holds,
  // slashes included.
  return joinPath(folder, sha256Hex(txnId) + ".json");
}

Result<bool> checkSendReceiptIn(std::string_view sessionsDir, std::string_view sessionId,
                                const SendReceipt& want) {
  std::string path = sendReceiptPathIn(sessionsDir, sessionId, want.txnId);
  if (path.empty()) return fail(std::string(kInvalidSession));
  // A missing folder means a missing receipt, so it gives false, not an error.
  auto folder = checkReceiptsFolder(dirName(path));
  if (!folder) return fail(folder.error());
  if (!*folder) return false;
  auto bytes = readReceipt(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return false;
  if (!decodesTo(**bytes, want)) return fail(std::string(kInconsistent));
  return true;
}

Result<std::optional<SendReceipt>> readSendReceiptIn(std::string_view sessionsDir,
                                                     std::string_view sessionId,
                                                     std::string_view txnId) {
  // Returns before the session ID is checked, so an empty transaction ID gives nullopt with any
  // session ID.
  if (txnId.empty()) return std::nullopt;
  std::string path = sendReceiptPathIn(sessionsDir, sessionId, txnId);
  if (path.empty()) return fail(std::string(kInvalidSession));
  auto folder = checkReceiptsFolder(dirName(path));
  if (!folder) return fail(folder.error());
  if (!*folder) return std::nullopt;
  auto bytes = readReceipt(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::nullopt;
  auto v = jsonParse(**bytes);
  // Unlike checkSendReceiptIn, this passes the parser's own error on.
  if (!v) return fail(v.error());
  const auto* o = v->if_object();
  if (!o) return fail("invalid send receipt");
  SendReceipt r{jsonString(*o, "txnId"), jsonString(*o, "clientId"), toInt64(jsonField(*o, "msgSeq"))};
  // The stored ID is compared because the file name shows only its hash. The clientId is returned
  // as read, even if empty.
  if (r.txnId != txnId || r.msgSeq <= 0) return fail("invalid send receipt");
  return r;
}

Status ensureSendReceiptIn(std::string_view sessionsDir, std::string_view sessionId,
                           std::string_view txnId, std::string_view clientId, int64_t msgSeq,
                           FlushGroup* group) {
  SendReceipt want{std::string(txnId), std::string(clientId), msgSeq};
  // An equal receipt ends the call here, with nothing staged in the group; a differing one ends it
  // with an error.
  auto present = checkSendReceiptIn(sessionsDir, sessionId, want);
  if (!present) return fail(present.error());
  if (*present) return {};
  // checkSendReceiptIn refused a link in place of the folder; a missing one is made here
  // without following anything (mkdir does not follow a link at its last element).
  std::string path = sendReceiptPathIn(sessionsDir, sessionId, txnId);
  std::string folder = dirName(path);
  bool made = ::mkdir(folder.c_str(), 0700) == 0;
  // EEXIST is accepted because the folder usually remains from an earlier receipt, or another
  // caller may have just made it.
  if (!made && errno != EEXIST) return fail(Error::fromErrno("mkdir " + folder, errno));
  // EEXIST is also what mkdir gives for a link or a plain file of this name, so the kind is
  // checked again before anything is written.
  if (auto real = checkReceiptsFolder(folder); !real || !*real) {
    return fail(real ? Error(folder + " is not a folder") : real.error());
  }
  if (!group) return writeAtomicFile(path, encodeSendReceipt(want), 0600);
  // A new folder is an entry in the sessions folder, so that folder needs flushing too; for an
  // existing one this is skipped.
  if (made) group->flushFolder(std::string(sessionsDir));
  return group->stageFile(path, encodeSendReceipt(want), 0600);
}

}  // namespace vantle::core
