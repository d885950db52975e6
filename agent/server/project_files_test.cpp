/*
 * Drives the file browsing and upload handlers directly, with requests built in memory and a
 * ResponseRecorder taking the reply, so no server or router takes part. The ProjectFiles tests
 * share a fixture that lays out one project named "app" and go through get(). The Upload tests
 * make their own folders and go through upload(), whose body reader also watches a temporary
 * folder while the handler reads. Expected bodies are compared in full in many places, so a change
 * of key order, wording or the final line feed breaks them.
 */
#include "agent/server/project_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "agent/server/uploads.h"

namespace vantle::server {
namespace {

using vantle::testing::TempDir;

struct Reply {
  int status;
  std::string body;
  Headers headers;
};

// Picks the handler by the content flag and returns copies of what it recorded. The target check
// is an EXPECT because gtest's ASSERT macros work only in functions returning void.
Reply get(const ProjectRoots& roots, bool content, std::string_view project,
          std::string_view path, std::string method = "GET") {
  Request r;
  // Both values are escaped so that "../", a slash or a NUL byte reaches the handler as part of
  // the value instead of changing the query.
  EXPECT_TRUE(r.setTarget(std::string(content ? "/v2/files/content" : "/v2/files") +
                          "?project=" + escapeQueryValue(project) +
                          "&path=" + escapeQueryValue(path)));
  r.setMethod(std::move(method));
  ResponseRecorder w;
  content ? handleFileContent(roots, r, w) : handleFiles(roots, r, w);
  return {w.code, w.body, w.headers};
}

class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    roots.projectsDir = dir.path();
    const std::string p = dir / "app";
    // Of these, .venv and node_modules are hidden by name and .config by its leading dot, which
    // leaves build and src in a listing.
    for (std::string_view d : {".venv", "build", "node_modules", "src", ".config"}) {
      ASSERT_TRUE(mkdirAll(p + "/" + std::string(d), 0755));
    }
    // The contents are 5, 6 and 7 bytes long, the sizes the listing test expects.
    ASSERT_TRUE(writeAtomicFile(p + "/.env", "KEY=1", 0644));
    ASSERT_TRUE(writeAtomicFile(p + "/Main.CPP", "int x;", 0644));
    ASSERT_TRUE(writeAtomicFile(p + "/README", "read me", 0644));
    ASSERT_TRUE(writeAtomicFile(dir / "secret.txt", "secret", 0644));
    // The link sits inside the project but points to a file beside it, so following it would leave
    // "app".
    ASSERT_EQ(::symlink((dir / "secret.txt").c_str(), (p + "/leak.txt").c_str()), 0);
  }

  TempDir dir;
  ProjectRoots roots;
};

TEST_F(ProjectFiles, ListsFoldersFirstWithoutHiddenFolders) {
  Reply r = get(roots, false, "app", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = jsonParse(r.body);
  ASSERT_TRUE(v && v->is_array()) << r.body;
  std::vector<std::string> rows;
  for (const auto& e : v->as_array()) {
    const auto& o = e.as_object();
    std::string row = std::string(o.at("name").as_string()) + " " +
                      std::string(o.at("type").as_string());
    if (o.contains("ext")) row += " ." + std::string(o.at("ext").as_string());
    // A folder's size depends on the file system, so it is left out of the compared row; the check
    // on the raw body below covers that the key is there.
    if (o.at("type") == "file") row += " " + std::to_string(o.at("size").to_number<int64_t>());
    rows.push_back(row);
  }
  // leak.txt is the link itself, not what it points to: its size is the link's.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "build dir", "src dir", ".env file .env 5", "Main.CPP file .CPP 6",
                      "README file 7",
                      "leak.txt file .txt " + std::to_string((dir / "secret.txt").size())}));
  EXPECT_TRUE(r.body.find(R"("name":"build","type":"dir","size":)") != std::string::npos);
  // The fixture puts nothing in src: an empty folder is an empty array, not null or an error.
  EXPECT_EQ(get(roots, false, "app", "src").body, "[]\n");
  EXPECT_EQ(get(roots, false, ".", "").status, 200);  // the projects folder itself
}

