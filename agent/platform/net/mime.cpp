/*
 * Names a content type in two independent ways: by looking a file extension up in a fixed table,
 * or by examining the first bytes of the content. The lookup gives an empty string for an
 * extension it doesn't list, while the examination always ends in some type, falling back to plain
 * text or binary. Neither keeps state between calls.
 */
#include "agent/platform/net/mime.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vantle {
namespace {

// Keys are lower case with their dot, because the lookup lowers its input and then compares whole
// strings.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".apk", "application/vnd.android.package-archive"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// htmlSig: a case-insensitive tag at the start followed by a blank or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the signature get this:
    // the '1' of "<H1" would become 0x11 and never match.
    if (sig[i] >= 'A' && sig[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != sig[i]) return false;
  }
  unsigned char next = static_cast<unsigned char>(data[sig.size()]);
  // The terminator keeps "<B" from matching "<BR>" or "<BODY>", so the order of the signatures
  // doesn't matter.
  return next == ' ' || next == '>';
}

}  // namespace

std::string contentTypeByExtension(std::string_view ext) {
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, t] : kTypes) {
    if (e == lower) return std::string(t);
  }
  return {};
}

std::string detectContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  size_t start = 0;
  while (start < data.size() && isWS(static_cast<unsigned char>(data[start]))) ++start;
  // Only the markup checks skip leading blanks; the signatures below must sit at byte 0.
  std::string_view text = data.substr(start);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    if (htmlSig(text, sig)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  using namespace std::string_view_literals;
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks come before the scan for control bytes, which would call UTF-16 text binary
  // for its zero bytes.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  // Without the sv suffix the literal would end at its first zero byte, leaving an empty prefix
  // that matches everything.
  if (starts("\x00\x00\x01\x00"sv)) return "image/x-icon";
  // Bytes 4 to 7 vary and are skipped; 14 is the 8 bytes before the tag plus its 6.
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OggS\x00"sv)) return "application/ogg";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("\x00\x61\x73\x6D"sv)) return "application/wasm";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) still count as text, as do
    // bytes from 0x80 up.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty input ends here too.
  return "text/plain; charset=utf-8";
}

}  // namespace vantle
