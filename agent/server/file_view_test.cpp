/*
 * Checks the signature and token rules as plain functions, then both handlers over real folders.
 * The clock, the key and the local token are constants, so expiries are exact: kNow plus six hours
 * is 1'800'021'600. The fixture mints its token with the same key and clock that its context hands
 * to the handlers. View requests go through the router, because the confinement cases depend on
 * how a path is split and decoded.
 */
#include "agent/server/file_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/platform/json.h"
#include "agent/platform/net/router.h"
#include "agent/platform/test_support.h"
#include "agent/server/visualization.h"

namespace vantle::server {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(seconds(1'800'000'000));
const std::string kKey(32, 'k');
const std::string kLocalToken = "local-token";

// The session, the expiry and the key are changed one at a time, and each change must give another
// signature, which shows that all three go into it.
TEST(ViewToken, SignatureIsTheDocumentedMAC) {
  // HMAC-SHA256("kkk...k", "s1" 0x00 "1800021600"), first 20 bytes, URL-safe base64.
  std::string sig = viewSig(kKey, "s1", 1'800'021'600);
  // Twenty bytes are 160 bits, which at 6 bits a character take 27 characters; a 28th would be
  // padding.
  EXPECT_EQ(sig.size(), 27u);
  EXPECT_EQ(sig.find_first_of("+/="), std::string::npos);
  EXPECT_NE(viewSig(kKey, "s2", 1'800'021'600), sig);
  EXPECT_NE(viewSig(kKey, "s1", 1'800'021'601), sig);
  EXPECT_NE(viewSig(std::string(32, 'x'), "s1", 1'800'021'600), sig);

  // The extra 900 ms are dropped, so the expiry is the one kNow itself gives and the signature
  // computed above still fits.
  ViewToken t = mintViewToken(kKey, "s1", kNow + std::chrono::milliseconds(900));
  EXPECT_EQ(t.expiry, 1'800'000'000 + 6 * 3600);
  EXPECT_EQ(t.token, "1800021600." + sig);
}

// The rows are built from one genuine token, so a refusal comes from what that row alters. The
// changed digit still parses and lies in the future, and fails on the signature; "18000x1600" and
// the 20-digit number already fail as numbers.
TEST(ViewToken, VerifyRefusesEveryAlteredToken) {
  ViewToken t = mintViewToken(kKey, "s1", kNow);
  std::string sig = t.token.substr(t.token.find('.') + 1);
  Clock::time_point expiry = Clock::time_point(seconds(t.expiry));
  struct Case {
    std::string id, token;
    Clock::time_point now;
    bool valid;
  } cases[] = {
      {"s1", t.token, kNow, true},
      {"s1", t.token, expiry - seconds(1), true},
      {"s1", t.token, expiry, false},  // expired at the current second
      {"s2", t.token, kNow, false},    // another session
      {"s1", "1800021601." + sig, kNow, false},  // a changed digit
      {"s1", "+1800021600." + sig, kNow, true},  // the same number, signed
      {"s1", "1800021600" + sig, kNow, false},   // no dot
      {"s1", "18000x1600." + sig, kNow, false},
      {"s1", "." + sig, kNow, false},
      {"s1", "99999999999999999999." + sig, kNow, false},  // out of range
      {"s1", "1800021600." + sig + "A", kNow, false},
      {"s1", "1800021600." + sig.substr(1), kNow, false},
      {"s1", "", kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyViewToken(kKey, c.id, c.token, c.now), c.valid) << c.id << " " << c.token;
  }
}

// A session manager with one session whose project is a scratch folder, and the view route
// behind a router (so path values are split and decoded as in the server).
class FileViewTest : public ::testing::Test {
 protected:
  // The session must exist before the token is minted, since its ID is signed. The route's lambda
  // holds this and reads ctx at each request, so a test may change ctx after the route is
  // registered.
  void SetUp() override {
    manager = std::make_unique<core::SessionManager>(core::SessionManagerOptions{.dataDir = data.path()});
    session = manager->Create({.project = work.path()});
    ASSERT_TRUE(session);
    ctx = {.manager = manager.get(), .token = kLocalToken, .key = [] { return kKey; }, .activity = &activity,
           .now = [] { return kNow; }};
    ASSERT_TRUE(router.handle("/v2/sessions/{id}/view/{token}/{path...}",
                              [this](Request& r, ResponseWriter& w) { handleFileView(ctx, r, w); }));
    token = mintViewToken(kKey, session->id, kNow).token;
  }

  // Makes the parent folders first, so "docs/page.txt" needs no setup of its own; binary mode
  // keeps the bytes as given.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path((work / rel)).parent_path());
    std::ofstream((work / rel), std::ios::binary) << text;
  }

  // auth is the whole header value, so callers write "Bearer " themselves; when it is empty the
  // header is left out.
  ResponseRecorder get(const std::string& target, std::string method = "GET",
                       std::string auth = "") {
    Request r;
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a recorder.
    EXPECT_TRUE(r.setTarget(target));
    r.setMethod(std::move(method));
    if (!auth.empty()) r.headers().set("Authorization", auth);
    ResponseRecorder w;
    router.handler()(r, w);
    return w;
  }

  // rest goes in as it stands: percent-escapes are the caller's, which lets a test send "%2f".
  std::string view(const std::string& rest) { return "/v2/sessions/" + session->id + "/view/" + token + "/" + rest; }

  // Declared before the manager and so destroyed after it: the session's folders outlive the
  // objects that use them.
  vantle::testing::TempDir data, work, outside;
  std::unique_ptr<core::SessionManager> manager;
  std::shared_ptr<core::Session> session;
  core::ActivityClock activity;
  FileViewContext ctx;
  Router router;
  std::string token;
};

// The URL is taken from the first handler's reply and requested unchanged, so the test fails if
// the two handlers disagree on key, clock or path.
TEST_F(FileViewTest, LinkNamesTheSessionAndWorks) {
  Request r;
  ResponseRecorder w;
  handleFileViewToken(ctx, session->id, r, w);
  EXPECT_EQ(w.code, 200);
  auto v = jsonParse(w.body);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(toInt64(jsonField(v->as_object(), "expiresAt")), 1'800'000'000 + 6 * 3600);
  std::string url = jsonString(v->as_object(), "url");
  EXPECT_EQ(url, "/v2/sessions/" + session->id + "/view/" + token + "/");
  // Parsing accepts the fields in either order; this line pins expiresAt as the first.
  EXPECT_TRUE(w.body.starts_with("{\"expiresAt\":"));

  write("index.html", "<html><body>home</body></html>");
  // Making a link does not count as activity; the view request that follows does.
  EXPECT_GT(activity.since(), std::chrono::hours(24));  // never touched
  auto home = get(url);
  EXPECT_EQ(home.code, 200);
  EXPECT_EQ(home.body, "<html><body>home</body></html>");
  EXPECT_LT(activity.since(), std::chrono::minutes(1));

  ResponseRecorder missing;
  handleFileViewToken(ctx, "no-such-session", r, missing);
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"Session not found\"}\n");
}

// a.txt exists, so the refusals for this session come from the method and access checks. The last
// row carries the bearer because access is checked first: without it the missing session would
// give 401 instead of 404.
TEST_F(FileViewTest, AccessNeedsTheBearerOrAValidToken) {
  write("a.txt", "A");
  ViewToken other = mintViewToken(kKey, "another", kNow);
  std::string base = "/v2/sessions/" + session->id + "/view/";
  struct Case {
    std::string target, method, auth;
    int status;
  } cases[] = {
      {base + token + "/a.txt", "GET", "", 200},
      {base + token + "/a.txt", "HEAD", "", 200},
      {base + token + "/a.txt", "POST", "", 405},
      {base + other.token + "/a.txt", "GET", "", 401},  // minted for another session
      {base + "junk/a.txt", "GET", "", 401},
      {base + "junk/a.txt", "GET", "Bearer " + kLocalToken, 200},
      {base + "junk/a.txt", "GET", kLocalToken, 200},
      {base + "junk/a.txt", "GET", "Bearer wrong", 401},
      {"/v2/sessions/gone/view/junk/a.txt", "GET", "Bearer " + kLocalToken, 404},
  };
  for (const Case& c : cases) {
    auto w = get(c.target, c.method, c.auth);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target << " " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(w.body, "Unauthorized\n");
    } else if (c.status == 405) {
      EXPECT_EQ(w.body, "Method not allowed\n");
    }
  }
  // At the second of its expiry the same link is refused.
  ctx.now = [this] { return Clock::time_point(seconds(std::stoll(token.substr(0, token.find('.'))))); };
  // The token and the route are the ones that gave 200 above; only the clock has moved, to
  // 1'800'021'600.
  EXPECT_EQ(get(base + token + "/a.txt").code, 401);
}

// The rows mix paths that stay in the work folder with ways out of it: links, dot segments and an
// absolute path. Each body is searched for the secret, that of a refusal too.
TEST_F(FileViewTest, NothingOutsideTheWorkFolder) {
  std::ofstream((outside / "secret.txt")) << "SECRET";
  std::string outsideName = std::filesystem::path(outside.path()).filename().string();
  write("docs/page.txt", "page");
  write("inner/index.html", "<body>inner</body>");
  std::filesystem::create_symlink((outside / "secret.txt"), (work / "link.txt"));
  std::filesystem::create_symlink(outside.path(), (work / "outdir"));
  // A relative target is resolved from the link's own folder, so this one stays inside, while the
  // two links above lead to the other scratch folder.
  std::filesystem::create_symlink("docs/page.txt", (work / "alias.txt"));
  ::mkfifo((work / "fifo").c_str(), 0600);
  // An escaped slash does not divide the path until it is decoded. "docs%2f..%2f..%2f" then goes
  // down one folder and up two, which ends outside. The fifo is inside but is no regular file.
  struct Case {
    std::string rest;
    int status;
  } cases[] = {
      {"docs/page.txt", 200},
      {"alias.txt", 200},  // a link that stays inside
      {"inner/", 200},
      {"inner", 200},
      {"docs/", 404},  // a folder without index.html
      {"", 404},
      {"missing.txt", 404},
      {"link.txt", 404},
      {"outdir/secret.txt", 404},
      {"..%2f" + outsideName + "%2fsecret.txt", 404},
      {"%2e%2e/" + outsideName + "/secret.txt", 404},
      {"docs%2f..%2f..%2f" + outsideName + "%2fsecret.txt", 404},
      {"%2fetc%2fpasswd", 404},
      {"fifo", 404},
  };
  for (const Case& c : cases) {
    auto w = get(view(c.rest));
    EXPECT_EQ(w.code == 301 ? 404 : w.code, c.status) << c.rest;  // a cleaning redirect serves nothing
    EXPECT_EQ(w.body.find("SECRET"), std::string::npos) << c.rest;
    if (w.code == 200) {
      EXPECT_EQ(w.headers.get("Content-Security-Policy"), kViewSandboxPolicy) << c.rest;
    }
  }
  EXPECT_EQ(get(view("inner")).body, "<body>inner</body>");
}

// The extension and the size decide whether a file is read for wrapping, the content whether it is
// wrapped: viz.txt holds the same text as viz.html and is left alone, and doc.html has the marker
// but is already a whole page.
TEST_F(FileViewTest, FragmentsAreWrappedUpToTheLimit) {
  const std::string marked = "<div class=\"viz-grid\">x</div>";
  write("viz.html", marked);
  write("VIZ.HTM", marked);
  write("doc.html", "<html>" + marked + "</html>");
  write("plain.html", "<div style=\"background:var(--card)\">x</div>");
  write("viz.txt", marked);
  // The spaces bring this file to exactly 1'000'000 bytes, which still counts as within the limit;
  // the next one is a byte longer and is served as it is.
  write("limit.html", marked + std::string(kMaxWrappedFragment - marked.size(), ' '));
  write("over.html", marked + std::string(kMaxWrappedFragment + 1 - marked.size(), ' '));
  write("pic.png", "\x89PNG\r\n\x1a\nxxxx");
  struct Case {
    std::string rest;
    bool wrapped;
  } cases[] = {
      {"viz.html", true}, {"VIZ.HTM", true},    {"doc.html", false}, {"plain.html", false},
      {"viz.txt", false}, {"limit.html", true}, {"over.html", false}, {"pic.png", false},
  };
  for (const Case& c : cases) {
    auto w = get(view(c.rest));
    EXPECT_EQ(w.code, 200) << c.rest;
    // None of the files written above begins with this text, so it tells a wrapped page from a
    // file sent unchanged.
    EXPECT_EQ(w.body.starts_with("<!doctype html><html><head>"), c.wrapped) << c.rest;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals; frame-ancestors 'self'")
        << c.rest;
    EXPECT_EQ(w.headers.get("X-Frame-Options"), "SAMEORIGIN") << c.rest;
    EXPECT_EQ(w.headers.get("Referrer-Policy"), "no-referrer") << c.rest;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache") << c.rest;
    // Wrapped pages are served with the file's modification time, so they have this header as
    // well.
    EXPECT_FALSE(w.headers.get("Last-Modified").empty()) << c.rest;
  }
  EXPECT_EQ(get(view("viz.html")).headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(view("pic.png")).headers.get("Content-Type"), "image/png");
  // The full size shows that a file over the limit is sent whole, not cut at it.
  EXPECT_EQ(get(view("over.html")).body.size(), kMaxWrappedFragment + 1);
  auto head = get(view("viz.html"), "HEAD");
  EXPECT_EQ(head.body, "");
  // HEAD must announce the length of the wrapped page, not that of the file on disk.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(wrapVisualizationFragment(marked).first.size()));
}

}  // namespace
}  // namespace vantle::server