TEST_F(ProjectFiles, RefusesWhatLeavesTheProject) {
  // Each case gives the endpoint, the two query values and the exact reply. The last path has its
  // length spelled out, 6 + 1 + 1 = 8 bytes, because a plain literal would end at the NUL and ask
  // for README, which exists and would succeed.
  struct Case {
    bool content;
    std::string_view project, path;
    int status;
    std::string_view body;
  } cases[] = {
      {false, "..old", "", 400, R"({"error":"invalid path"})"},
      {false, "../x", "", 400, R"({"error":"invalid path"})"},
      {false, "/etc", "", 400, R"({"error":"invalid path"})"},
      {false, "app", "../secret.txt", 400, R"({"error":"invalid path"})"},
      {false, "app", "README", 400, R"({"error":"cannot read directory"})"},
      {true, "app", "leak.txt", 400, R"({"error":"invalid path"})"},
      {true, "app", "src", 400, R"({"error":"not a file"})"},
      {true, "app", "missing", 400, R"({"error":"invalid path"})"},
      {true, "app", std::string_view("README\0x", 8), 400, R"({"error":"invalid path"})"},
  };
  for (const Case& c : cases) {
    Reply r = get(roots, c.content, c.project, c.path);
    EXPECT_EQ(r.status, c.status) << c.project << " " << c.path;
    EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.project << " " << c.path;
  }
  // README is readable by GET, so the 405 comes from the method alone; its body is plain text,
  // unlike the JSON refusals above.
  Reply wrong = get(roots, true, "app", "README", "POST");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method not allowed\n");
}

TEST_F(ProjectFiles, ContentUpTo512KiBAsTextAndRawImages) {
  const std::string p = dir / "app";
  ASSERT_TRUE(writeAtomicFile(p + "/fits.txt", std::string(kMaxFileContent, 'a'), 0644));
  // One byte past the limit, to pin the boundary: 524288 bytes are returned as text, 524289 are
  // not.
  ASSERT_TRUE(writeAtomicFile(p + "/big.txt", std::string(kMaxFileContent + 1, 'a'), 0644));
  // The capital extension shows that the content endpoint ignores letter case when it looks for
  // images, while the listing keeps ".CPP" as written.
  ASSERT_TRUE(writeAtomicFile(p + "/pic.PNG", "\x89PNG\r\n\x1a\n", 0644));
  ASSERT_TRUE(writeAtomicFile(p + "/draw.svg", "<svg/>", 0644));

  Reply fits = get(roots, true, "app", "fits.txt");
  ASSERT_EQ(fits.status, 200);
  auto v = jsonParse(fits.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("size"), 524288);
  EXPECT_EQ(v->at("ext"), "txt");
  EXPECT_EQ(v->at("content").as_string().size(), kMaxFileContent);

  Reply big = get(roots, true, "app", "big.txt");
  // Too large is reported in the body, with the real size, and not by the status.
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, "{\"error\":\"too_large\",\"size\":524289}\n");

  Reply readme = get(roots, true, "app", "README");
  EXPECT_EQ(readme.body, "{\"content\":\"read me\",\"ext\":\"\",\"size\":7}\n");

  Reply png = get(roots, true, "app", "pic.PNG");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.headers.get("Content-Disposition"), "");
  EXPECT_EQ(png.headers.get("X-Content-Type-Options"), "nosniff");

  Reply svg = get(roots, true, "app", "draw.svg");
  EXPECT_EQ(svg.body, "<svg/>");
  EXPECT_EQ(svg.headers.get("Content-Disposition"), "attachment");
}

// A multipart body whose reader notes how many temporary files exist while it is read.
class WatchingBody : public BodyReader {
 public:
  WatchingBody(std::string data, std::string tmp) : data_(std::move(data)), tmp_(std::move(tmp)) {}
  // Counts the files before handing out each piece, since a temporary file is gone again by the
  // time the handler returns. Returns 0 at the end of the data, and otherwise at most n bytes.
  Result<size_t> read(char* out, size_t n) override {
    if (auto names = listDir(tmp_)) mostTempFiles = std::max(mostTempFiles, names->size());
    if (pos_ == data_.size()) return 0;
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out);
    pos_ += n;
    return n;
  }
  size_t mostTempFiles = 0;  // the most files seen in the temporary folder during the read

 private:
  std::string data_, tmp_;
  size_t pos_ = 0;
};

// Builds a form with a single file part. The boundary XB must match the Content-Type header that
// upload() sets.
std::string multipart(std::string_view field, std::string_view fileName, std::string_view data) {
  return "--XB\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=\"" + std::string(fileName) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) +
         "\r\n--XB--\r\n";
}

// Filled through a reference, because upload() uses ASSERT macros and so cannot return a value.
struct UploadRun {
  ResponseRecorder w;
  size_t tempFiles = 0;
};

void upload(const std::string& dir, const std::string& tmp, const std::string& body,
            const UploadLimits& limits, UploadRun& out) {
  Request r;
  ASSERT_TRUE(r.setTarget("/v2/upload"));
  r.setMethod("POST");
  r.headers().set("Content-Type", "multipart/form-data; boundary=XB");
  auto reader = std::make_unique<WatchingBody>(body, tmp);
  // The request takes over the reader below, so this pointer is good only while r keeps it; the
  // count is read before r goes out of scope.
  WatchingBody* watch = reader.get();
  r.setBodyReader(std::move(reader), body.size());
  handleUpload(dir, r, out.w, limits);
  out.tempFiles = watch->mostTempFiles;
}

