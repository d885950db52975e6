#include "agent/core/config/identity.h"

#include <sys/stat.h>

#include <string_view>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::core {

namespace {

constexpr size_t kTokenBytes = 24;
constexpr mode_t kSecretMode = 0600;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// narrowMode: a secret left readable by others by an older version or by hand is limited
// to its owner. Best effort: the value is still usable when this fails.
void narrowMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 0777) != kSecretMode) ::chmod(path.c_str(), kSecretMode);
}

// readSecret: the trimmed content of `path`; "" when missing, unreadable or blank.
std::string readSecret(const std::string& path) {
  auto text = readFile(path);
  if (!text) return "";
  std::string value(trimSpace(*text));
  if (!value.empty()) narrowMode(path);
  return value;
}

}  // namespace

Result<AccessToken> loadOrCreateToken(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kTokenFileName);
  if (std::string token = readSecret(path); !token.empty()) return AccessToken{token, {}};
  auto raw = randomBytes(kTokenBytes);
  if (!raw) return fail(raw.error());
  AccessToken made{base64URLEncode(*raw), {}};
  if (auto st = writeAtomicFile(path, made.token + "\n", kSecretMode); !st) {
    logf("warning: could not save token: {}", st.error().message());
    made.notSaved = st.error();
  }
  return made;
}

std::string loadOrCreateAgentID(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kAgentIDFileName);
  if (std::string id = readSecret(path); !id.empty()) return id;
  std::string id = newUUID();
  if (auto st = writeAtomicFile(path, id + "\n", kSecretMode); !st) {
    logf("warning: could not save agent_id: {}", st.error().message());
  }
  return id;
}

}  // namespace vantle::core
