/*
 * Walks the object references of a binary property list without building anything, and refuses
 * lists that are broken, too deep or too large once expanded. The trailer at the end of the bytes
 * gives the widths, the object count, the root and the offset table, and these are checked against
 * the real size first. An explicit stack then leads from the root through the containers, with
 * each number read through one bounds-checked helper.
 */
#include "agent/share/plist_bounds.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantle::share {

namespace {

constexpr size_t kTrailerSize = 32;

// bigEndian: the `width`-byte unsigned number at `at`; nullopt past the end or when wider
// than 8 bytes.
std::optional<uint64_t> bigEndian(std::string_view bytes, uint64_t at, uint64_t width) {
  // The at test comes first so that the subtraction after it cannot wrap.
  if (width == 0 || width > 8 || at > bytes.size() || width > bytes.size() - at) return std::nullopt;
  uint64_t v = 0;
  for (uint64_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

struct Layout {
  uint64_t offsetSize, refSize, objects, top, table;
};

Status tooDeep(size_t maxDepth) { return fail(fmt::format("the property list nests deeper than {} levels", maxDepth)); }

}  // namespace

Status checkPlistBounds(std::string_view bytes, size_t maxObjects, size_t maxDepth) {
  const auto malformed = [] { return fail("malformed binary property list"); };
  if (bytes.size() < 8 + kTrailerSize) return malformed();
  const uint64_t trailer = bytes.size() - kTrailerSize;
  Layout l{};
  l.offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  l.refSize = static_cast<unsigned char>(bytes[trailer + 7]);
  auto objects = bigEndian(bytes, trailer + 8, 8);
  auto top = bigEndian(bytes, trailer + 16, 8);
  auto table = bigEndian(bytes, trailer + 24, 8);
  // The zero test on offsetSize must precede the division. Once this passes, every object number
  // below objects has a whole table slot before the trailer, so the slot arithmetic in the walk
  // cannot overflow.
  if (!objects || !top || !table || *top >= *objects || l.offsetSize == 0 || l.offsetSize > 8 ||
      l.refSize == 0 || l.refSize > 8 || *table > trailer ||
      *objects > (trailer - *table) / l.offsetSize) {
    return malformed();
  }
  l.objects = *objects;
  l.top = *top;
  l.table = *table;

  // Depth-first, counting every visit: a shared object is built once per reference.
  std::vector<std::pair<uint64_t, size_t>> stack{{l.top, 1}};
  // Seventeen levels of arrays, each naming the next twice, make 131071 visits and exceed a budget
  // of 100000. A list that refers back to itself also ends here or at the depth limit.
  size_t visited = 0;
  while (!stack.empty()) {
    const auto [object, depth] = stack.back();
    stack.pop_back();
    if (++visited > maxObjects) {
      return fail(fmt::format("the property list expands to more than {} objects", maxObjects));
    }
    if (depth > maxDepth) return tooDeep(maxDepth);
    auto offset = bigEndian(bytes, l.table + object * l.offsetSize, l.offsetSize);
    if (!offset || *offset >= trailer) return malformed();
    const unsigned char marker = static_cast<unsigned char>(bytes[*offset]);
    const unsigned type = marker >> 4;
    // Arrays (0xA), sets (0xC) and dictionaries (0xD) refer to others; the rest are leaves.
    if (type != 0xA && type != 0xC && type != 0xD) continue;
    uint64_t count = marker & 0x0F;
    uint64_t refs = *offset + 1;
    // A low nibble of 15 means the count follows as an integer object. For a dictionary marked
    // 0xDF, the bytes 0x10 0x14 give width 1 and count 20, hence 40 references. Widths over 8 are
    // refused by bigEndian.
    if (count == 0x0F) {
      auto sizeMarker = bigEndian(bytes, refs, 1);
      if (!sizeMarker || (*sizeMarker >> 4) != 0x1) return malformed();
      const uint64_t width = uint64_t{1} << (*sizeMarker & 0x0F);
      auto n = bigEndian(bytes, refs + 1, width);
      if (!n) return malformed();
      count = *n;
      refs += 1 + width;
    }
    const uint64_t total = type == 0xD ? count * 2 : count;
    // Comparing count itself catches values so large that doubling them for a dictionary's keys
    // and values would wrap.
    if (count > trailer || total > (trailer - std::min(refs, trailer)) / l.refSize) return malformed();
    for (uint64_t i = 0; i < total; ++i) {
      auto child = bigEndian(bytes, refs + i * l.refSize, l.refSize);
      if (!child || *child >= l.objects) return malformed();
      stack.emplace_back(*child, depth + 1);
      // The stack grows only with what will be visited, so the budget bounds it too.
      if (stack.size() > maxObjects) {
        return fail(fmt::format("the property list expands to more than {} objects", maxObjects));
      }
    }
  }
  return {};
}

}  // namespace vantle::share
