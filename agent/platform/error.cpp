#include "agent/platform/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace vantle {

Error Error::fromErrno(std::string_view op, int err) {
  std::string msg(op);
  msg += ": ";
  // strerror texts in lower case read better inside a context chain.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  msg += text;
  return Error(std::move(msg), err == ENOENT ? std::string(kNotFound) : std::string(), err);
}

Error Error::wrap(std::string_view context) const {
  std::string msg(context);
  msg += ": ";
  msg += message_;
  return Error(std::move(msg), code_, errno_);
}

}  // namespace vantle
