// The terminal QR code: its frame, its quiet zone, and a decode of the printed text with
// zbarimg, after drawing the printed half blocks back into an image.
#include "agent/gateway/qr_code.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/gateway/e2e_session.h"
#include "agent/gateway/gateway_settings.h"
#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::gateway {
namespace {

// lines: the printed text split at line feeds (the last, empty piece dropped).
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// matrixFromPrint: the modules (true dark) that the framed lines draw.
QRMatrix matrixFromPrint(const std::vector<std::string>& framed) {
  QRMatrix m;
  for (size_t i = 2; i + 2 < framed.size(); ++i) {
    std::string_view l = framed[i];
    l.remove_prefix(std::string_view("│ ").size());
    l.remove_suffix(std::string_view(" │").size());
    std::vector<bool> upper, lower;
    while (!l.empty()) {
      if (l.starts_with(" ")) {
        upper.push_back(true), lower.push_back(true), l.remove_prefix(1);
      } else if (l.starts_with("█")) {
        upper.push_back(false), lower.push_back(false), l.remove_prefix(3);
      } else if (l.starts_with("▀")) {
        upper.push_back(false), lower.push_back(true), l.remove_prefix(3);
      } else if (l.starts_with("▄")) {
        upper.push_back(true), lower.push_back(false), l.remove_prefix(3);
      } else {
        ADD_FAILURE() << "unexpected character in " << framed[i];
        return {};
      }
    }
    m.push_back(upper);
    m.push_back(lower);
  }
  // An odd row count leaves a last line of single rows ("▀" light, blank dark).
  if (!m.empty() && m.size() % 2 == 0 && m.size() > m[0].size()) m.pop_back();
  return m;
}

// pbm: the matrix as a plain PBM image, each module `scale` pixels wide.
std::string pbm(const QRMatrix& m, int scale) {
  std::string out = "P1\n" + std::to_string(m[0].size() * scale) + " " + std::to_string(m.size() * scale) + "\n";
  for (const auto& row : m) {
    std::string line;
    for (bool dark : row) line += std::string(scale, dark ? '1' : '0');
    for (int i = 0; i < scale; ++i) {
      for (char c : line) (out += c) += ' ';
      out += "\n";
    }
  }
  return out;
}

TEST(QRCode, PrintedPairingLinkDecodesBackWithZbarimg) {
  auto e2e = E2ESession::NewE2ESession().value();
  const std::string link = pairingLink(pairingPage(""), e2e->PublicKeyBase64());
  const std::string printed = framedQRCode(link);
  auto l = lines(printed);
  ASSERT_GT(l.size(), 6u);
  EXPECT_EQ(l.front(), "");
  EXPECT_EQ(l.back(), "");
  EXPECT_TRUE(printed.ends_with("╯\n\n"));
  EXPECT_TRUE(l[1].starts_with("╭") && l[1].ends_with("╮"));
  EXPECT_TRUE(l[l.size() - 2].starts_with("╰") && l[l.size() - 2].ends_with("╯"));
  const size_t w = width(l[1]);
  for (size_t i = 1; i + 1 < l.size(); ++i) EXPECT_EQ(width(l[i]), w) << i;
  // The first rendered line is the quiet zone: all light.
  std::string quiet = l[2].substr(std::string_view("│ ").size());
  quiet.resize(quiet.size() - std::string_view(" │").size());
  std::string allLight;
  for (size_t i = 0; i < w - 4; ++i) allLight += "█";
  EXPECT_EQ(quiet, allLight);

  QRMatrix m = matrixFromPrint(l);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m, qrMatrix(link).value());
  testing::TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "qr.pbm", pbm(m, 6), 0644));
  auto run = runWithTimeout({.argv = {"zbarimg", "--raw", "-q", dir / "qr.pbm"}}, std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 0) << run->err;
  EXPECT_EQ(run->out, link + "\n");
}

TEST(QRCode, HighestLevelAndSmallestVersion) {
  // 41 modules (version 6) plus the quiet zone hold a link at level H; "x" fits version 1.
  EXPECT_EQ(qrMatrix("x").value().size(), 21u + 8);
  const std::string link = pairingLink(pairingPage(""), std::string(43, 'A'));
  const size_t side = qrMatrix(link).value().size() - 8;
  EXPECT_EQ((side - 17) % 4, 0u);
  EXPECT_GE(side, 41u);
}

TEST(QRCode, TextTooLongPrintsOnlyTheErrorLine) {
  const std::string printed = framedQRCode(std::string(4000, 'a'));
  EXPECT_EQ(printed, "Could not generate QR code: data too long for a QR code\n");
}

TEST(QRCode, OddRowCountEndsWithSingleRows) {
  // 21 + 8 = 29 rows: the last line stands alone, all quiet zone ("▀").
  auto m = qrMatrix("x").value();
  auto text = renderQR(m);
  auto l = lines(text);
  ASSERT_EQ(l.size(), 15u);
  std::string last;
  for (size_t i = 0; i < m.size(); ++i) last += "▀";
  EXPECT_EQ(l.back(), last);
}

}  // namespace
}  // namespace vantle::gateway
