/*
 * Splits a turn's attachments into images to send, entries for the prompt's note, and reasons for
 * refusal. Each entry with an image extension is checked by path, then opened, and the remaining
 * checks and the read use that one descriptor. A refusal is not an error for the turn: the entry
 * moves to the note and its reason is logged and shown later by a separate call.
 */
#include "agent/core/turn/turn_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstring>

#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/image_prompt.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::core {

namespace json = boost::json;

namespace {

// Fd: closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whole mebibytes are shortened, so 20971520 gives "20 MiB", while 1572864 stays "1572864 bytes".
std::string sizeText(int64_t bytes) {
  if (bytes > 0 && bytes % (int64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<InlineImage> inlineUpload(std::string_view path, std::string_view uploadsDir, ImageBytes bytes,
                                 int64_t maxBytes) {
  InlineImage image{.path = std::string(path), .mimeType = inlineImageType(path), .bytes = {}};
  if (image.mimeType.empty()) return fail("it is not an image type sent inline");
  // The parent must equal the cleaned uploads folder exactly, so a file in a subfolder is refused
  // too. This is decided from the text of the path, before anything is opened.
  if (uploadsDir.empty() || dirName(path) != cleanPath(uploadsDir) || !isPlainFileName(baseName(path))) {
    return fail("it is not a file uploaded to the agent");
  }
  // No link is followed, and a FIFO or device opens without waiting for a peer.
  Fd f{::open(image.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    // With O_NOFOLLOW, open reports a link as the last path component with ELOOP.
    if (errno == ELOOP) return fail("it is a link");
    return fail(std::string("it cannot be opened: ") + std::strerror(errno));
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so replacing the file under that name cannot
  // separate what was checked from what is read.
  if (::fstat(f.fd, &st) != 0) return fail(std::string("it cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  const std::string tooLarge = "it is larger than " + sizeText(maxBytes);
  if (st.st_size > maxBytes) return fail(tooLarge);
  // Check-only mode leaves after the same open, type and size checks, so both modes refuse for the
  // same reasons up to here; only a failing or growing read can differ.
  if (bytes == ImageBytes::kCheckOnly) return image;
  // Read to the cap and one byte past it: a file that grew since fstat is still bounded.
  image.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("it cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    image.bytes.append(buf, static_cast<size_t>(n));
    // The test follows the append, so the buffer passes the cap by at most one 65536-byte chunk
    // before the image is refused.
    if (static_cast<int64_t>(image.bytes.size()) > maxBytes) return fail(tooLarge);
  }
  return image;
}

TurnAttachments sortAttachments(const json::array& attachments, std::string_view uploadsDir,
                                ImageBytes bytes, bool acceptsImages) {
  TurnAttachments out;
  for (const json::value& entry : attachments) {
    if (!entry.is_object()) continue;
    const json::value* p = entry.as_object().if_contains("path");
    if (!p || !p->is_string() || p->as_string().empty()) continue;
    std::string_view path = p->as_string();
    // These entries go to the note with no check of folder, type or size, as nothing here opens
    // them.
    if (!acceptsImages || inlineImageType(path).empty()) {
      out.kept.push_back(entry);
      continue;
    }
    auto image = inlineUpload(path, uploadsDir, bytes);
    if (image) {
      out.images.push_back(std::move(*image));
      continue;
    }
    // A refused image lands in two lists: its reason for the user, and the unchanged entry for the
    // note.
    out.refused.push_back("Image " + std::string(path) + " was not sent: " + image.error().message());
    out.kept.push_back(entry);
  }
  return out;
}

std::string uploadsDirOf(const Session& session) {
  return session.manager ? joinPath(session.manager->DataDir(), ".uploads") : std::string();
}

void reportRefusedImages(Session& session, const TurnAttachments& attachments) {
  for (const std::string& why : attachments.refused) {
    logf("[{}] {}", session.id, why);
    emitBackendWire(session, errorResultPayload(why));
  }
}

}  // namespace vantle::core
