/*
 * Turns two strings into SVG text by hashing alone, with no randomness or clock. The project's
 * hash sets two hues; the ID is hashed twice, once as it is and once with an extra byte, and
 * buildGrid turns those two values into lit cells and their colours. generateIdenticon then walks
 * the grid row by row and has paintShape append one element per lit cell. Changing a constant, a
 * hash step or the rounding changes the text made for an existing ID.
 */
#include "agent/core/session/identicon.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace vantle::core {
namespace {

struct CellInfo {
  int r;
  int c;
  int color;
};

// Four cells and two margins fill the view box: 4 * 5.5 + 2 * 3 = 28.
constexpr double kCell = 5.5;  // cell size in viewBox units
constexpr double kMargin = 3;

// num: one coordinate, fixed point with one decimal (ties of the exact binary value go to
// the even digit).
std::string num(double v) { return fmt::format("{:.1f}", v); }

// paintShape: the element of shape `shape` centred on (x, y) in a cell of size s.
void paintShape(std::string& out, int shape, const std::string& fill, std::string_view cls,
                double x, double y, double s) {
  switch (shape) {
    case 0:  // dot
      out += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="{}" class="{}"/>)", num(x), num(y),
                         num(0.3 * s), fill, cls);
      break;
    case 1:    // square
    case 2: {  // rounded square
      const double h = 0.3 * s;
      out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}"{} fill="{}" class="{}"/>)",
                         num(x - h), num(y - h), num(2 * h), num(2 * h),
                         shape == 2 ? R"( rx="1.5")" : "", fill, cls);
      break;
    }
    case 3: {  // diamond
      const double d = 0.38 * s;
      out += fmt::format(R"(<polygon points="{},{} {},{} {},{} {},{}" fill="{}" class="{}"/>)",
                         num(x), num(y - d), num(x + d), num(y), num(x), num(y + d), num(x - d),
                         num(y), fill, cls);
      break;
    }
    case 4:    // triangle, apex up
    case 5: {  // triangle, apex down
      // With s = 5.5, d is 2.09. The base lies only 0.7 * d from the centre, so at y = 5.75 the
      // upward triangle runs from 3.66 to 7.21, written 3.7 and 7.2.
      const double d = 0.38 * s;
      const double apex = shape == 4 ? y - d : y + d;
      const double base = shape == 4 ? y + 0.7 * d : y - 0.7 * d;
      out += fmt::format(R"(<polygon points="{},{} {},{} {},{}" fill="{}" class="{}"/>)", num(x),
                         num(apex), num(x - d), num(base), num(x + d), num(base), fill, cls);
      break;
    }
    case 6: {  // hexagon
      const double r = 0.3 * s;
      std::string points;
      for (int i = 0; i < 6; ++i) {
        // The offset of 30 degrees puts a corner at 90 degrees, so the hexagon stands on a point.
        // SVG's y grows downward, so the second corner written is the lowest.
        const double a = i * std::numbers::pi / 3 + std::numbers::pi / 6;
        if (i > 0) points += ' ';
        points += num(x + r * std::cos(a));
        points += ',';
        points += num(y + r * std::sin(a));
      }
      out += fmt::format(R"(<polygon points="{}" fill="{}" class="{}"/>)", points, fill, cls);
      break;
    }
    default:  // 7: ring
      out += fmt::format(
          R"(<circle cx="{}" cy="{}" r="{}" fill="none" stroke="{}" stroke-width="1.4" class="{} icon-stroke"/>)",
          num(x), num(y), num(0.26 * s), fill, cls);
      break;
  }
}

}  // namespace

uint32_t djb2(std::string_view text) {
  uint32_t h = 5381;
  // Bytes are read as unsigned char because a signed char would sign-extend values above 0x7F and
  // give another hash.
  for (unsigned char b : text) h = h * 33 + b;
  return h;
}

IdenticonGrid buildGrid(uint32_t patternHash, uint32_t styleHash) {
  uint32_t bits = patternHash & 0xFF;
  int lit = std::popcount(bits);
  for (int j = 0; j < 8 && lit < 4; ++j) {
    // Each try reads the next three bits as a cell number from 0 to 7. Hitting a cell already lit
    // uses up the try, so the loop can end with fewer than four.
    const uint32_t s = (styleHash >> (3 * j)) & 7;
    if (!(bits & (1u << s))) {
      bits |= 1u << s;
      ++lit;
    }
  }

  std::vector<CellInfo> cells;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 2; ++c) {
      const int bit = r * 2 + c;
      // Cell i takes bit i of styleHash as its colour. The cells are stored in bit order, which
      // decides below which of them change colour first.
      if (bits & (1u << bit)) cells.push_back({r, c, static_cast<int>((styleHash >> bit) & 1)});
    }
  }

  const int k = static_cast<int>(cells.size());
  int ones = 0;
  for (const CellInfo& cell : cells) ones += cell.color;
  const int zeros = k - ones;
  // With 1 to 8 cells, least is 1 up to four cells and 2 from five on.
  const int least = std::max(1, static_cast<int>(std::ceil(k * 0.25)));
  // Only one of the two runs: after evening out one colour the other is not looked at.
  if (zeros < least || ones < least) {
    // The colour with enough cells gives to the other. With five cells of which one is colour 1,
    // least is 2, so from is 0 and the first colour-0 cell flips, leaving three and two.
    const int from = zeros < least ? 1 : 0;
    int toChange = zeros < least ? least - zeros : least - ones;
    for (CellInfo& cell : cells) {
      if (toChange == 0) break;
      if (cell.color == from) {
        cell.color = 1 - from;
        --toChange;
      }
    }
  }

  IdenticonGrid grid;
  for (auto& row : grid) row.fill(-1);
  for (const CellInfo& cell : cells) {
    grid[cell.r][cell.c] = static_cast<int8_t>(cell.color);
    grid[cell.r][3 - cell.c] = static_cast<int8_t>(cell.color);
  }
  return grid;
}

std::string generateIdenticon(std::string_view sessionID, std::string_view project) {
  const uint32_t hue1 = djb2(project) % 360;
  // The opposite hue; the modulo brings 341 + 180 = 521 back to 161.
  const uint32_t hue2 = (hue1 + 180) % 360;
  const std::string fills[2] = {fmt::format("hsl({},60%,45%)", hue1),
                                fmt::format("hsl({},60%,45%)", hue2)};

  const uint32_t patternHash = djb2(sessionID);
  std::string styled(sessionID);
  // The extra byte makes styleHash equal to patternHash * 33 + 1 (wrapping), so the two values
  // differ but are not independent.
  styled += '\x01';
  const uint32_t styleHash = djb2(styled);
  const IdenticonGrid grid = buildGrid(patternHash, styleHash);
  const int shape = static_cast<int>(styleHash & 7);

  std::string out = fmt::format(
      R"(<svg class="session-icon" viewBox="0 0 28 28" style="--h1:{};--h2:{}">)", hue1, hue2);
  out += R"svg(<rect width="28" height="28" rx="5" fill="rgba(128,128,128,0.08)" class="session-icon-bg"/>)svg";
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int color = grid[r][c];
      if (color < 0) continue;
      paintShape(out, shape, fills[color], color == 1 ? "icon-c2" : "icon-c1",
                 (c + 0.5) * kCell + kMargin, (r + 0.5) * kCell + kMargin, kCell);
    }
  }
  out += "</svg>";
  return out;
}

}  // namespace vantle::core
