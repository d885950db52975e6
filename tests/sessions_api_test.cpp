// End-to-end: the session endpoints and project files of the running server, driven with
// curl the way a client does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/platform/json.h"
#include "e2e_support.h"

namespace vantle {
namespace {

using namespace e2e;

struct CurlReply {
  int status = 0;
  std::string body;
};

// curl: one request through the real curl; `extra` are further curl arguments. The body
// comes without its final line feed.
CurlReply curl(int port, const std::string& token, const std::string& method,
               const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-X", method,
                                   "-H", "Authorization: Bearer " + token,
                                   "-w", "\n%{http_code}", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto run = runWithTimeout({.argv = argv}, 30s);
  EXPECT_TRUE(run && run->exitCode == 0) << path << (run ? run->err : run.error().message());
  if (!run) return {};
  CurlReply r;
  size_t nl = run->out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(run->out.c_str() + nl + 1);
  r.body = run->out.substr(0, nl);
  if (r.body.ends_with('\n')) r.body.pop_back();  // the line feed after every JSON reply
  return r;
}

boost::json::value parsed(const CurlReply& r) {
  auto v = jsonParse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : boost::json::value();
}

TEST(SessionsApi, CreateConfigureStopAndDeleteOverHTTP) {
  HomeSandbox sandbox;
  const std::string project = sandbox.home() + "/projects/app";
  ASSERT_TRUE(mkdirAll(project + "/.venv", 0755));
  ASSERT_TRUE(writeText(project + "/README.md", "# App\n"));
  ASSERT_TRUE(writeText(project + "/.venv/x", ""));
  const int port = testutil::freePort();
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  const std::string token =
      readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  auto call = [&](const std::string& method, const std::string& path,
                  std::vector<std::string> extra = {}) {
    return curl(port, token, method, path, std::move(extra));
  };
  auto json = [](const std::string& body) {
    return std::vector<std::string>{"-H", "Content-Type: application/json", "--data", body};
  };

  EXPECT_EQ(call("GET", "/v2/sessions").body, R"({"sessions":[]})");
  CurlReply bad = call("POST", "/v2/sessions", json(R"({"project": "../x"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid project path"})");

  CurlReply created = call("POST", "/api/sessions", json(R"({"project": "app", "name": "App"})"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(parsed(created).at("id").as_string());
  EXPECT_EQ(parsed(created).at("name"), "App");

  CurlReply patched = call("PATCH", "/v2/sessions/" + id,
                           json(R"({"name": "Renamed", "permissionMode": "plan", "effort": "high"})"));
  EXPECT_EQ(patched.body, R"({"ok":true})");
  auto rows = parsed(call("GET", "/v2/sessions")).at("sessions").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("title"), "Renamed");
  EXPECT_EQ(rows[0].at("source"), "vantle");
  auto meta = readText(sandbox.dataDir() + "/.sessions/" + id + ".meta.json");
  ASSERT_TRUE(meta);
  EXPECT_THAT(*meta, ::testing::HasSubstr(R"("permissionMode":"plan")"));

  // A conversation the Claude CLI keeps on disk is listed beside the session.
  const std::string conv = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(mkdirAll(sandbox.home() + "/.claude/projects/-old", 0755));
  ASSERT_TRUE(writeText(sandbox.home() + "/.claude/projects/-old/" + conv + ".jsonl",
                        R"({"type":"user","cwd":"/old","message":{"role":"user","content":"Old talk"}})"
                        "\n"));
  rows = parsed(call("GET", "/v2/sessions")).at("sessions").as_array();
  ASSERT_EQ(rows.size(), 2u);
  const boost::json::value& cli = rows[0].at("id") == conv.c_str() ? rows[0] : rows[1];
  EXPECT_EQ(cli.at("id"), conv.c_str());
  EXPECT_EQ(cli.at("source"), "cli");
  EXPECT_EQ(cli.at("title"), "Old talk");
  EXPECT_EQ(cli.at("project"), "/old");
  ASSERT_TRUE(removeFile(sandbox.home() + "/.claude/projects/-old/" + conv + ".jsonl"));

  EXPECT_EQ(call("POST", "/v2/sessions/" + id + "/stop").body, R"({"ok":true})");
  CurlReply docs = call("GET", "/v2/sessions/" + id + "/docs");
  EXPECT_EQ(docs.body, R"([{"content":"# App\n","path":"README.md"}])");
  CurlReply files = call("GET", "/v2/files?project=app&path=");
  EXPECT_EQ(files.body, R"([{"name":"README.md","type":"file","size":6,"ext":"md"}])");

  ASSERT_TRUE(writeText(sandbox.dir / "shot.png", "PNGDATA"));
  CurlReply up = call("POST", "/v2/upload", {"-F", "file=@" + (sandbox.dir / "shot.png")});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string url(parsed(up).at("url").as_string());
  EXPECT_EQ(call("GET", url).body, "PNGDATA");

  EXPECT_EQ(call("DELETE", "/v2/sessions/" + id).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/v2/sessions").body, R"({"sessions":[]})");
  EXPECT_FALSE(readText(sandbox.dataDir() + "/.sessions/" + id + ".meta.json"));
  EXPECT_EQ(call("PATCH", "/v2/sessions/" + id, json("{}")).status, 404);
}

}  // namespace
}  // namespace vantle

namespace vantle {
namespace {

using namespace e2e;

// The session list is built on the event loop for every stream that connects and after
// every change, while ~/.claude.json, which it names the MCP servers from, is the Claude
// CLI's history too and can take seconds to read. Here it cannot be read at all (a FIFO
// nobody writes): the list, the stream and /health still answer at once, and once the file
// is a real one its servers reach the streams without anything else asking.
TEST(SessionsApi, SessionListNeverWaitsOnTheClaudeConfig) {
  HomeSandbox sandbox;
  const std::string config = sandbox.home() + "/.claude.json";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  // Unblocks a reader that did open the FIFO (the fault this guards against), at the end.
  struct Unblock {
    std::string path;
    ~Unblock() {
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  } unblock{config};
  ASSERT_TRUE(mkdirAll(sandbox.home() + "/projects/app", 0755));
  const int port = testutil::freePort();
  Server server(sandbox, port, {"VANTLE_PROJECTS_DIR=" + sandbox.home() + "/projects"});
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  const std::string token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);

  CurlReply made = curl(port, token, "POST", "/v2/sessions", {"-d", R"({"project":"app"})"});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(parsed(made).at("id").as_string());
  Events events(port, token);
  ASSERT_TRUE(events.next("sessions_update", id, 20s));
  EXPECT_EQ(curl(port, token, "GET", "/v2/sessions").status, 200);
  EXPECT_EQ(request(port, "/health", "localhost:" + std::to_string(port)).status, 200);

  ASSERT_TRUE(removeFile(config));
  ASSERT_TRUE(writeText(config, R"({"numStartups":1,"mcpServers":{"files":{"command":"x"}}})"));
  // The next list built more than a second after the last look has the file looked at
  // again; the reading that finds the server sends the list to the streams.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    EXPECT_EQ(curl(port, token, "GET", "/v2/sessions").status, 200);
    seen = events.next("sessions_update", R"("mcpServers":["files"])", 1s).has_value();
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vantle
