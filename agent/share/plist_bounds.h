// plist_bounds.h: a size and depth check of a property list before it is parsed.
//
// A binary plist refers to its objects by number, so an array may hold the same array twice
// and each level doubles what a parser builds: 390 bytes can expand to billions of nodes.
// The parser builds a tree, so the check walks the references as the parser would, with a
// budget, and refuses the list before anything is built. The text formats (XML, OpenStep
// and JSON) cannot share objects, but the parser recurses once per level: 4 KB of zipped
// "<array>" nested 200,000 deep runs it out of stack. Their nesting is counted first.
//
//   if (auto st = checkPlistBounds(bytes); !st) return fail(st.error());
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle::share {

// kPlistMaxObjects, kPlistMaxDepth: what an Info.plist or profile may expand to; real ones
// have a few hundred objects, nested a few levels.
inline constexpr size_t kPlistMaxObjects = 100000;
inline constexpr size_t kPlistMaxDepth = 64;

// checkPlistBounds: for a binary plist ("bplist" header), an error when its tree would hold
// more than `maxObjects` objects ("the property list expands to more than N objects"), nest
// deeper than `maxDepth` ("the property list nests deeper than N levels") or its tables do
// not hold together ("malformed binary property list"). Any other text (XML when it starts
// with "<", else OpenStep or JSON) is refused with the same depth error when its elements,
// or its brackets outside strings and comments, nest deeper than `maxDepth` below the
// XML's <plist>; what is not well formed is left to the parser. In time bounded by the
// budget and the size of `bytes`, in constant memory for text.
Status checkPlistBounds(std::string_view bytes, size_t maxObjects = kPlistMaxObjects,
                        size_t maxDepth = kPlistMaxDepth);

}  // namespace vantle::share
