#include "agent/platform/net/multipart.h"
#include "agent/platform/fs.h"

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

// headersOf: the header lines of a part's header block (each ends in CRLF).
Headers headersOf(std::string_view block) {
  Headers h;
  while (!block.empty()) {
    size_t nl = block.find("\r\n");
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    h.add(line.substr(0, colon), v);
  }
  return h;
}

// formBoundary: the boundary of a multipart/form-data Content-Type.
Result<std::string> formBoundary(const std::string& type) {
  std::string mediaType = type.substr(0, type.find(';'));
  while (!mediaType.empty() && mediaType.back() == ' ') mediaType.pop_back();
  if (!equalsIgnoreCase(mediaType, "multipart/form-data")) {
    return fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = paramOf(type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return fail("no multipart boundary param in Content-Type");
  return *boundary;
}

// FormMemory: the form's memory allowance and what its parts have used of it.
struct FormMemory {
  size_t maxMemory;
  std::string spillDir;
  uint64_t files = 0;
  uint64_t text = 0;
};

// PartSink: takes one part's bytes: a text field's value, or a file part that stays in
// memory while the form's allowance lasts and goes to a temporary file after.
class PartSink {
 public:
  PartSink(MultipartForm& form, FormMemory& memory, Headers header)
      : form_(form), memory_(memory), header_(std::move(header)) {
    std::string disp = header_.get("Content-Disposition");
    field_ = paramOf(disp, "name").value_or("");
    fileName_ = paramOf(disp, "filename");
  }
  ~PartSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;

  Status write(std::string_view bytes) {
    if (!fileName_) {
      memory_.text += bytes.size();
      if (memory_.text > memory_.maxMemory + kTextAllowance) return fail("multipart: message too large", std::string(kTooLarge));
      value_.append(bytes);
      return {};
    }
    file_.size += bytes.size();
    if (fd_ < 0 && memory_.files + file_.size <= memory_.maxMemory) {
      file_.data.append(bytes);
      return {};
    }
    if (fd_ < 0) {
      if (auto st = spill(); !st) return st;
    }
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) return std::unexpected(Error::fromErrno("multipart: write temporary file", errno));
      off += static_cast<size_t>(n);
    }
    return {};
  }

  // addToForm: adds the finished part to the form.
  void addToForm() {
    if (!fileName_) {
      form_.values.emplace(field_, std::move(value_));
      return;
    }
    file_.field = field_;
    size_t slash = fileName_->find_last_of("/\\");
    file_.fileName = slash == std::string::npos ? *fileName_ : fileName_->substr(slash + 1);
    file_.contentType = header_.get("Content-Type");
    file_.header = header_;
    if (file_.tempPath.empty()) {
      memory_.files += file_.size;
      form_.files.push_back(std::move(file_));
    } else {
      form_.files.back() = std::move(file_);
    }
  }

 private:
  // spill: moves the bytes held so far to a new temporary file.
  Status spill() {
    const std::string dir =
        memory_.spillDir.empty() ? std::filesystem::temp_directory_path().string() : memory_.spillDir;
    std::string tmpl = joinPath(dir, std::string(kMultipartSpillPrefix) + "XXXXXX");
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(Error::fromErrno("multipart: create temporary file", errno));
    file_.tempPath = tmpl;
    form_.files.push_back(FormFile{});  // placeholder so the destructor removes the file
    form_.files.back().tempPath = tmpl;
    std::string held = std::move(file_.data);
    file_.data.clear();
    if (::write(fd_, held.data(), held.size()) != static_cast<ssize_t>(held.size())) {
      return std::unexpected(Error::fromErrno("multipart: write temporary file", errno));
    }
    return {};
  }

  MultipartForm& form_;
  FormMemory& memory_;
  Headers header_;
  std::string field_;
  std::optional<std::string> fileName_;  // set for a file part
  FormFile file_;
  std::string value_;
  int fd_ = -1;
};

