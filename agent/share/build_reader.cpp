#include "agent/share/build_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/time_util.h"

namespace vantle::share {

namespace {

// extensionOf: from the last "." after the last "/" or "\" to the end; "" when none.
std::string extensionOf(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> fileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<Inspection> inspectBuild(const std::string& path, const AaptLimits& aapt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) {
    return fail("that is a directory — share the .ipa or .apk file (an .app bundle must be exported to an .ipa first)");
  }
  Inspection out;
  out.meta.filename = baseName(path);
  out.meta.size = static_cast<int64_t>(st.st_size);
  out.meta.createdAt = nowRFC3339();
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
    return fail("only .ipa and .apk files can be shared, not " + ext);
  }
  if (auto digest = fileSHA256(path)) out.meta.sha256 = *digest;
  return out;
}

}  // namespace vantle::share
