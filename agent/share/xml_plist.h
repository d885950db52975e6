// xml_plist.h: an XML property list read into a libplist tree without libplist's own XML
// parser, which recurses once per element and cannot be bounded from outside.
//
// libxml2 reads the markup (its parser keeps a depth limit of its own and loads nothing from
// the network); the tree it built is refused when it nests deeper or holds more than the
// bounds, and only then converted node by node. What the markup means (quotes, comments,
// CDATA, entities, a DOCTYPE's internal subset) is thus decided once, by the parser whose
// result is used. A document that declares or uses entities of its own is refused.
//
//   auto root = parseXMLPlist(bytes, kPlistMaxObjects, kPlistMaxDepth);
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "agent/platform/error.h"

namespace vantle::share {

// kPlistEpoch: seconds from the Unix epoch to 2001-01-01, where property-list dates count from.
inline constexpr int64_t kPlistEpoch = 978307200;

// PlistTree: an owned libplist node.
using PlistTree = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// parseXMLPlist: the value inside the <plist> element of `bytes`. Errors: "malformed XML
// property list: ..." (libxml2's message, or what is not a property-list element), "the
// property list nests deeper than N levels", "the property list expands to more than N
// objects", "the property list declares entities".
Result<PlistTree> parseXMLPlist(std::string_view bytes, size_t maxObjects, size_t maxDepth);

}  // namespace vantle::share
