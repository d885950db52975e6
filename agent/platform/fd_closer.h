#pragma once

#include <unistd.h>

namespace vantle {

// FdCloser closes a descriptor on every way out of the scope that opened it.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace vantle
