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
  if (width == 0 || width > 8 || at > bytes.size() || width > bytes.size() - at) return std::nullopt;
  uint64_t v = 0;
  for (uint64_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

struct Layout {
  uint64_t offsetSize, refSize, objects, top, table;
};

Status tooDeep(size_t maxDepth) { return fail(fmt::format("the property list nests deeper than {} levels", maxDepth)); }

// skipPast: the position just after the first `end` at or after `from`; npos when none.
size_t skipPast(std::string_view text, size_t from, std::string_view end) {
  const size_t at = text.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// tagEnd: the position just after the ">" that closes the markup opened at `from`, past
// quoted attribute values; a declaration with an internal subset ("[") ends at the first
// "]>" after it. npos when none.
size_t tagEnd(std::string_view text, size_t from, bool declaration) {
  char quote = 0;
  bool subset = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' && declaration) {
      subset = true;
    } else if (c == '>' && (!subset || text[i - 1] == ']')) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// checkXMLDepth: the elements' nesting, the <plist> around the value not counted; comments,
// CDATA sections, processing instructions and declarations hold no elements.
Status checkXMLDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i)) {
    const std::string_view rest = text.substr(i);
    size_t next;
    if (rest.starts_with("<!--")) {
      next = skipPast(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = skipPast(text, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = skipPast(text, i + 2, "?>");
    } else {
      const bool declaration = rest.starts_with("<!");
      next = tagEnd(text, i + 1, declaration);
      if (next != std::string_view::npos && !declaration) {
        if (rest.starts_with("</")) {
          if (depth > 0) --depth;
        } else if (text[next - 2] != '/' && ++depth > maxDepth + 1) {
          return tooDeep(maxDepth);
        }
      }
    }
    // Markup that never ends is not well formed: the parser refuses it.
    if (next == std::string_view::npos) return {};
    i = next;
  }
  return {};
}

// checkBracketDepth: the nesting of "(", "{" and "[" (OpenStep and JSON) outside quoted
// strings (with backslash escapes) and "//" and "/* */" comments.
Status checkBracketDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      while (++i < text.size() && text[i] != c) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      i = text[i + 1] == '/' ? text.find('\n', i + 2) : skipPast(text, i + 2, "*/");
      if (i == std::string_view::npos) return {};
      --i;
    } else if (c == '(' || c == '{' || c == '[') {
      if (++depth > maxDepth) return tooDeep(maxDepth);
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace

Status checkPlistBounds(std::string_view bytes, size_t maxObjects, size_t maxDepth) {
  if (!bytes.starts_with("bplist")) {
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '<') return checkXMLDepth(text, maxDepth);
    return checkBracketDepth(text, maxDepth);
  }
  const auto malformed = [] { return fail("malformed binary property list"); };
  if (bytes.size() < 8 + kTrailerSize) return malformed();
  const uint64_t trailer = bytes.size() - kTrailerSize;
  Layout l{};
  l.offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  l.refSize = static_cast<unsigned char>(bytes[trailer + 7]);
  auto objects = bigEndian(bytes, trailer + 8, 8);
  auto top = bigEndian(bytes, trailer + 16, 8);
  auto table = bigEndian(bytes, trailer + 24, 8);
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
