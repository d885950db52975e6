/*
 * Reads a transcript file from start to end, either into a history or in search of one image. Both
 * paths open the file through openTranscript and loop through scanLines, which hands over padded
 * lines; the history feeds them to a TranscriptParser, while the image search decodes each line
 * itself. The descriptor is closed by FileHandle on return, errors included.
 */
#include "agent/claude/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "agent/claude/transcript_records.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/line_reader.h"

namespace vantle::claude {

namespace od = simdjson::ondemand;
using sv = std::string_view;

// Lines go from the line reader to addLine without a copy, so the reader's padding must cover what
// the parser asks for.
static_assert(kLinePadding >= kTranscriptPadding);

std::string blobIdOf(std::string_view base64) { return sha256Hex(base64); }

namespace {

// FileHandle: an open file, closed on every way out.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Status openTranscript(const std::string& path, FileHandle& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return {};
}

// scanLines: the line loop over an open file; see forEachTranscriptLine.
Status scanLines(int fd, const std::function<void(std::string_view, size_t)>& fn) {
  return readLines(fd, {.maxLineBytes = kMaxTranscriptLine}, [&](std::string_view line, size_t capacity) {
    fn(line, capacity);
    // True keeps the reader going; `fn` has no way to end the loop early.
    return true;
  });
}

// matchBlob: the decoded bytes of an image block whose blob ID is `blobId`.
std::optional<CLIBlob> matchBlob(sv blobId, const CliBlock& b) {
  if (b.type != "image" || !b.source || b.source->type != "base64" || b.source->data.empty()) {
    return std::nullopt;
  }
  // The hash is taken over the base64 text as it stands, so decoding is left until the ID has
  // matched.
  if (blobIdOf(b.source->data) != blobId) return std::nullopt;
  auto bytes = base64Decode(b.source->data);
  // Text that does not decode counts as no match, and the search goes on.
  if (!bytes) return std::nullopt;
  return CLIBlob{std::string(b.source->mediaType), std::move(*bytes)};
}

}  // namespace

Status forEachTranscriptLine(const std::string& path,
                             const std::function<void(std::string_view, size_t)>& fn) {
  FileHandle file;
  if (auto st = openTranscript(path, file); !st) return st;
  return scanLines(file.fd, fn);
}

Result<TranscriptHistory> ParseCLISessionFull(const std::string& path) {
  FileHandle file;
  if (auto st = openTranscript(path, file); !st) return fail(st.error());
  TranscriptParser parser;
  auto st = scanLines(file.fd, [&](std::string_view line, size_t capacity) {
    parser.addLine(line, capacity);
  });
  // Only read errors get the "scan" prefix; an open error has been returned unchanged above.
  if (!st) return fail(st.error().wrap("scan " + path));
  return parser.finish();
}

Result<CLIBlob> ExtractCLIBlob(const std::string& path, std::string_view blobId) {
  od::parser parser;
  std::optional<CLIBlob> found;
  auto st = forEachTranscriptLine(path, [&](std::string_view line, size_t capacity) {
    // The loop cannot be stopped, so lines after a hit are still read but no longer decoded.
    if (found) return;
    CliEntry e;
    if (!readEntry(parser, line, capacity, e, /*sidechains=*/true)) return;
    const std::vector<CliBlock>* blocks = nullptr;
    if ((e.type == "user" || e.type == "assistant") && e.hasMessage) {
      blocks = &e.message.content.blocks;
    } else if (e.type == "attachment" && e.attachment && e.attachment->type == "queued_command") {
      blocks = &e.attachment->prompt.blocks;
    }
    if (!blocks) return;
    for (const CliBlock& b : *blocks) {
      if ((found = matchBlob(blobId, b))) return;
      if (b.type != "tool_result") continue;
      // Images inside a tool result are tried right after the block itself, which keeps the first
      // match in file order.
      for (const CliBlock& inner : b.contentBlocks) {
        if ((found = matchBlob(blobId, inner))) return;
      }
    }
  });
  // A read error wins even when the image was found before it.
  if (!st) return fail(st.error());
  if (found) return std::move(*found);
  return CLIBlob{};
}

}  // namespace vantle::claude
