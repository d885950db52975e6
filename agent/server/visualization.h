// visualization.h: turns an HTML fragment written for the visualization convention into a
// complete page with the shared stylesheet.
//
// The CLIs are told they may write fragments that use the stylesheet's custom properties
// (var(--foreground)...) and viz- classes; such a fragment, viewed through a signed link,
// gets a page around it that gives it a light and dark look and a small widget-state shim.
// A whole document, or text without any marker, is served as it is.
//
//   auto [page, wrapped] = wrapVisualizationFragment(html, "dark");
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vantle::server {

// visualizationStylesheet: the shared stylesheet of wrapped fragments.
std::string_view visualizationStylesheet();

// isWholeDocument: whether `html` holds a doctype or an html, head or body start tag.
bool isWholeDocument(std::string_view html);

// hasVizMarker: whether `html` uses a viz- class word or one of the stylesheet's contract
// properties (--foreground, --background, --muted, --primary, --viz-...).
bool hasVizMarker(std::string_view html);

// wrapVisualizationFragment: the wrapped page and true, or ("", false) when `html` is a
// whole document or no visualization. A leading UTF-8 byte-order mark is dropped. A theme
// of "light" or "dark" (the viewing app's) forces that scheme on the page's root; any
// other follows the browser's.
std::pair<std::string, bool> wrapVisualizationFragment(std::string_view html,
                                                       std::string_view theme = {});

}  // namespace vantle::server
