#include "agent/platform/net/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vantle {
namespace {

constexpr size_t kMaxPartHeader = 10 * 1024;
constexpr uint64_t kTextAllowance = 10u << 20;

class FdReader : public BodyReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  Result<size_t> read(char* data, size_t size) override {
    ssize_t n = ::read(fd_, data, size);
    if (n < 0) return std::unexpected(Error::fromErrno("read upload part", errno));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// paramOf: a parameter of a header value such as `form-data; name="file"; filename="a.png"`.
std::optional<std::string> paramOf(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(value.substr(i, eq - i));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      ++j;
    } else {
      while (j < value.size() && value[j] != ';') v += value[j++];
      while (!v.empty() && v.back() == ' ') v.pop_back();
    }
    if (equalsIgnoreCase(name, key)) return v;
    i = value.find(';', j);
  }
  return std::nullopt;
}

class Parser {
 public:
  Parser(Request& r, std::string boundary, uint64_t maxBody)
      : r_(r), delim_("\r\n--" + boundary), maxBody_(maxBody) {}

  // fill: reads more of the body; false at its end.
  Result<bool> fill() {
    char tmp[32768];
    auto n = r_.read(tmp, sizeof tmp);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    total_ += *n;
    if (total_ > maxBody_) return fail("multipart: body too large", std::string(kTooLarge));
    buf_.append(tmp, *n);
    return true;
  }

  // need: makes at least `n` bytes available; false at the end of the body.
  Result<bool> need(size_t n) {
    while (buf_.size() - pos_ < n) {
      compact();
      auto more = fill();
      if (!more) return more;
      if (!*more) return false;
    }
    return true;
  }

  void compact() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  Request& r_;
  std::string delim_;  // CRLF "--" boundary
  uint64_t maxBody_;
  uint64_t total_ = 0;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<BodyReader>> FormFile::open() const {
  if (tempPath.empty()) return std::unique_ptr<BodyReader>(new StringBodyReader(data));
  int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + tempPath, errno));
  return std::unique_ptr<BodyReader>(new FdReader(fd));
}

MultipartForm::~MultipartForm() {
  for (const auto& f : files) {
    if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
  }
}

std::string MultipartForm::value(std::string_view field) const {
  auto it = values.find(field);
  return it == values.end() ? std::string{} : it->second;
}

