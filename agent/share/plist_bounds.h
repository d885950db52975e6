// plist_bounds.h: a size and depth check of a binary property list before it is parsed.
//
// A binary plist refers to its objects by number, so an array may hold the same array twice
// and each level doubles what a parser builds: 390 bytes can expand to billions of nodes.
// The parser builds a tree, so the check walks the references as the parser would, with a
// budget, and refuses the list before anything is built. XML lists are read by a parser
// with bounds of its own (xml_plist.h).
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
// not hold together ("malformed binary property list"). In time bounded by the budget.
Status checkPlistBounds(std::string_view bytes, size_t maxObjects = kPlistMaxObjects,
                        size_t maxDepth = kPlistMaxDepth);

}  // namespace vantle::share
