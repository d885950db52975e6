/*
 * Tests the web app's handlers in memory: a request is built by hand, passed to handleWebApp or
 * handleManifest, and the recorded reply is checked. A small constant tree, whose index page holds
 * all three placeholders, serves the page tests, together with a token chosen to need escaping. A
 * test that needs a WebApp builds its own, so pages kept by one test do not reach another. Other
 * checks call fillPage, jsStringInHTML and webAppManifest directly, and one test walks the real
 * embedded tree.
 */
#include "agent/server/webapp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/gateway/tunnel_path.h"
#include "agent/platform/json.h"

namespace vantle::server {
namespace {

// A small tree in the shape of the real one: a page with every placeholder inside an inline
// script that its policy allows by hash.
const std::string kScript =
    "\nwindow.__VANTLE_TOKEN__ = \"<!--TOKEN-->\";\nnavigator.serviceWorker.register(\"sw.js?v=<!--SW_VERSION-->\");\n";
// The policy carries one hash for the script with placeholders and one for fixed(), so a test can
// tell the hash that must change from the one that must stay. The token mark near the end of the
// body is a second one, which filling has to leave alone.
const std::string kIndex =
    "<!doctype html><head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self' " +
    inlineScriptHash(kScript) + " " + inlineScriptHash("fixed()") + "; connect-src 'self' https://api.example\"><script>" + kScript +
    "</script><script>fixed()</script></head><body><p><!--BUILD--></p><i><!--BUILD--></i>"
    "<!--TOKEN--></body>";

// The entries are views, so kIndex has to be defined above this array and live as long as it does.
// The tags are plain labels, not digests, which lets a test name the exact value it expects.
const EmbeddedFile kTree[] = {
    {"index.html", kIndex, "\"aaa\""},
    {"embed.html", "<p>embed</p>", "\"bbb\""},
    {"css/style.css", "body{}", "\"ccc\""},
    {"js/bundle.js", "run()", "\"ddd\""},
};

// The token holds a double quote and a closing script tag, either of which would end the
// JavaScript string or the script element if it went in unescaped.
PageValues values() { return {"t0k\"</script>", "Build 2026-12-15 10:00", "1797000000"}; }

ResponseRecorder get(const WebApp& app, std::string_view target, Headers headers = {}) {
  Request r;
  EXPECT_TRUE(r.setTarget(target));
  r.headers() = std::move(headers);
  ResponseRecorder w;
  handleWebApp(app, r, w);
  return w;
}

TEST(WebApp, FillsPagesAndServesTheTree) {
  WebApp app(kTree, values());
  auto page = get(app, "/");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(page.headers.get("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_NE(page.body.find(R"(window.__VANTLE_TOKEN__ = "t0k\"\u003c/script\u003e";)"), std::string::npos);
  EXPECT_NE(page.body.find("sw.js?v=1797000000"), std::string::npos);
  EXPECT_NE(page.body.find("<p>Build 2026-12-15 10:00</p><i>Build 2026-12-15 10:00</i>"), std::string::npos);
  EXPECT_NE(page.body.find("</i><!--TOKEN--></body>"), std::string::npos);  // only the first
  EXPECT_EQ(get(app, "/index.html").body, page.body);

  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  } cases[] = {
      {"/embed", 200, "<p>embed</p>"},
      {"/embed.html", 200, "<p>embed</p>"},
      {"/css/style.css", 200, "body{}"},
      {"/nothing", 404, "404 page not found\n"},
      {"/nothing.html", 404, "404 page not found\n"},
      {"/css", 301, ""},  // a folder without its slash
  };
  for (const Case& c : cases) {
    auto w = get(app, c.target);
    EXPECT_EQ(w.code, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache") << c.target;
    // No other site may frame the app: only a header policy can say so, not the meta tag.
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), "frame-ancestors 'self'") << c.target;
    EXPECT_EQ(w.headers.get("X-Frame-Options"), "SAMEORIGIN") << c.target;
  }
  auto css = get(app, "/css/style.css");
  EXPECT_EQ(css.headers.get("Content-Type"), "text/css; charset=utf-8");
  auto listing = get(app, "/js/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_NE(listing.body.find("<a href=\"bundle.js\">bundle.js</a>"), std::string::npos);
}

TEST(WebApp, PolicyFollowsTheFilledScript) {
  std::string page = fillPage(kIndex, values());
  // The first script element is the one with the token, and 8 is the length of its opening tag, so
  // open points at the first character of the script's text.
  size_t open = page.find("<script>") + 8;
  std::string filled = page.substr(open, page.find("</script>", open) - open);
  EXPECT_NE(filled, kScript);
  EXPECT_NE(page.find(inlineScriptHash(filled)), std::string::npos);
  EXPECT_EQ(page.find(inlineScriptHash(kScript)), std::string::npos);
  EXPECT_NE(page.find(inlineScriptHash("fixed()")), std::string::npos);  // unchanged script
  // A page that the agent does not fill keeps the policy it was built with.
  EXPECT_EQ(fillPage("<p>no placeholder</p>", values()), "<p>no placeholder</p>");
}

// A page replayed for the gateway must not carry the local token; the local page still
// does, whichever was asked for first.
TEST(WebApp, TunnelledPagesCarryNoToken) {
  WebApp app(kTree, values());
  Headers viaTunnel;
  viaTunnel.set(std::string(gateway::kTunnelledHeader), "1");
  // Asking for the tunnelled page first matters: if both kinds shared one kept copy, the local
  // request further down would get the page without its token.
  auto tunnelled = get(app, "/", viaTunnel);
  EXPECT_EQ(tunnelled.code, 200);
  EXPECT_EQ(tunnelled.body.find("t0k"), std::string::npos);
  EXPECT_NE(tunnelled.body.find(R"(window.__VANTLE_TOKEN__ = "";)"), std::string::npos);
  // This is the script as it must read after filling, with the token empty and the version still
  // put in. Hashing this text makes the check fail if the policy was updated for the local page's
  // script instead.
  const std::string script = "\nwindow.__VANTLE_TOKEN__ = \"\";\nnavigator.serviceWorker.register(\"sw.js?v=1797000000\");\n";
  EXPECT_NE(tunnelled.body.find(inlineScriptHash(script)), std::string::npos);  // the policy allows it
  EXPECT_NE(get(app, "/").body.find("t0k"), std::string::npos);
  EXPECT_EQ(get(app, "/index.html", viaTunnel).body, tunnelled.body);
}

TEST(WebApp, TokenCannotLeaveItsString) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"abc-_09", "abc-_09"},
      {R"(a"b'c\d)", R"(a\"b\'c\\d)"},
      {"</script><!--", R"(\u003c/script\u003e\u003c!--)"},
      {"a&b\n\r\t", R"(a\u0026b\u000a\u000d\u0009)"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"(x\u2028y\u2029z)"},
      {"é", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsStringInHTML(c.in), c.out) << c.in;
}

