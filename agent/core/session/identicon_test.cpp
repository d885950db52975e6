/*
 * Pins the identicon output at three levels: whole pictures byte for byte, the first element of
 * each of the eight shapes, and the bare grid from buildGrid. The expected texts fix the hashes,
 * the cell order and the rounding together, so a change to one of these shows up as a text
 * difference even if the picture looks the same. A last sweep over generated IDs checks the
 * general rules, symmetry and use of both colours, without fixed texts.
 */
#include "agent/core/session/identicon.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::core {
namespace {

// The all-zero ID in project "demo": rounded squares, hues 122 and 302.
constexpr std::string_view kZeroDemo =
    R"x(<svg class="session-icon" viewBox="0 0 28 28" style="--h1:122;--h2:302">)x"
    R"x(<rect width="28" height="28" rx="5" fill="rgba(128,128,128,0.08)" class="session-icon-bg"/>)x"
    R"x(<rect x="4.1" y="4.1" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="20.6" y="4.1" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="9.6" y="9.6" width="3.3" height="3.3" rx="1.5" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<rect x="15.1" y="9.6" width="3.3" height="3.3" rx="1.5" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<rect x="4.1" y="15.1" width="3.3" height="3.3" rx="1.5" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<rect x="9.6" y="15.1" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="15.1" y="15.1" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="20.6" y="15.1" width="3.3" height="3.3" rx="1.5" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<rect x="4.1" y="20.6" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="9.6" y="20.6" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="15.1" y="20.6" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<rect x="20.6" y="20.6" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    "</svg>";

// Hexagons: their corners land close to rounding ties (y + 0.825 with a centre ending in .75).
constexpr std::string_view kHexagonDemo =
    R"x(<svg class="session-icon" viewBox="0 0 28 28" style="--h1:122;--h2:302">)x"
    R"x(<rect width="28" height="28" rx="5" fill="rgba(128,128,128,0.08)" class="session-icon-bg"/>)x"
    R"x(<polygon points="7.2,6.6 5.8,7.4 4.3,6.6 4.3,4.9 5.8,4.1 7.2,4.9" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<polygon points="23.7,6.6 22.2,7.4 20.8,6.6 20.8,4.9 22.2,4.1 23.7,4.9" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<polygon points="7.2,12.1 5.8,12.9 4.3,12.1 4.3,10.4 5.8,9.6 7.2,10.4" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<polygon points="12.7,12.1 11.2,12.9 9.8,12.1 9.8,10.4 11.2,9.6 12.7,10.4" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<polygon points="18.2,12.1 16.8,12.9 15.3,12.1 15.3,10.4 16.8,9.6 18.2,10.4" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<polygon points="23.7,12.1 22.2,12.9 20.8,12.1 20.8,10.4 22.2,9.6 23.7,10.4" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<polygon points="7.2,23.1 5.8,23.9 4.3,23.1 4.3,21.4 5.8,20.6 7.2,21.4" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    R"x(<polygon points="12.7,23.1 11.2,23.9 9.8,23.1 9.8,21.4 11.2,20.6 12.7,21.4" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<polygon points="18.2,23.1 16.8,23.9 15.3,23.1 15.3,21.4 16.8,20.6 18.2,21.4" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"
    R"x(<polygon points="23.7,23.1 22.2,23.9 20.8,23.1 20.8,21.4 22.2,20.6 23.7,21.4" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"
    "</svg>";

// The zero ID covers a rounded-square picture with seven left cells' worth of rules in one text;
// session-7 covers the hexagon, whose corners come from sine and cosine.
TEST(Identicon, GoldenPictures) {
  const std::string zero = generateIdenticon("00000000-0000-0000-0000-000000000000", "demo");
  // The length is compared first, so a missing or added element shows as a plain number before the
  // long text difference.
  EXPECT_EQ(zero.size(), 1347u);
  EXPECT_EQ(zero, kZeroDemo);
  EXPECT_EQ(generateIdenticon("session-7", "demo"), kHexagonDemo);
}

// firstShape: the first element after the background.
std::string firstShape(const std::string& svg) {
  // The background is itself a rect that ends in "/>", so the search has to start behind it. The
  // picture must contain this exact text.
  const std::string bg = "class=\"session-icon-bg\"/>";
  size_t start = svg.find(bg) + bg.size();
  // The 2 keeps the closing "/>" in the result, which the expected elements include.
  return svg.substr(start, svg.find("/>", start) + 2 - start);
}

// The first element belongs to the first lit cell in row order, which need not be cell 0. For
// session-0 it is row 0, column 1, with its centre at 1.5 * 5.5 + 3 = 11.25; for session-6 row 0
// is empty and the triangle sits in row 1.
TEST(Identicon, EachShapeAndItsNumberFormat) {
  // session-<n> in "demo" picks shape (n + 7) mod 8. Centres 5.75 and 11.25 are ties that go
  // to the even digit (5.8, 11.2); radii 1.65 and 1.43 are written 1.6 and 1.4.
  struct Case {
    const char* id;
    const char* element;
  } cases[] = {
      {"session-1", R"x(<circle cx="5.8" cy="5.8" r="1.6" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"},
      {"session-2",
       R"x(<rect x="9.6" y="4.1" width="3.3" height="3.3" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"},
      {"session-3",
       R"x(<rect x="4.1" y="4.1" width="3.3" height="3.3" rx="1.5" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"},
      {"session-4",
       R"x(<polygon points="11.2,3.7 13.3,5.8 11.2,7.8 9.2,5.8" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"},
      {"session-5",
       R"x(<polygon points="5.8,3.7 3.7,7.2 7.8,7.2" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"},
      {"session-6",
       R"x(<polygon points="5.8,13.3 3.7,9.8 7.8,9.8" fill="hsl(302,60%,45%)" class="icon-c2"/>)x"},
      {"session-7",
       R"x(<polygon points="7.2,6.6 5.8,7.4 4.3,6.6 4.3,4.9 5.8,4.1 7.2,4.9" fill="hsl(122,60%,45%)" class="icon-c1"/>)x"},
      {"session-0",
       R"x(<circle cx="11.2" cy="5.8" r="1.4" fill="none" stroke="hsl(302,60%,45%)" stroke-width="1.4" class="icon-c2 icon-stroke"/>)x"},
  };
  for (const Case& c : cases) {
    // The ID labels a failure, since the elements alone do not say which case they came from.
    EXPECT_EQ(firstShape(generateIdenticon(c.id, "demo")), c.element) << c.id;
  }
}

// The empty project hashes to the start value 5381, and 5381 mod 360 = 341; the opposite hue is
// 521 - 360 = 161.
TEST(Identicon, HuesComeFromTheProject) {
  EXPECT_EQ(djb2(""), 5381u);
  EXPECT_TRUE(generateIdenticon("x", "").starts_with(
      R"x(<svg class="session-icon" viewBox="0 0 28 28" style="--h1:341;--h2:161">)x"));
  // Same project, same hues; different IDs, different pictures.
  const std::string a = generateIdenticon("id-a", "/home/u/proj");
  const std::string b = generateIdenticon("id-b", "/home/u/proj");
  // The text up to the first ">" is the opening svg tag, the part that carries both hues.
  // Comparing just that shows the hues agree while the cells may differ.
  EXPECT_EQ(a.substr(0, a.find('>')), b.substr(0, b.find('>')));
  EXPECT_NE(a, b);
  // A second call with the same arguments has to repeat the text, so no state may be carried from
  // one call to the next.
  EXPECT_EQ(a, generateIdenticon("id-a", "/home/u/proj"));
}

// Writes the grid as one line so that a failure can be read as a picture: "." for an empty cell,
// the colour digit otherwise, and "|" after each row, the last one included.
std::string gridText(const IdenticonGrid& g) {
  std::string out;
  for (const auto& row : g) {
    for (int8_t v : row) out += v < 0 ? '.' : static_cast<char>('0' + v);
    out += '|';
  }
  return out;
}

// Feeds hashes in directly, so that top-up and evening-out can be reached with chosen bits instead
// of searching for IDs that produce them.
TEST(Identicon, BuildGrid) {
  const std::string zeroID = "00000000-0000-0000-0000-000000000000";
  struct Case {
    uint32_t pattern;
    uint32_t style;
    const char* grid;
  } cases[] = {
      {djb2(zeroID), djb2(zeroID + '\x01'), "0..0|.11.|1001|0000|"},
      // No pattern bit and a style hash of zero: one try lights cell 0, the rest repeat it;
      // the lone cell flips from colour 0 to 1.
      {0, 0, "1..1|....|....|....|"},
      // Pattern low byte 0 (the high bits are ignored): four cells from the style hash.
      {0xABCD1200u, djb2("id-179\x01"), "1001|.00.|0..0|....|"},
      // All eight left cells lit, all colour 1: the first two become 0 (a quarter of 8).
      {0xFF, 0xFF, "0000|1111|1111|1111|"},
      // Three of four cells colour 0: already a quarter each, nothing changes.
      {0x0F, 0x01, "1001|0000|....|....|"},
  };
  // The two hashes, printed in decimal, identify the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(gridText(buildGrid(c.pattern, c.style)), c.grid) << c.pattern << " " << c.style;
  }
}

// Tries 500 IDs with the same pair of hashes that generateIdenticon uses: the ID alone, and the ID
// followed by byte 1.
TEST(Identicon, EveryPictureIsSymmetricWithBothColours) {
  for (int n = 0; n < 500; ++n) {
    const std::string id = "probe-" + std::to_string(n);
    const IdenticonGrid g = buildGrid(djb2(id), djb2(id + '\x01'));
    int left = 0;
    bool colour[2] = {false, false};
    for (const auto& row : g) {
      EXPECT_EQ(row[0], row[3]) << id;
      EXPECT_EQ(row[1], row[2]) << id;
      // Only the left half is counted; the mirrored half would double the number and hide a grid
      // with a single cell.
      for (int c = 0; c < 2; ++c) {
        // The test for an empty cell must come first, because its value -1 would index before the
        // start of colour.
        if (row[c] >= 0) ++left, colour[row[c]] = true;
      }
    }
    EXPECT_GE(left, 1) << id;
    // A single left cell can show just one colour, so the rule of both colours starts at two.
    if (left >= 2) {
      EXPECT_TRUE(colour[0] && colour[1]) << id;
    }
  }
}

}  // namespace
}  // namespace vantle::core
