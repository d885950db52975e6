/*
 * Checks which HTML fragments get a page built around them and what that page holds. Tables of
 * fragments and themes go through wrapVisualizationFragment, and the page is compared by its
 * start, its end and a few pieces between, so the stylesheet may change without touching these
 * tests. The last test looks at the stylesheet alone and pins the names that fragments may rely
 * on.
 */
#include "agent/server/visualization.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::server {
namespace {

// A fragment is wrapped when it has a marker and no document tag, so the rows cover each condition
// with near misses. In "myviz-grid" the letter before "viz" means no word starts there, and
// "viz-9" lacks the letter required after the hyphen.
TEST(Visualization, WrapsMarkedFragmentsOnly) {
  struct Case {
    std::string_view html;
    // The document rows rest on loose tag matching: case is ignored, a tab may follow "doctype",
    // and a space may follow "<". "<header" and "<bodyx" do not count, because white space or ">"
    // must come right after the tag name.
    bool wrapped;
  } cases[] = {
      {R"h(<div style="color:var(--foreground)">x</div>)h", true},
      {R"h(<div style="color:var( --muted-foreground)">x</div>)h", true},
      {R"h(<div style="color:var(--primary-foreground)">x</div>)h", true},
      {R"h(<div style="color:var(--viz-series-2)">x</div>)h", true},
      {R"h(<div class="viz-grid">x</div>)h", true},
      {R"h(<div class="card viz-stat">x</div>)h", true},
      {R"h(<div style="background:var(--card)">x</div>)h", false},  // no contract marker
      {R"h(<div class="myviz-grid">x</div>)h", false},              // not at a word start
      {R"h(<div class="viz-9">x</div>)h", false},
      {R"h(<div class="viz-grid">x</div></body>)h", true},            // a closing tag is no document
      {R"h(<html><div class="viz-grid">x</div></html>)h", false},
      {R"h(<!DOCTYPE html><div class="viz-grid"></div>)h", false},
      {R"h(<!doctype	html><div class="viz-grid"></div>)h", false},
      {R"h(< BODY class="x"><div class="viz-grid"></div>)h", false},
      {R"h(<header class="viz-row"></header>)h", true},  // "head" must end the tag name
      {R"h(<bodyx><div class="viz-row"></div>)h", true},
  };
  for (const Case& c : cases) {
    auto [page, wrapped] = wrapVisualizationFragment(c.html);
    EXPECT_EQ(wrapped, c.wrapped) << c.html;
    if (wrapped) {
      // No theme is passed here, so the root element must carry no data-theme attribute.
      EXPECT_TRUE(page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">")) << c.html;
      // The fragment must arrive unchanged and directly before the closing tags, with nothing
      // escaped or trimmed.
      EXPECT_TRUE(page.ends_with(std::string(c.html) + "</body></html>")) << c.html;
      EXPECT_NE(page.find(visualizationStylesheet()), std::string::npos);
      // This one piece pins an order: the padding rule follows the stylesheet, and the shim script
      // comes first in the body so that the fragment's own scripts can use it.
      EXPECT_NE(page.find("html>body{padding:16px}</style></head><body><script>"), std::string::npos);
      EXPECT_NE(page.find("window.openai=api"), std::string::npos);
    } else {
      EXPECT_EQ(page, "");
    }
  }
}

// The theme is compared exactly, so "Dark" counts as unknown and leaves the choice to the browser.
// The row with markup in it shows that the text of an unknown theme is not copied into the page.
TEST(Visualization, ForcesTheThemeAskedFor) {
  struct Case {
    std::string_view theme;
    std::string_view root;
  };
  const Case cases[] = {
      {"dark", "<html data-theme=\"dark\"><head>"},
      {"light", "<html data-theme=\"light\"><head>"},
      {"", "<html><head>"},
      {"Dark", "<html><head>"},
      {"dark\"><script>x()</script>", "<html><head>"},
  };
  for (const Case& c : cases) {
    auto [page, wrapped] = wrapVisualizationFragment("<p class=\"viz-badge\">a</p>", c.theme);
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(page.starts_with("<!doctype html>" + std::string(c.root))) << c.theme;
    EXPECT_EQ(page.find("x()"), std::string::npos);
  }
}

// The mark is three bytes at the front of the fragment; left in, it would land in the middle of
// the page, after the shim.
TEST(Visualization, DropsALeadingByteOrderMark) {
  auto [page, wrapped] = wrapVisualizationFragment("\xEF\xBB\xBF<p class=\"viz-badge\">a</p>");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(page.find("\xEF\xBB\xBF"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</script><p class=\"viz-badge\">a</p></body></html>"));
}

// The names carry their colon so that a declaration is found and not a mere use: "--card:" does
// not match "var(--card)". The leading hyphens also keep "--foreground:" from matching inside
// "--card-foreground:".
TEST(Visualization, StylesheetDeclaresTheContract) {
  std::string_view css = visualizationStylesheet();
  for (const char* name :
       {"--background:", "--foreground:", "--card:", "--card-foreground:", "--popover:",
        "--popover-foreground:", "--primary:", "--primary-foreground:", "--secondary:",
        "--secondary-foreground:", "--muted:", "--muted-foreground:", "--accent:",
        "--accent-foreground:", "--destructive:", "--border:", "--input:", "--ring:",
        "--font-size-base:", "--blue:", "--orange:", "--green:", "--red:", "--purple:",
        "--yellow:", "--viz-series-1:var(--primary)", "--viz-series-6:", "--viz-bg:",
        "--viz-warning:", ":root[data-theme=\"dark\"]", ".viz-carousel-caret", ".form-switch",
        "svg.lucide", ".sr-only"}) {
    EXPECT_NE(css.find(name), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace vantle::server
