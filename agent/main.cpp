// The vantle executable: command dispatch only.
#include <cstdio>
#include <string_view>

#include "agent/server/run.h"

namespace {

constexpr std::string_view kUsage = "usage: vantle run\n";

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "run") return vantle::server::runServer();
  std::fputs(kUsage.data(), stderr);
  return 1;
}
