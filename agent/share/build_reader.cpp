/*
 * Decides whether a path names a build that can be shared, and gathers its record. inspectBuild
 * checks the file type first, then lets the extension choose inspectIPA, which may refuse, or
 * inspectAPK, which only warns. The digest comes last, so a refused file costs no full read.
 */
#include "agent/share/build_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/time_util.h"

namespace vantle::share {

namespace {

// extensionOf: from the last "." after the last "/" or "\" to the end; "" when none.
std::string extensionOf(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  // "dist.v2/README" gives "": the folder's dot was cut off with the path.
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> fileSHA256(const std::string& path, const HashProgress& hashed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  Sha256Stream digest;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has taken nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (hashed) hashed(static_cast<uint64_t>(n));
  }
  ::close(fd);
  return digest.hexDigest();
}

Result<Inspection> inspectBuild(const std::string& path, const AaptLimits& aapt, const HashProgress& hashed) {
  struct stat st {};
  // stat follows links, so the type checks below judge the target, not the link.
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) {
    return fail("that is a directory — share the .ipa or .apk file (an .app bundle must be exported to an .ipa first)");
  }
  // A pipe or a device (also behind a link) would hang the share or never end.
  if (!S_ISREG(st.st_mode)) return fail("that is not a regular file — share the .ipa or .apk file itself");
  Inspection out;
  out.meta.filename = baseName(path);
  out.meta.size = static_cast<int64_t>(st.st_size);
  out.meta.createdAt = nowRFC3339();
  // `ext` keeps the user's spelling for the refusal message; only `kind` is compared.
  const std::string ext = extensionOf(path);
  const std::string kind = lower(ext);
  if (kind == ".ipa") {
    out.meta.platform = "ios";
    auto warnings = inspectIPA(path, out.meta);
    if (!warnings) return std::unexpected(warnings.error());
    out.warnings = std::move(*warnings);
  } else if (kind == ".apk") {
    out.meta.platform = "android";
    out.warnings = inspectAPK(path, out.meta, aapt);
  } else if (kind == ".app") {
    return fail("an .app bundle cannot be installed over the air — export it to an .ipa (xcodebuild -exportArchive)");
  } else if (kind == ".aab") {
    return fail("an .aab (app bundle) cannot be installed on a phone — build an APK instead (./gradlew assembleDebug)");
  } else {
    return fail("only .ipa and .apk files can be shared, not " + (ext.empty() ? "a file without an extension" : ext));
  }
  // A failed digest does not refuse the build: sha256 stays empty, and buildMetaJSON then leaves
  // the key out.
  if (auto digest = fileSHA256(path, hashed)) out.meta.sha256 = *digest;
  return out;
}

}  // namespace vantle::share
