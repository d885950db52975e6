/*
 * Calls serveFileSystem and serveFilePath directly on requests built by hand and checks the
 * status, headers and body left in a recorder. Two tests share a small in-memory tree, one for
 * paths and redirects, the other for ranges and conditional headers. The third builds real folders
 * with symbolic links and checks that nothing outside the root is served, in both resolve modes.
 * The cases sit in tables whose rows are independent: each gets a new request and recorder.
 */
#include "agent/platform/net/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/platform/net/net_test_util.h"

namespace vantle {
namespace {

using std::chrono::system_clock;

// A whole second, because HTTP dates carry no fractions: the date sent back in a conditional
// header can then equal the file's time exactly.
const system_clock::time_point kMod = system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT

// The path comes from the parsed target, so a query such as "?x=1" stays out of it. EXPECT is used
// since ASSERT cannot return from a function that gives a value.
ResponseRecorder get(const FileSystem& fs, const std::string& target, const Headers& headers = {},
                     const std::string& method = "GET") {
  Request r;
  r.setMethod(method);
  EXPECT_TRUE(r.setTarget(target));
  for (const auto& [k, v] : headers) r.headers().add(k, v);
  ResponseRecorder w;
  serveFileSystem(r, w, fs, r.path());
  return w;
}

Headers hdr(std::initializer_list<std::pair<const char*, const char*>> l) {
  Headers h;
  for (auto [k, v] : l) h.add(k, v);
  return h;
}

// In data.bin each byte is the digit of its own offset, so a range's body shows which offsets were
// sent. "js" holds a file and a subfolder to give a listing both kinds, and "noext" leaves only
// its bytes to tell its type.
MemoryFileSystem sample() {
  MemoryFileSystem fs;
  fs.add("index.html", "<html>home</html>", kMod);
  fs.add("css/style.css", "body{}", kMod);
  fs.add("js/app.js", "let a;", kMod);
  fs.add("js/lib/x.js", "x", kMod);
  fs.add("data.bin", "0123456789", kMod);
  fs.add("noext", "\x89PNG\r\n\x1a\nrest", kMod);
  return fs;
}

TEST(FileServer, ServesFilesFoldersAndRedirects) {
  auto fs = sample();
  // The redirects are relative to the requested URL: "js/" seen from "/js" gives "/js/", and
  // "../style.css" seen from "/css/style.css/" gives "/css/style.css".
  struct Case {
    std::string target;
    int code;
    std::string body;  // "" to skip
    std::string type;  // "" to skip
    std::string location;
  } cases[] = {
      {"/", 200, "<html>home</html>", "text/html; charset=utf-8", ""},
      {"/index.html", 301, "", "", "./"},
      {"/css/style.css", 200, "body{}", "text/css; charset=utf-8", ""},
      {"/noext", 200, "", "image/png", ""},
      {"/js", 301, "", "", "js/"},
      {"/js/?x=1", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"app.js\">app.js</a>\n<a href=\"lib/\">lib/</a>\n</pre>\n",
       "text/html; charset=utf-8", ""},
      {"/css/style.css/", 301, "", "", "../style.css"},
      {"/missing.txt", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    auto w = get(fs, c.target);
    EXPECT_EQ(w.code, c.code) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.target;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.target;
    }
    // Compared even when empty, so rows that are no redirect also prove that no Location is sent.
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(get(fs, "/data.bin").headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// Range ends are inclusive: 2-4 is three bytes, "-2" starts at 10 - 2 = 8, and 5-100 is cut to
// 5-9. A start past the end gives 416 with the size alone. If-Range with the file's own date keeps
// the range; with an older one the whole file is sent.
TEST(FileServer, RangesAndConditionals) {
  auto fs = sample();
  const char* mod = "Tue, 14 Nov 2023 22:13:20 GMT";
  // One second before the file's time, the smallest difference an HTTP date can show.
  const char* before = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    Headers headers;
    int code;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {hdr({{"Range", "bytes=2-4"}}), 206, "234", "bytes 2-4/10"},
      {hdr({{"Range", "bytes=7-"}}), 206, "789", "bytes 7-9/10"},
      {hdr({{"Range", "bytes=-2"}}), 206, "89", "bytes 8-9/10"},
      {hdr({{"Range", "bytes=5-100"}}), 206, "56789", "bytes 5-9/10"},
      {hdr({{"Range", "bytes=20-30"}}), 416, "invalid range: failed to overlap\n", "bytes */10"},
      {hdr({{"Range", "bytes=x"}}), 416, "invalid range\n", "bytes */10"},
      {hdr({{"Range", "bytes=0-9,0-9"}}), 200, "0123456789", ""},  // more than the file
      {hdr({{"If-Modified-Since", mod}}), 304, "", ""},
      {hdr({{"If-Modified-Since", before}}), 200, "0123456789", ""},
      {hdr({{"If-Unmodified-Since", before}}), 412, "", ""},
      {hdr({{"If-Unmodified-Since", mod}}), 200, "0123456789", ""},
      {hdr({{"Range", "bytes=0-0"}, {"If-Range", mod}}), 206, "0", "bytes 0-0/10"},
      {hdr({{"Range", "bytes=0-0"}, {"If-Range", before}}), 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto w = get(fs, "/data.bin", c.headers);
    // Needs at least one header in each row; a row with two is described by one of them only.
    std::string desc = c.headers.fields().front().first + ": " + c.headers.fields().front().second;
    EXPECT_EQ(w.code, c.code) << desc;
    EXPECT_EQ(w.body, c.body) << desc;
    EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange) << desc;
  }
  // Two ranges of two bytes ask for 4 of 10 bytes, less than the file, so they are answered in
  // parts, unlike "0-9,0-9" above.
  auto multi = get(fs, "/data.bin", hdr({{"Range", "bytes=0-1,8-9"}}));
  EXPECT_EQ(multi.code, 206);
  EXPECT_TRUE(multi.headers.get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\n"), std::string::npos);
  // The blank line ends the part's own headers, bytes 8-9 follow, and the last line break belongs
  // to the next boundary.
  EXPECT_NE(multi.body.find("\r\n\r\n89\r\n"), std::string::npos);
  EXPECT_EQ(multi.headers.get("Content-Length"), std::to_string(multi.body.size()));
  auto head = get(fs, "/data.bin", {}, "HEAD");
  EXPECT_EQ(head.headers.get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

TEST(FileServer, DirectoryRootStaysConfined) {
  testutil::TempDir outside, root;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(outside.file("secret.txt")) << "secret";
  std::ofstream(root.file("page.html")) << "<p>hi</p>";
  std::filesystem::create_directory(root.file("sub"));
  std::ofstream(root.file("sub/index.html")) << "sub index";
  std::filesystem::create_symlink(outside.file("secret.txt"), root.file("escape.txt"));
  // Names the outside folder as a sibling of the root, so the link reaches it only while both
  // temporary folders have the same parent.
  std::filesystem::create_symlink("../" + std::filesystem::path(outside.path()).filename().string(),
                                  root.file("updir"));
  std::filesystem::create_symlink("page.html", root.file("alias.html"));
  std::string outsideName = std::filesystem::path(outside.path()).filename().string();
  struct Case {
    std::string target;
    int code;          // with openat2's RESOLVE_BENEATH
    int noLinksCode;   // opening element by element with O_NOFOLLOW
    std::string body;
  } cases[] = {
      {"/page.html", 200, 200, "<p>hi</p>"},
      {"/alias.html", 200, 404, "<p>hi</p>"},  // a link that stays inside
      {"/sub/", 200, 200, "sub index"},
      {"/escape.txt", 404, 404, "404 page not found\n"},
      {"/updir/secret.txt", 404, 404, "404 page not found\n"},
  };
  // Only the alias row tells the modes apart. Its 200 needs a kernel with openat2, as kBeneath
  // otherwise falls back to following no links.
  for (DirResolve resolve : {DirResolve::kBeneath, DirResolve::kNoLinks}) {
    auto fs = DirFileSystem::open(root.path(), resolve);
    ASSERT_TRUE(fs);
    bool noLinks = resolve == DirResolve::kNoLinks;
    for (const auto& c : cases) {
      auto w = get(**fs, c.target);
      int code = noLinks ? c.noLinksCode : c.code;
      EXPECT_EQ(w.code, code) << c.target << (noLinks ? " (no links)" : "");
      if (code == 200) {
        EXPECT_EQ(w.body, c.body) << c.target;
      }
    }
    // Opened without serveFileSystem, so the root's own check must refuse the path. The next one
    // goes down one level and up two, ending beside the root as well.
    EXPECT_FALSE((*fs)->open("../" + outsideName + "/secret.txt"));
    EXPECT_FALSE((*fs)->open("sub/../../" + outsideName + "/secret.txt"));
    EXPECT_FALSE((*fs)->open(outside.file("secret.txt")));  // absolute
  }
  EXPECT_FALSE(DirFileSystem::open(root.file("nothing")));

  Request r;
  ResponseRecorder w;
  serveFilePath(r, w, root.file("page.html"));
  EXPECT_EQ(w.body, "<p>hi</p>");
  ResponseRecorder dir;
  // The folder has an index.html, yet the answer is 404: serveFilePath neither lists a folder nor
  // looks for its index.
  serveFilePath(r, dir, root.file("sub"));
  EXPECT_EQ(dir.code, 404);
}

}  // namespace
}  // namespace vantle