// Parser: the body read in steps: the preamble, then per part its delimiter line, its
// header and its bytes, up to the closing delimiter.
class Parser {
 public:
  Parser(Request& r, std::string boundary, uint64_t maxBody)
      : r_(r), delim_("\r\n--" + boundary), maxBody_(maxBody) {}

  // skipPreamble: reads past the first delimiter; bytes before it are a preamble.
  Status skipPreamble() {
    // The first delimiter may come without its leading line break.
    buf_ = "\r\n";
    for (;;) {
      size_t at = buf_.find(delim_, pos_);
      if (at != std::string::npos) {
        pos_ = at + delim_.size();
        return {};
      }
      if (buf_.size() > delim_.size()) pos_ = buf_.size() - delim_.size();
      compact();
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("multipart: NextPart: EOF");
    }
  }

  // nextPart: reads the rest of a delimiter's line: false for the closing "--", true when
  // a part follows.
  Result<bool> nextPart() {
    auto ok = need(2);
    if (!ok) return ok;
    if (!*ok) return fail("multipart: unexpected end of body");
    if (buf_.compare(pos_, 2, "--") == 0) return false;
    size_t eol;
    while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > 256) return fail("multipart: bad delimiter line");
      if (auto st = fillBeforeEnd(); !st) return std::unexpected(st.error());
    }
    if (buf_.find_first_not_of(" \t", pos_) != eol) return fail("multipart: bad delimiter line");
    pos_ = eol + 2;
    return true;
  }

  // partHeader: the header block of the part that starts here.
  Result<Headers> partHeader() {
    size_t end;
    for (;;) {
      end = buf_.find("\r\n\r\n", pos_ >= 2 ? pos_ - 2 : 0);
      if (end != std::string::npos && end + 2 >= pos_) break;
      if (buf_.size() - pos_ > kMaxPartHeader) return fail("multipart: part header too large");
      if (auto st = fillBeforeEnd(); !st) return std::unexpected(st.error());
    }
    Headers h = headersOf(std::string_view(buf_.data() + pos_, end + 2 > pos_ ? end + 2 - pos_ : 0));
    pos_ = end + 4;
    return h;
  }

  // copyPart: hands the part's bytes to `sink` up to the next delimiter, holding back
  // what may be the start of one.
  Status copyPart(PartSink& sink) {
    for (;;) {
      size_t at = buf_.find(delim_, pos_);
      if (at != std::string::npos) {
        auto st = sink.write(std::string_view(buf_).substr(pos_, at - pos_));
        pos_ = at + delim_.size();
        return st;
      }
      size_t keep = delim_.size() - 1;
      if (buf_.size() - pos_ > keep) {
        size_t n = buf_.size() - pos_ - keep;
        if (auto st = sink.write(std::string_view(buf_).substr(pos_, n)); !st) return st;
        pos_ += n;
      }
      compact();
      if (auto st = fillBeforeEnd(); !st) return st;
    }
  }

 private:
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

  // fillBeforeEnd: reads more of the body, which must not end here.
  Status fillBeforeEnd() {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail("multipart: unexpected end of body");
    return {};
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

Result<MultipartForm> parseMultipartForm(Request& r, size_t maxMemory, uint64_t maxBody,
                                         const std::string& spillDir) {
  auto boundary = formBoundary(r.header("Content-Type"));
  if (!boundary) return std::unexpected(boundary.error());
  if (auto len = r.contentLength(); len && *len > maxBody) {
    return fail("multipart: body too large", std::string(kTooLarge));
  }
  Parser p(r, *boundary, maxBody);
  MultipartForm form;
  FormMemory memory{.maxMemory = maxMemory, .spillDir = spillDir};
  if (auto st = p.skipPreamble(); !st) return std::unexpected(st.error());
  for (;;) {
    auto more = p.nextPart();
    if (!more) return std::unexpected(more.error());
    if (!*more) return form;
    auto header = p.partHeader();
    if (!header) return std::unexpected(header.error());
    PartSink part(form, memory, std::move(*header));
    if (auto st = p.copyPart(part); !st) return std::unexpected(st.error());
    part.addToForm();
  }
}

}  // namespace vantle