TEST(WebApp, ConditionalRequestsGet304) {
  WebApp app(kTree, values());
  for (std::string_view target : {"/", "/js/bundle.js"}) {
    auto first = get(app, target);
    std::string tag = first.headers.get("ETag");
    ASSERT_FALSE(tag.empty()) << target;
    Headers h;
    h.set("If-None-Match", tag);
    auto again = get(app, target, h);
    EXPECT_EQ(again.code, 304) << target;
    EXPECT_EQ(again.body, "") << target;
  }
  // A restart changes the filled page, so its tag names the start.
  PageValues later = values();
  // Only the version differs between the two instances; the tree and its tags are the same. The
  // page's tag must change with it, while the bundle is not filled in and so keeps the tag from
  // the tree.
  later.serviceWorkerVersion = "1797000999";
  WebApp restarted(kTree, later);
  EXPECT_NE(get(restarted, "/").headers.get("ETag"), get(app, "/").headers.get("ETag"));
  EXPECT_EQ(get(restarted, "/js/bundle.js").headers.get("ETag"), "\"ddd\"");
}

TEST(WebApp, MissingIndexIsAServerError) {
  const EmbeddedFile tree[] = {{"js/bundle.js", "run()", "\"ddd\""}};
  WebApp app(tree, values());
  auto w = get(app, "/");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "index.html not found\n");
}