const FormFile* MultipartForm::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<MultipartForm> parseMultipartForm(Request& r, size_t maxMemory, uint64_t maxBody) {
  std::string type = r.header("Content-Type");
  std::string mediaType = type.substr(0, type.find(';'));
  while (!mediaType.empty() && mediaType.back() == ' ') mediaType.pop_back();
  if (!equalsIgnoreCase(mediaType, "multipart/form-data")) {
    return fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = paramOf(type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return fail("no multipart boundary param in Content-Type");
  if (auto len = r.contentLength(); len && *len > maxBody) {
    return fail("multipart: body too large", std::string(kTooLarge));
  }
  Parser p(r, *boundary, maxBody);
  MultipartForm form;
  uint64_t memUsed = 0, textUsed = 0;
  // The first delimiter may come without its leading line break.
  p.buf_ = "\r\n";
  const std::string& delim = p.delim_;
  for (;;) {
    // Find the next delimiter; bytes before the first one are a preamble.
    size_t at;
    for (;;) {
      at = p.buf_.find(delim, p.pos_);
      if (at != std::string::npos) break;
      if (p.buf_.size() > delim.size()) p.pos_ = p.buf_.size() - delim.size();
      p.compact();
      auto more = p.fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: NextPart: EOF");
    }
    p.pos_ = at + delim.size();
    break;
  }
  for (;;) {
    // After a delimiter: "--" ends the body, else a line break starts a part.
    auto ok = p.need(2);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return fail("multipart: unexpected end of body");
    if (p.buf_.compare(p.pos_, 2, "--") == 0) return form;
    size_t eol;
    for (;;) {
      eol = p.buf_.find("\r\n", p.pos_);
      if (eol != std::string::npos) break;
      if (p.buf_.size() - p.pos_ > 256) return fail("multipart: bad delimiter line");
      auto more = p.fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: unexpected end of body");
    }
    if (p.buf_.find_first_not_of(" \t", p.pos_) != eol) return fail("multipart: bad delimiter line");
    p.pos_ = eol + 2;
    // Part header.
    size_t end;
    for (;;) {
      end = p.buf_.find("\r\n\r\n", p.pos_ >= 2 ? p.pos_ - 2 : 0);
      if (end != std::string::npos && end + 2 >= p.pos_) break;
      if (p.buf_.size() - p.pos_ > kMaxPartHeader) return fail("multipart: part header too large");
      auto more = p.fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: unexpected end of body");
    }
    Headers ph;
    std::string_view block(p.buf_.data() + p.pos_, end + 2 > p.pos_ ? end + 2 - p.pos_ : 0);
    while (!block.empty()) {
      size_t nl = block.find("\r\n");
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      ph.add(line.substr(0, colon), v);
    }
    p.pos_ = end + 4;
    std::string disp = ph.get("Content-Disposition");
    std::string field = paramOf(disp, "name").value_or("");
    auto fileName = paramOf(disp, "filename");
    bool isFile = fileName.has_value();
    FormFile f;
    std::string value;
    int fd = -1;
    auto sink = [&](std::string_view bytes) -> Status {
      if (!isFile) {
        textUsed += bytes.size();
        if (textUsed > maxMemory + kTextAllowance) return fail("multipart: message too large", std::string(kTooLarge));
        value.append(bytes);
        return {};
      }
      f.size += bytes.size();
      if (fd < 0 && memUsed + f.size <= maxMemory) {
        f.data.append(bytes);
        return {};
      }
      if (fd < 0) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "multipart-XXXXXX").string();
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) return std::unexpected(Error::fromErrno("multipart: create temporary file", errno));
        f.tempPath = tmpl;
        form.files.push_back(FormFile{});  // placeholder so the destructor removes the file
        form.files.back().tempPath = tmpl;
        std::string held = std::move(f.data);
        f.data.clear();
        if (::write(fd, held.data(), held.size()) != static_cast<ssize_t>(held.size())) {
          return std::unexpected(Error::fromErrno("multipart: write temporary file", errno));
        }
      }
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) return std::unexpected(Error::fromErrno("multipart: write temporary file", errno));
        off += static_cast<size_t>(n);
      }
      return {};
    };
    Status st;
    for (;;) {
      size_t at = p.buf_.find(delim, p.pos_);
      if (at != std::string::npos) {
        st = sink(std::string_view(p.buf_).substr(p.pos_, at - p.pos_));
        p.pos_ = at + delim.size();
        break;
      }
      size_t keep = delim.size() - 1;
      if (p.buf_.size() - p.pos_ > keep) {
        size_t n = p.buf_.size() - p.pos_ - keep;
        st = sink(std::string_view(p.buf_).substr(p.pos_, n));
        if (!st) break;
        p.pos_ += n;
      }
      p.compact();
      auto more = p.fill();
      if (!more) {
        st = std::unexpected(more.error());
        break;
      }
      if (!*more) {
        st = fail("multipart: unexpected end of body");
        break;
      }
    }
    if (fd >= 0) ::close(fd);
    if (!st) return std::unexpected(st.error());
    if (isFile) {
      f.field = field;
      std::string name = *fileName;
      size_t slash = name.find_last_of("/\\");
      f.fileName = slash == std::string::npos ? name : name.substr(slash + 1);
      f.contentType = ph.get("Content-Type");
      f.header = ph;
      if (f.tempPath.empty()) {
        memUsed += f.size;
        form.files.push_back(std::move(f));
      } else {
        form.files.back() = std::move(f);
      }
    } else {
      form.values.emplace(field, std::move(value));
    }
  }
}

}  // namespace vantle
