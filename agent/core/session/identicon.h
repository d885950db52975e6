// identicon.h: the small square SVG picture that marks a session.
//
// Made once when a session is created, from its ID and project: sessions of one project
// share a pair of hues, the ID picks a mirrored 4 x 4 pattern and one of eight shapes. The
// SVG names its hues in the custom properties --h1/--h2 and marks its parts with the
// classes "session-icon", "session-icon-bg", "icon-c1", "icon-c2" and "icon-stroke", so
// the web app can recolour it per theme.
//
//   session.icon = generateIdenticon(session.id, session.project);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantle::core {

// djb2: the 32-bit djb2 hash of `text`'s bytes (h = 5381, then h = h * 33 + byte,
// wrapping). Also picks a session's emoji.
uint32_t djb2(std::string_view text);

// IdenticonGrid: grid[row][column]; -1 for an empty cell, else the colour number 0 or 1.
// Columns 2 and 3 mirror columns 1 and 0.
using IdenticonGrid = std::array<std::array<int8_t, 4>, 4>;

// buildGrid: the lit cells for a pattern hash and a style hash. The low byte of
// patternHash lights cells of the left half (bit i = row i/2, column i%2); fewer than four
// are topped up from styleHash (at most eight tries, so at least one cell is always lit).
// Colours come from styleHash's low bits, evened out so that each colour has at least a
// quarter of the cells (a single cell flips to the colour it did not start with).
IdenticonGrid buildGrid(uint32_t patternHash, uint32_t styleHash);

// generateIdenticon: the session's picture as one line of SVG text (viewBox 0 0 28 28).
// Pure: the same ID and project always give the same text. An empty project is allowed.
std::string generateIdenticon(std::string_view sessionID, std::string_view project);

}  // namespace vantle::core
