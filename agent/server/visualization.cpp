#include "agent/server/visualization.h"

#include <re2/re2.h>

namespace vantle::server {
namespace {

// Byte-wise (Latin-1) matching: the patterns are ASCII and the text may be any bytes.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& documentTagPattern() {
  static const RE2 re(R"((?i)<(?:!doctype\s|\s*(?:html|head|body)(?:\s|>)))", byteOptions());
  return re;
}

const RE2& vizMarkerPattern() {
  static const RE2 re(R"((?:\bviz-[a-z]|var\(\s*--(?:foreground|background|muted|primary|viz-)))",
                      byteOptions());
  return re;
}

// kWidgetStateShim: window.openai with a read-only widgetState and setWidgetState(value),
// kept in memory only.
constexpr std::string_view kWidgetStateShim =
    "<script>(function(){var state=null;var api={setWidgetState:function(v){state=v;"
    "return Promise.resolve();}};Object.defineProperty(api,\"widgetState\",{get:function(){"
    "return state;},enumerable:true});window.openai=api;})();</script>";

}  // namespace

bool isWholeDocument(std::string_view html) {
  return RE2::PartialMatch(html, documentTagPattern());
}

bool hasVizMarker(std::string_view html) { return RE2::PartialMatch(html, vizMarkerPattern()); }

std::pair<std::string, bool> wrapVisualizationFragment(std::string_view html,
                                                       std::string_view theme) {
  if (isWholeDocument(html) || !hasVizMarker(html)) return {"", false};
  if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
  std::string_view css = visualizationStylesheet();
  std::string page;
  page.reserve(html.size() + css.size() + 512);
  // Only the two known words reach the page: the value comes from the link's query.
  page += theme == "light"  ? "<!doctype html><html data-theme=\"light\">"
          : theme == "dark" ? "<!doctype html><html data-theme=\"dark\">"
                            : "<!doctype html><html>";
  page += "<head><meta charset=\"utf-8\"><meta name=\"viewport\" "
          "content=\"width=device-width,initial-scale=1\"><style>";
  page += css;
  page += "html>body{padding:16px}</style></head><body>";
  page += kWidgetStateShim;
  page += html;
  page += "</body></html>";
  return {std::move(page), true};
}

}  // namespace vantle::server
