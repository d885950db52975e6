/*
 * Turns a start time into a display label and a version string, and hashes a token into a key; the
 * functions share no state, and the label also depends on the process time zone.
 */
#include "agent/server/start_values.h"

#include <ctime>

#include <fmt/format.h>

#include "agent/platform/crypto.h"

namespace vantle::server {

std::string buildLabel(std::chrono::system_clock::time_point start) {
  std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 10 print as "2026-11".
  return fmt::format("Build {:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string serviceWorkerVersion(std::chrono::system_clock::time_point start) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch());
  return std::to_string(seconds.count());
}

std::string fileViewKey(std::string_view token) {
  std::string input(kFileViewKeyLabel);
  input.append(token);
  return sha256(input);
}

}  // namespace vantle::server