TEST(WebApp, EmbeddedTreeHasEveryFileThePagesName) {
  std::vector<std::string> paths;
  for (const EmbeddedFile& f : webAppTree()) paths.emplace_back(f.path);
  for (const char* want :
       {"index.html", "embed.html", "delete.html", "sw.js", "manifest.json", "js/bundle.js",
        "js/embed.bundle.js", "js/table.bundle.js", "css/style.css", "mermaid.min.js",
        "fonts/JetBrainsMono-Regular.woff2", "fonts/JetBrainsMono-Bold.woff2",
        "fonts/JetBrainsMono-LICENSE.txt", "favicon.svg", "apple-touch-icon.png", "icon-192.png",
        "icon-512.png", "icon-1024.png", "icon-maskable-192.png", "icon-maskable-512.png"}) {
    // EXPECT_NE does not stop the test, so one run reports every file that is absent.
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
  for (const EmbeddedFile& f : webAppTree()) {
    EXPECT_FALSE(f.data.empty()) << f.path;
    if (f.path.ends_with(".png")) {
      EXPECT_TRUE(f.data.starts_with("\x89PNG")) << f.path;
    }
    if (f.path == "sw.js") {
      EXPECT_NE(f.data.find("\"vantle-shell-\" + \"" + std::string(webAppStamp()) + "\""),
                std::string_view::npos);
    }
  }
}

TEST(Manifest, OriginFollowsTLSAndTheForwardingHeader) {
  struct Case {
    bool tls;
    std::string_view forwarded;
    std::string_view start;
  } cases[] = {
      {false, "", "http://localhost:3847/"},
      {false, "https", "https://localhost:3847/"},
      {false, "http", "http://localhost:3847/"},
      {true, "", "https://localhost:3847/"},
  };
  for (const Case& c : cases) {
    Request r;
    r.setHost("localhost:3847");
    r.setTls(c.tls);
    // An empty value in a row leaves the header out altogether, so those rows test an absent
    // header, not a blank one.
    if (!c.forwarded.empty()) r.headers().set("X-Forwarded-Proto", c.forwarded);
    ResponseRecorder w;
    handleManifest(r, w);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/manifest+json");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
    ASSERT_TRUE(w.body.ends_with("}\n"));
    auto v = jsonParse(w.body);
    ASSERT_TRUE(v && v->is_object());
    const auto& m = v->as_object();
    EXPECT_EQ(jsonString(m, "start_url"), c.start);
    EXPECT_EQ(jsonString(m, "scope"), c.start);
    EXPECT_EQ(m.at("icons").as_array().size(), 5u);
    // Index 3 pins the order of the icons as well as their number. The expected start already ends
    // in a slash, so the file name is appended to it directly.
    EXPECT_EQ(jsonString(m.at("icons").as_array()[3].as_object(), "src"),
              std::string(c.start) + "icon-maskable-192.png");
  }
  auto m = webAppManifest("http://h");
  std::string text = jsonEncode(m);
  // The encoded text is compared here, not a parsed object, because the order of the keys is part
  // of the check: background_color first, then description.
  EXPECT_TRUE(text.starts_with(R"({"background_color":"#0d1117","description":)")) << text;
  EXPECT_NE(text.find(R"("shortcuts":[{"icons":[{"sizes":"192x192","src":"http://h/icon-192.png"}],"name":"New Session","short_name":"New","url":"http://h/"}])"),
            std::string::npos);
}

TEST(WebApp, TheSharedBuildOriginMayBeConnectedTo) {
  struct Case {
    std::string origin;
    std::string connect;  // the page's connect-src
  };
  for (const Case& c : std::vector<Case>{
           {"", "connect-src 'self' https://api.example"},
           {"https://gateway.example", "connect-src 'self' https://gateway.example https://api.example"},
           {"http://127.0.0.1:8080", "connect-src 'self' http://127.0.0.1:8080 https://api.example"},
           {"https://x.example 'unsafe-inline'", "connect-src 'self' https://api.example"},
           {"https://x.example; script-src *", "connect-src 'self' https://api.example"},
           {"javascript:alert(1)", "connect-src 'self' https://api.example"}}) {
    PageValues v = values();
    v.shareOrigin = c.origin;
    WebApp app(kTree, v);
    const std::string body = get(app, "/").body;
    // connect-src is the last directive in the page's policy, so the closing quote in the search
    // text proves that nothing follows the expected sources.
    EXPECT_NE(body.find(c.connect + "\""), std::string::npos) << c.origin << "\n" << body;
  }
}

}  // namespace
}  // namespace vantle::server
