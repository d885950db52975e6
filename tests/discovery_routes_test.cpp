// End-to-end: the project and Claude conversation listings and the MCP server names of the
// running server, read from a Claude projects folder laid out as the CLI writes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/platform/json.h"
#include "e2e_support.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

// The id stands only in the transcript's file name, not in its lines, so the `id` check below
// shows that the listing takes it from there.
const std::string kID = "33333333-3333-4333-8333-333333333333";

// cliFolderName: the folder name the Claude CLI gives a project path on Linux.
std::string cliFolderName(std::string path) {
  // Underscores and dots turn into '-' as well as slashes: "/tmp/x/my_app" gives "-tmp-x-my-app".
  // The cast is needed because std::isalnum is undefined for negative char values.
  for (char& c : path) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return path;
}

TEST(DiscoveryRoutes, ListingsAndMCPServers) {
  HomeSandbox sandbox;
  const std::string projects = sandbox.dir / "projects";
  const std::string app = projects + "/my_app";
  ASSERT_TRUE(mkdirAll(app, 0755));
  // Must not show up: the exact comparison of /v2/projects below expects my_app alone.
  ASSERT_TRUE(mkdirAll(projects + "/.hidden", 0755));
  ASSERT_TRUE(writeText(sandbox.home() + "/.mcp.json", R"({"mcpServers":{"homesrv":{}}})"));
  ASSERT_TRUE(writeText(app + "/.mcp.json", R"({"mcpServers":{"appsrv":{}}})"));
  const std::string folder = sandbox.home() + "/.claude/projects/" + cliFolderName(app);
  ASSERT_TRUE(mkdirAll(folder, 0755));
  // The assistant line has a model but no text, so the user's message is expected as both
  // `firstMsg` and `lastMsg`. `app` goes into the JSON unescaped, so the path must hold no quotes
  // or backslashes.
  ASSERT_TRUE(writeText(folder + "/" + kID + ".jsonl",
                        R"({"type":"user","cwd":")" + app + R"(","message":{"content":"fix <it> & go"}})" "\n"
                        R"({"type":"assistant","message":{"model":"m1","content":[]}})" "\n"));

  int port = testutil::freePort();
  Server server(sandbox, port, {"VANTLE_PROJECTS_DIR=" + projects});
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  const std::string host = "localhost:" + std::to_string(port);
  // Read only once the server is healthy; the cut to 32 characters keeps anything after the token,
  // such as a newline, out of the header line.
  std::string token = core::testing::readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // Uses EXPECT because a fatal ASSERT can't return from a lambda that gives a value. A body that
  // doesn't parse becomes a JSON null, which fails the comparisons.
  auto get = [&](const std::string& target) {
    Reply r = request(port, target, host, auth);
    EXPECT_EQ(r.status, 200) << target;
    auto v = jsonParse(body(r));
    return v ? *v : json::value();
  };

  EXPECT_EQ(jsonEncode(get("/v2/projects")), R"([{"mcpServers":["appsrv","homesrv"],"name":"my_app"}])");
  json::value rows = get("/v2/claude-sessions?project=my_app");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.as_array().size(), 1u);
  const json::object& row = rows.as_array()[0].as_object();
  EXPECT_EQ(row.at("id"), json::string(kID));
  EXPECT_EQ(row.at("project"), "my_app");
  EXPECT_EQ(row.at("firstMsg"), "fix <it> & go");
  EXPECT_EQ(row.at("model"), "m1");
  EXPECT_EQ(row.at("exists"), false);
  // writeJSON leaves <, > and & as they are.
  EXPECT_THAT(body(request(port, "/api/claude-sessions?project=my_app", host, auth)),
              ::testing::HasSubstr("fix <it> & go"));

  // A missing project, or one that leads out of the projects folder (%2F is an encoded slash),
  // must give an empty list with status 200, which `get` checks, not an error.
  for (std::string target : {"/v2/claude-sessions", "/v2/claude-sessions?project=..",
                             "/v2/claude-sessions?project=%2Fetc", "/v2/claude-sessions?project=my_app%2F..%2F.."}) {
    EXPECT_EQ(jsonEncode(get(target)), "[]") << target;
  }
  json::value all = get("/api/claude-sessions/all");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.as_array().size(), 1u);
  // Here the project is the full path from `cwd`, while the listing for one project gives its
  // folder name.
  EXPECT_EQ(all.as_array()[0].at("project"), json::string(app));
  EXPECT_EQ(all.as_array()[0].at("lastMsg"), "fix <it> & go");

  // No project is involved here, so `appsrv` must be absent.
  EXPECT_EQ(jsonEncode(get("/v2/info").as_object().at("mcpServers")), R"(["homesrv"])");

  EXPECT_EQ(request(port, "/v2/projects", host).status, 401);
  // `request` sends only GET, so the POST is written by hand. The awaited marker is not expected
  // to come: "Connection: close" is what ends the read.
  RawConn conn(port, false);
  ASSERT_TRUE(conn.ok());
  conn.send("POST /v2/claude-sessions/all HTTP/1.1\r\nHost: " + host + "\r\n" + auth +
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  std::string reply = conn.recvUntil("\x01never", kReplyLimit);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 405")) << reply;
  EXPECT_THAT(reply, ::testing::HasSubstr("Method not allowed"));
}

}  // namespace
}  // namespace vantle
