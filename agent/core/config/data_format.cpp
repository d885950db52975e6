/*
 * Reads the version recorded in the data folder and decides by comparing it with the one this
 * build writes. A newer record is refused before anything is written, an equal one returns early,
 * and every other state falls through to one shared write.
 */
#include "agent/core/config/data_format.h"

#include <fmt/format.h>

#include <optional>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::core {
namespace {

// recordedVersion: the version the file holds, nullopt when it holds none.
std::optional<int64_t> recordedVersion(const std::string& bytes) {
  auto v = jsonParse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::value* version = v->as_object().if_contains("version");
  if (!version || !version->is_number()) return std::nullopt;
  return toInt64(version);
}

}  // namespace

Status checkDataFormat(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, kDataFormatFileName);
  if (pathExists(path)) {
    auto bytes = readFile(path);
    auto version = bytes ? recordedVersion(*bytes) : std::nullopt;
    // An unreadable file or one without a version leaves `version` empty, so it passes this test
    // and is replaced further down. With kDataFormatVersion 1, a recorded 2 stops here.
    if (version && *version > kDataFormatVersion) {
      return fail(fmt::format(
          "the data folder {} was written by a later release of vantle (data format {}, this "
          "release knows up to {}); going back a release is not supported: install the later "
          "release again",
          dataDir, *version, kDataFormatVersion));
    }
    // Returning before the write keeps the bytes of an up-to-date file as they are at each start.
    if (version && *version == kDataFormatVersion) return {};
    if (!version) logf("warning: {} holds no data format version; writing {}", path, kDataFormatVersion);
  }
  // A folder that cannot take the record still serves; the next start tries again.
  if (auto st = writeAtomicFile(path, fmt::format(R"({{"version":{}}})", kDataFormatVersion), 0600); !st) {
    logf("warning: could not record the data format: {}", st.error().message());
  }
  return {};
}

}  // namespace vantle::core
