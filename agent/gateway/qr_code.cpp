/*
 * Draws text as a QR code for a terminal. The text becomes a square matrix in which true means
 * dark, two matrix rows become one line of half-block characters, and a box goes around the lines.
 * A text that cannot be encoded yields a message in place of the drawing.
 */
#include "agent/gateway/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vantle::gateway {

namespace {

constexpr int kQuietZone = 4;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// utf8Width: the number of characters of UTF-8 text.
size_t utf8Width(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "█", three bytes long, counts as
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

Result<QRMatrix> qrMatrix(std::string_view text) {
  std::string copy(text);
  // Cleared first, so that an old errno is not taken for the reason of a failure.
  errno = 0;
  // Version 0: the smallest that holds the text; 8-bit mode keeps every byte as it is.
  QRcode* code = QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_H);
  if (!code) {
    if (errno == ERANGE) return fail("data too long for a QR code");
    return fail(std::strerror(errno != 0 ? errno : EINVAL));
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> owned(code, QRcode_free);
  const int w = code->width;
  // The library's matrix has no margin, so one is added on both sides: 21 modules give 21 + 8 =
  // 29.
  const int size = w + 2 * kQuietZone;
  QRMatrix m(size, std::vector<bool>(size, false));
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) m[y + kQuietZone][x + kQuietZone] = (code->data[y * w + x] & 1) != 0;
  }
  return m;
}

std::string renderQR(const QRMatrix& m) {
  std::string out;
  for (size_t y = 0; y < m.size(); y += 2) {
    for (size_t x = 0; x < m[y].size(); ++x) {
      const bool upperDark = m[y][x];
      // An odd row count, such as 29, leaves the last row without a partner: 15 lines, the last
      // using upper halves only.
      if (y + 1 == m.size()) {
        out += upperDark ? " " : "▀";
        continue;
      }
      const bool lowerDark = m[y + 1][x];
      // Light modules are drawn and dark ones left blank, which suits light text on a dark
      // background.
      if (!upperDark && !lowerDark) out += "█";
      else if (upperDark && lowerDark) out += " ";
      else if (!upperDark) out += "▀";
      else out += "▄";
    }
    out += "\n";
  }
  return out;
}

std::string framedQRCode(std::string_view text) {
  auto m = qrMatrix(text);
  if (!m) return fmt::format("Could not generate QR code: {}\n", m.error().message());
  const std::string rendered = renderQR(*m);
  std::string out = "\n";
  size_t w = 0;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < rendered.size();) {
    size_t nl = rendered.find('\n', at);
    lines.emplace_back(rendered.data() + at, nl - at);
    // Every rendered line has the same width, so the last one's value serves for the frame.
    w = utf8Width(lines.back());
    at = nl + 1;
  }
  out += "╭" + repeat("─", w + 2) + "╮\n";
  for (auto line : lines) out += fmt::format("│ {} │\n", line);
  out += "╰" + repeat("─", w + 2) + "╯\n\n";
  return out;
}

void printQRCode(std::string_view text) {
  const std::string s = framedQRCode(text);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vantle::gateway
