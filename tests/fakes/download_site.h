// download_site.h: a release download site for the update tests: `openssl s_server -WWW`
// serving a folder over TLS on loopback, with a self-signed certificate for 127.0.0.1
// that the client is told to trust (caFile).
//
//   DownloadSite site;
//   writeText(site.root() + "/meta.json", R"({"version":"20991231"})", 0644);
//   fetchUpdateMeta({.baseURL = site.url(), .caFile = site.caFile()});
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::fakes {

struct DownloadSite {
  DownloadSite() : port(testutil::freePort()) {
    using namespace std::chrono_literals;
    (void)mkdirAll(root(), 0755);
    auto made = runWithTimeout(
        {.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  (dir / "key.pem"), "-out", caFile()}},
        60s);
    EXPECT_TRUE(made && made->exitCode == 0);
    auto child = ChildProcess::Spawn(
        {.argv = {"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                  "127.0.0.1:" + std::to_string(port), "-cert", caFile(), "-key", (dir / "key.pem")},
         .dir = root()});
    EXPECT_TRUE(child);
    if (child) server.emplace(std::move(*child));
    for (int i = 0; i < 200; ++i) {
      if (testutil::RawConn(port).ok()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~DownloadSite() {
    if (server) server->KillGroup(SIGKILL);
  }
  std::string root() const { return (dir / "site"); }
  std::string caFile() const { return (dir / "ca.pem"); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }

  vantle::testing::TempDir dir;
  int port;
  std::optional<ChildProcess> server;
};

}  // namespace vantle::fakes