TEST(Upload, LargePartSpillsToDiskAndIsStoredWhole) {
  TempDir dir;
  vantle::testing::ScopedEnv env;
  ASSERT_TRUE(mkdirAll(dir / "tmp", 0700));
  ASSERT_TRUE(mkdirAll(dir / "up", 0755));
  // A temporary folder of its own keeps the stored upload out of the count.
  env.set("TMPDIR", dir / "tmp");
  std::string data;
  // Gives 88890 digits and 20000 commas, 108890 bytes, far above the 1024 kept in memory. The
  // running numbers make a lost or swapped piece show up in the comparison.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",";

  UploadRun run;
  upload(dir / "up", dir / "tmp", multipart("file", "photo.JPG", data), {.memory = 1024}, run);
  ASSERT_EQ(run.w.code, 200) << run.w.body;
  EXPECT_EQ(run.tempFiles, 1u);  // the part waited in a temporary file
  EXPECT_TRUE(listDir(dir / "tmp")->empty());  // and that is gone with the request
  auto reply = jsonParse(run.w.body);
  ASSERT_TRUE(reply);
  std::string name(reply->at("filename").as_string());
  // A 36-character UUID plus ".jpg": the client's file name is dropped and its extension put in
  // lower case.
  EXPECT_EQ(name.size(), 36u + 4u);
  EXPECT_TRUE(name.ends_with(".jpg"));
  EXPECT_EQ(std::string(reply->at("path").as_string()), joinPath(dir / "up", name));
  EXPECT_EQ(std::string(reply->at("url").as_string()), "/uploads/" + name);
  EXPECT_EQ(*readFile(joinPath(dir / "up", name)), data);

  // Served back inline as an image, and a text upload as a download.
  Request back;
  ASSERT_TRUE(back.setTarget("/uploads/" + name));
  ResponseRecorder served;
  handleUploads(dir / "up", back, served);
  EXPECT_EQ(served.body, data);
  EXPECT_EQ(served.headers.get("Content-Disposition"), "");
}

TEST(Upload, RefusalsLeaveNoFile) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "up", 0755));
  struct Case {
    std::string body;
    UploadLimits limits;
    int status;
    std::string_view reply;
  } cases[] = {
      {multipart("file", "a.png", std::string(5000, 'x')), {.maxBody = 4096}, 413,
       R"({"error":"File too large"})"},
      {"not a form", {}, 413, R"({"error":"File too large"})"},
      {multipart("other", "a.png", "x"), {}, 400, R"({"error":"No file"})"},
  };
  for (const Case& c : cases) {
    UploadRun run;
    upload(dir / "up", dir.path(), c.body, c.limits, run);
    EXPECT_EQ(run.w.code, c.status);
    EXPECT_EQ(run.w.body, std::string(c.reply) + "\n");
  }
  // Checked after all the cases, so a file left by any of them fails here.
  EXPECT_TRUE(listDir(dir / "up")->empty());

  UploadRun bare;
  upload(dir / "up", dir.path(), multipart("file", "README", "x"), {}, bare);
  auto reply = jsonParse(bare.w.body);
  ASSERT_TRUE(reply) << bare.w.body;
  EXPECT_EQ(reply->at("filename").as_string().size(), 36u);  // no extension: the bare UUID
}

// The uploads folder replaced by a link (to anywhere) is neither written nor read through.
TEST(Upload, FolderReplacedByALinkIsNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "elsewhere", 0755));
  ASSERT_TRUE(writeAtomicFile(dir / "elsewhere/x.png", "PNG", 0644));
  // "up" is itself the link, so the handlers are given a path whose last component must not be
  // followed.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "up").c_str()), 0);

  UploadRun run;
  upload(dir / "up", dir.path(), multipart("file", "a.png", "data"), {}, run);
  EXPECT_EQ(run.w.code, 500) << run.w.body;
  // The one entry is x.png, written above.
  EXPECT_EQ(listDir(dir / "elsewhere")->size(), 1u);  // nothing written there

  Request r;
  ASSERT_TRUE(r.setTarget("/uploads/x.png"));
  ResponseRecorder served;
  handleUploads(dir / "up", r, served);
  // x.png does exist behind the link, so the 404 comes from refusing the folder and not from a
  // missing file.
  EXPECT_EQ(served.code, 404);
  EXPECT_EQ(served.body, "404 page not found\n");
}

}  // namespace
}  // namespace vantle::server
