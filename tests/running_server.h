// running_server.h: a started `vantle run` for the end-to-end tests, with its port and
// token, and requests that carry both.
//
//   HomeSandbox sandbox;
//   Running s(sandbox);
//   ASSERT_TRUE(s.ready) << s.server.err();
//   Reply r = s.get("/v2/info");
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/platform/json.h"
#include "e2e_support.h"

namespace vantle::e2e {

// Running: a started `vantle run` with projects under the sandbox's "projects", started
// through `launcher` (such as prlimit and its arguments) when one is given.
struct Running {
  explicit Running(HomeSandbox& sandbox, const std::vector<std::string>& env = {},
                   std::vector<std::string> launcher = {})
      : projects(sandbox.dir / "projects"), port(testutil::freePort()),
        server(sandbox, port, withProjects(env), withVantle(std::move(launcher))) {
    ready = waitHealthy(server, port);
    token = core::testing::readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  }
  std::vector<std::string> withProjects(std::vector<std::string> env) const {
    env.push_back("VANTLE_PROJECTS_DIR=" + projects);
    return env;
  }
  static std::vector<std::string> withVantle(std::vector<std::string> launcher) {
    launcher.push_back(kVantle);
    launcher.push_back("run");
    return launcher;
  }
  std::string host() const { return "localhost:" + std::to_string(port); }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
  Reply get(const std::string& target) const { return request(port, target, host(), bearer()); }
  Reply post(const std::string& target, const std::string& json) const {
    return call("POST", target, json);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& json) const {
    testutil::RawConn conn(port);
    if (!conn.ok()) return {};
    conn.send(method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
              "\r\nConnection: close\r\n\r\n" + json);
    std::string text = conn.recvUntil("\x01never", e2e::kReplyLimit);
    Reply r;
    if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
      r.status = std::stoi(text.substr(9, 3));
      r.rest = text.substr(text.find("\r\n") + 2);
    }
    return r;
  }
  // session: a new session in project `project`; its ID, "" when refused.
  std::string session(const std::string& project) const {
    auto v = jsonParse(body(post("/v2/sessions", R"({"project": ")" + project + R"("})")));
    return v && v->is_object() && v->as_object().contains("id")
               ? std::string(v->as_object().at("id").as_string())
               : std::string();
  }

  std::string projects;
  int port;
  Server server;
  bool ready = false;
  std::string token;
};

}  // namespace vantle::e2e
