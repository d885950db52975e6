/*
 * Implements the header list, URL and query coding, request state, date forms and simple replies
 * that the HTTP types share. A request's setters come first: setTarget splits and decodes the
 * request line's target, and the body setters install a reader together with its declared length.
 * Handlers then pull the body through read or readBody, while query parameters are parsed lazily
 * from the raw query and cached until the target changes. Reply helpers work only through
 * ResponseWriter and put their headers in place before WriteHeader, since a writer may send the
 * head at any later call.
 */
#include "agent/platform/net/http_types.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace vantle {
namespace {

// Touches only ASCII letters, so the result does not depend on the locale and bytes above 127
// compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strchr also matches the string's terminator, so NUL needs its own test or it would pass as a
// token character.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Returns -1 for a character that is no hex digit; callers must test for it before combining
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Keeps unreserved bytes, and in a path also its delimiters. "%" is never kept, so text that is
// already encoded gets encoded again: "%20" becomes "%2520".
std::string escape(std::string_view s, bool path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The unsigned copy keeps the table index within 0 to 15; a negative char would shift to a
    // negative index. Byte 0xE9 gives 14 and 9, so "%E9".
    auto c = static_cast<unsigned char>(ch);
    bool keep = unreserved(ch) ||
                (path && std::strchr("/:@!$&'()*+,;=", ch) != nullptr && ch != '\0');
    if (keep) {
      out += ch;
    } else if (!path && ch == ' ') {
      // Only query values write a blank as "+"; in a path "+" stands for itself, so a blank there
      // becomes "%20".
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An absent field and one with an empty value both give ""; use has to tell them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

// Overwrites the first match in place, so the field keeps its position and its existing spelling,
// not the spelling of `name`. Without a match the field goes to the end.
void Headers::set(std::string_view name, std::string_view value) {
  for (auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) {
      f.second = std::string(value);
      // Drop any later duplicates so that exactly one field remains.
      auto rest = std::remove_if(&f + 1, fields_.data() + fields_.size(),
                                 [&](const Field& g) { return equalsIgnoreCase(g.first, name); });
      // remove_if ran on raw pointers, so its result is turned into an offset to get an iterator.
      // The erase invalidates the loop's iterators, hence the return right after it.
      fields_.erase(fields_.begin() + (rest - fields_.data()), fields_.end());
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// A letter is raised at the start and after each dash, and lowered elsewhere: "x-REQUEST-id"
// becomes "X-Request-Id".
std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// For a code not listed, ConnWriter::head still writes a status line, with nothing after the space
// that follows the number.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Result<size_t> StringBodyReader::read(char* data, size_t size) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0, which
  // signals the end of the body.
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(data, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> readAll(BodyReader& reader, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t want = sizeof buf;
    // Asks for at most one byte past the limit, enough to tell a full body from an oversized one.
    // With limit 10 the first request is for 11 bytes; after 10 arrive, the next is for 1. As out
    // never exceeds the limit here, want stays at least 1, and a 0 from the reader really means
    // the end.
    if (out.size() + want > limit + 1) want = limit + 1 - out.size();
    auto n = reader.read(buf, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return fail("body too large", std::string(kTooLarge));
  }
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%4" i + 2 equals the size and decoding fails, while "%41"
      // passes and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapePath(std::string_view path) { return escape(path, true); }
std::string escapeQueryValue(std::string_view value) { return escape(value, false); }

// Splits before decoding, so an encoded separator stays data: "a=1%262&b=3" gives a as "1&2" and b
// as "3".
QueryValues parseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A pair holding a raw ";" is dropped whole, not split: "a=1;b=2&c=3" yields only c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Request::query(std::string_view name) const {
  const auto& q = queryValues();
  auto it = q.find(name);
  return it == q.end() ? std::string{} : it->second;
}

// Fills the cache from a const method without a lock, so threads sharing a request must not race
// on the first call. The reference holds until setTarget resets the cache.
const QueryValues& Request::queryValues() const {
  if (!query_) query_ = parseQuery(rawQuery_);
  return *query_;
}

Result<size_t> Request::read(char* data, size_t size) {
  if (!body_) return size_t{0};
  return body_->read(data, size);
}

Result<std::string> Request::readBody(size_t limit) {
  if (!body_) return std::string{};
  // A declared length past the limit is refused before a byte is asked for, so a client
  // waiting on "100 Continue" gets the error instead of a connection cut mid-upload.
  if (contentLength_ && *contentLength_ > limit) return fail("body too large", std::string(kTooLarge));
  // Counts the bytes as they come, which is the only check when no length was declared. Bytes
  // already taken through read are not in the result.
  return readAll(*body_, limit);
}

void Request::setBody(std::string body) {
  // The size must be taken before the next line moves the string away.
  contentLength_ = body.size();
  body_ = std::make_unique<StringBodyReader>(std::move(body));
}

void Request::setBodyReader(std::unique_ptr<BodyReader> reader, std::optional<uint64_t> length) {
  body_ = std::move(reader);
  contentLength_ = length;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// Overwrites an existing name, so each name has one entry; unlike headers, names compare with
// case.
void Request::setPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

Status Request::setTarget(std::string_view target) {
  target_ = std::string(target);
  std::string_view t = target;
  authority_.clear();
  if (!t.starts_with("/")) {
    // Absolute form: "http://host:port/path?q" or "*" (OPTIONS).
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return fail("malformed request target");
    size_t slash = t.find_first_of("/?", scheme + 3);
    std::string_view authority = t.substr(scheme + 3, slash == std::string_view::npos ? std::string_view::npos : slash - scheme - 3);
    // Any user part ("user@host") is not part of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("malformed request target");
    authority_ = std::string(authority);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  rawQuery_ = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  if (p.empty()) p = "/";
  if (!p.starts_with("/")) return fail("malformed request target");
  auto decoded = percentDecode(p);
  // No file name holds a NUL: the open would stop there while the name's type is read
  // from the whole ("a.txt%00.html").
  if (!decoded || decoded->find('\0') != std::string::npos) return fail("malformed request path");
  // Keeps what decoding loses: "/a%2Fb" and "/a/b" have the same path_ but differ here.
  rawPath_ = std::string(p);
  path_ = std::move(*decoded);
  // Drops the parameters cached from the previous target; queryValues would otherwise go on
  // returning them.
  query_.reset();
  return {};
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                 "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (const char* form : kForms) {
    // Each form starts from a cleared tm, because a failed strptime may have filled some fields
    // already.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The form must use up the whole text, so trailing characters make it fail.
    if (end && *end == '\0') {
      // timegm reads the fields as UTC, where mktime would apply the local time zone.
      return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
  }
  return std::nullopt;
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // A length set earlier for the intended reply would not match the error text.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

// Adds a short HTML link only for GET, and only if the handler set no Content-Type of its own;
// HEAD gets the same type without the body.
void redirect(Request& r, ResponseWriter& w, std::string_view url, int status) {
  w.Header().set("Location", url);
  bool hadType = w.Header().has("Content-Type");
  if (!hadType && (r.method() == "GET" || r.method() == "HEAD")) {
    w.Header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method() == "GET") {
    std::string body = "<a href=\"";
    // Escapes the URL for the quoted href, so a quote cannot end the attribute: "/a?x=1&y=2" is
    // written as "/a?x=1&amp;y=2". The Location header keeps the URL unescaped.
    for (char c : url) {
      switch (c) {
        case '<': body += "&lt;"; break;
        case '>': body += "&gt;"; break;
        case '&': body += "&amp;"; break;
        case '"': body += "&#34;"; break;
        case '\'': body += "&#39;"; break;
        default: body += c;
      }
    }
    body += "\">";
    body += statusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

// 0 means no status yet, so the first one stays, including the 200 that Write or Flush implies.
void ResponseRecorder::WriteHeader(int status) {
  if (code == 0) code = status;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (code == 0) code = 200;
  body.append(data);
  return {};
}

Status ResponseRecorder::Flush() {
  if (code == 0) code = 200;
  ++flushes;
  return {};
}

}  // namespace vantle
