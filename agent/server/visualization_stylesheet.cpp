// The shared stylesheet of wrapped visualization fragments: the custom properties that the
// agents' fragments may use (taking the embedding page's --color-... values when it sets
// them), internal variables, element styles and the component and viz- classes.
#include "agent/server/visualization.h"

namespace vantle::server {
namespace {

// Each public property takes the embedding page's --color- value when set, else a light-dark()
// pair: --background falls back to #ffffff or #0d1117. light-dark() follows color-scheme, so the
// two data-theme rules switch the look just by narrowing that one property; being more specific
// than :root, they win over it. Names beginning with --_ are internal, and sizes scale from
// --font-size-base: at 16px, --_fs-xs is 12px and --_fs-3xl is 30px. The raw string ends at a
// closing parenthesis followed by css and a quote, so the CSS must not contain that sequence.
constexpr std::string_view kStylesheet = R"css(
:root{color-scheme:light dark;background:var(--background);color:var(--foreground);
--_bg-l:#ffffff;--_bg-d:#0d1117;--_fg-l:#1f2328;--_fg-d:#e6edf3;
--_primary-l:#0969da;--_primary-d:#4493f8;--_primary-fg-l:#ffffff;--_primary-fg-d:#0d1117;
--_secondary-l:#eef1f4;--_secondary-d:#21262d;--_accent-l:#ddf4ff;--_accent-d:#1c2d41;
--_destructive-l:#cf222e;--_destructive-d:#f85149;--_border-l:#d1d9e0;--_border-d:#30363d;
--_muted-fg-l:#59636e;--_muted-fg-d:#9198a1;
--background:var(--color-background,light-dark(var(--_bg-l),var(--_bg-d)));
--foreground:var(--color-foreground,light-dark(var(--_fg-l),var(--_fg-d)));
--card:var(--color-card,color-mix(in srgb,var(--foreground) 4%,var(--background)));
--card-foreground:var(--color-card-foreground,var(--foreground));
--popover:var(--color-popover,var(--background));
--popover-foreground:var(--color-popover-foreground,var(--foreground));
--primary:var(--color-primary,light-dark(var(--_primary-l),var(--_primary-d)));
--primary-foreground:var(--color-primary-foreground,light-dark(var(--_primary-fg-l),var(--_primary-fg-d)));
--secondary:var(--color-secondary,light-dark(var(--_secondary-l),var(--_secondary-d)));
--secondary-foreground:var(--color-secondary-foreground,var(--foreground));
--muted:var(--color-muted,color-mix(in srgb,var(--foreground) 8%,var(--background)));
--muted-foreground:var(--color-muted-foreground,light-dark(var(--_muted-fg-l),var(--_muted-fg-d)));
--accent:var(--color-accent,light-dark(var(--_accent-l),var(--_accent-d)));
--accent-foreground:var(--color-accent-foreground,var(--foreground));
--destructive:var(--color-destructive,light-dark(var(--_destructive-l),var(--_destructive-d)));
--border:var(--color-border,light-dark(var(--_border-l),var(--_border-d)));
--input:var(--color-input,var(--border));
--ring:var(--color-ring,var(--primary));
--font-size-base:var(--font-text-md-size,16px);
--blue:light-dark(#0969da,#4493f8);--orange:light-dark(#bc4c00,#f0883e);
--green:light-dark(#1a7f37,#3fb950);--red:light-dark(#cf222e,#f85149);
--purple:light-dark(#8250df,#ab7df8);--yellow:light-dark(#9a6700,#d29922);
--viz-series-1:var(--primary);--viz-series-2:light-dark(#1a7f37,#3fb950);
--viz-series-3:light-dark(#bc4c00,#f0883e);--viz-series-4:light-dark(#8250df,#ab7df8);
--viz-series-5:light-dark(#bf3989,#db61a2);--viz-series-6:light-dark(#1b7c83,#39c5cf);
--_font-sans:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;
--_font-mono:"JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;
--_fs-xs:calc(var(--font-size-base)*.75);--_fs-sm:calc(var(--font-size-base)*.875);
--_fs-md:var(--font-size-base);--_fs-lg:calc(var(--font-size-base)*1.125);
--_fs-xl:calc(var(--font-size-base)*1.25);--_fs-2xl:calc(var(--font-size-base)*1.5);
--_fs-3xl:calc(var(--font-size-base)*1.875);
--_fw-normal:400;--_fw-medium:500;--_fw-semibold:600;--_fw-bold:700;
--_lh-tight:1.25;--_lh-normal:1.5;--_lh-relaxed:1.65;
--_icon-size:16px;--_radius-base:8px;--_radius-sm:calc(var(--_radius-base)*.5);
--_radius-md:var(--_radius-base);--_radius-lg:calc(var(--_radius-base)*1.5);
--_radius-full:9999px;
--_shadow-sm:0 1px 2px rgb(0 0 0 / .08),0 1px 3px rgb(0 0 0 / .06);
--_check:url("data:image/svg+xml,%3csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3e%3cpath fill='none' stroke='white' stroke-width='2.2' stroke-linecap='round' stroke-linejoin='round' d='M3.5 8.5l3 3 6-7'/%3e%3c/svg%3e");
--viz-bg:var(--background);--viz-panel:var(--card);--viz-border:var(--border);
--viz-text:var(--foreground);--viz-muted:var(--muted-foreground);--viz-accent:var(--primary);
--viz-accent-text:var(--primary-foreground);
--viz-accent-bg:color-mix(in srgb,var(--primary) 14%,transparent);
--viz-font-size:var(--font-size-base);--viz-warning:var(--yellow)}
:root[data-theme="light"]{color-scheme:light}
:root[data-theme="dark"]{color-scheme:dark}
*,*::before,*::after{box-sizing:border-box}
body{margin:0;font-family:var(--_font-sans);font-size:var(--_fs-md);line-height:var(--_lh-normal);
color:var(--foreground);background:var(--background);-webkit-font-smoothing:antialiased}
a{color:var(--primary);text-decoration:none;text-underline-offset:2px}
a:hover{text-decoration:underline}
p{margin:0 0 .75em}
h1,h2,h3,h4,h5,h6{margin:1.2em 0 .5em;line-height:var(--_lh-tight);font-weight:var(--_fw-semibold)}
h1:first-child,h2:first-child,h3:first-child{margin-top:0}
h1{font-size:var(--_fs-3xl)}h2{font-size:var(--_fs-2xl)}h3{font-size:var(--_fs-xl)}
h4{font-size:var(--_fs-lg)}h5,h6{font-size:var(--_fs-md)}
hr{border:0;border-top:1px solid var(--border);margin:1.25em 0}
code,kbd,samp,pre{font-family:var(--_font-mono);font-size:.9em}
:not(pre)>code{background:var(--muted);border-radius:var(--_radius-sm);padding:.1em .35em}
pre{background:var(--muted);border:1px solid var(--border);border-radius:var(--_radius-md);
padding:12px 14px;overflow:auto;line-height:var(--_lh-normal)}
table{border-collapse:collapse;width:100%;font-size:var(--_fs-sm)}
th,td{padding:8px 10px;border-bottom:1px solid var(--border);text-align:left;vertical-align:top}
th{font-weight:var(--_fw-semibold);color:var(--muted-foreground)}
img,svg,canvas,video{max-width:100%}
.card,.widget,#widget{background:var(--card);color:var(--card-foreground);border:1px solid var(--border);
border-radius:var(--_radius-lg);padding:16px;box-shadow:var(--_shadow-sm)}
.card+.card,.widget+.widget{margin-top:12px}
.tooltip{position:absolute;pointer-events:none;z-index:10;background:var(--popover);
color:var(--popover-foreground);border:1px solid var(--border);border-radius:var(--_radius-sm);
padding:6px 8px;font-size:var(--_fs-xs);box-shadow:var(--_shadow-sm)}
.table{width:100%}
.table th,.table td{padding:8px 10px}
.table-responsive{overflow-x:auto;-webkit-overflow-scrolling:touch}
.progress{height:8px;background:var(--muted);border-radius:var(--_radius-full);overflow:hidden}
.progress-bar{height:100%;background:var(--primary);border-radius:inherit;transition:width .3s ease}
.nav{display:flex;flex-wrap:wrap;gap:4px;list-style:none;margin:0 0 12px;padding:0}
.nav-link{display:block;padding:6px 12px;border-radius:var(--_radius-md);color:var(--muted-foreground);
font-size:var(--_fs-sm);font-weight:var(--_fw-medium);cursor:pointer}
.nav-link:hover{color:var(--foreground);text-decoration:none;background:var(--muted)}
.nav-link.active,.nav-link[aria-selected="true"]{color:var(--foreground);background:var(--secondary)}
.nav-pills{background:var(--muted);padding:3px;border-radius:var(--_radius-md)}
.nav-pills .nav-link.active{background:var(--background);box-shadow:var(--_shadow-sm)}
.nav-justified>*{flex:1;text-align:center}
.btn{display:inline-flex;align-items:center;justify-content:center;gap:6px;min-height:36px;
padding:0 14px;border-radius:var(--_radius-md);border:1px solid var(--border);background:var(--background);
color:var(--foreground);font:inherit;font-size:var(--_fs-sm);font-weight:var(--_fw-medium);
cursor:pointer;transition:background .15s,border-color .15s}
.btn:hover{background:var(--muted)}
.btn:focus-visible{outline:2px solid var(--ring);outline-offset:2px}
.btn:disabled{opacity:.5;cursor:not-allowed}
.btn-primary{background:var(--primary);border-color:var(--primary);color:var(--primary-foreground)}
.btn-primary:hover{background:color-mix(in srgb,var(--primary) 88%,var(--foreground))}
.btn-ghost{background:transparent;border-color:transparent}
.btn-ghost:hover{background:var(--muted)}
.form-label{display:block;margin-bottom:6px;font-size:var(--_fs-sm);font-weight:var(--_fw-medium)}
.form-control,.form-select{display:block;width:100%;min-height:36px;padding:6px 10px;font:inherit;
font-size:var(--_fs-sm);color:var(--foreground);background:var(--background);
border:1px solid var(--input);border-radius:var(--_radius-md)}
.form-control:focus,.form-select:focus{outline:2px solid color-mix(in srgb,var(--ring) 50%,transparent);
outline-offset:0;border-color:var(--ring)}
.form-select{appearance:none;padding-right:28px;background-image:linear-gradient(45deg,transparent 50%,
var(--muted-foreground) 50%),linear-gradient(135deg,var(--muted-foreground) 50%,transparent 50%);
background-position:calc(100% - 15px) 50%,calc(100% - 10px) 50%;background-size:5px 5px;background-repeat:no-repeat}
.form-check{display:flex;align-items:center;gap:8px;min-height:24px}
.form-check-input{appearance:none;width:16px;height:16px;margin:0;flex:none;border:1px solid var(--input);
border-radius:var(--_radius-sm);background:var(--background);cursor:pointer}
.form-check-input[type="radio"]{border-radius:50%}
.form-check-input:checked{background-color:var(--primary);border-color:var(--primary);
background-image:var(--_check);background-size:100%}
.form-check-input[type="radio"]:checked{background-image:radial-gradient(var(--primary-foreground) 35%,transparent 40%)}
.form-check-label{font-size:var(--_fs-sm);cursor:pointer}
.form-switch .form-check-input{width:32px;height:18px;border-radius:var(--_radius-full);
background-image:radial-gradient(circle at 9px 50%,var(--muted-foreground) 6px,transparent 6.5px);
transition:background-position .15s}
.form-switch .form-check-input:checked{background-image:radial-gradient(circle at 23px 50%,
var(--primary-foreground) 6px,transparent 6.5px);background-size:auto}
.form-range{width:100%;accent-color:var(--primary)}
.form-control-color{width:44px;height:36px;padding:3px;border:1px solid var(--input);
border-radius:var(--_radius-md);background:var(--background)}
.text-small{font-size:var(--_fs-sm)}
.text-muted{color:var(--muted-foreground)}
.text-warning{color:var(--yellow)}
.text-destructive{color:var(--destructive)}
.tabular-nums{font-variant-numeric:tabular-nums}
.sr-only{position:absolute;width:1px;height:1px;padding:0;margin:-1px;overflow:hidden;
clip:rect(0,0,0,0);white-space:nowrap;border:0}
svg.lucide,[data-lucide]{width:var(--_icon-size);height:var(--_icon-size);stroke:currentColor;
stroke-width:2;fill:none;stroke-linecap:round;stroke-linejoin:round;vertical-align:-3px;flex:none}
.viz-grid{display:grid;gap:12px;grid-template-columns:repeat(auto-fit,minmax(160px,1fr))}
.viz-stat{display:flex;flex-direction:column;gap:4px;padding:14px;background:var(--card);
border:1px solid var(--border);border-radius:var(--_radius-lg)}
.viz-stat-value{font-size:var(--_fs-2xl);font-weight:var(--_fw-semibold);line-height:var(--_lh-tight);
font-variant-numeric:tabular-nums}
.viz-row{display:flex;align-items:center;gap:10px;flex-wrap:wrap}
.viz-badge{display:inline-flex;align-items:center;gap:4px;padding:2px 8px;border-radius:var(--_radius-full);
font-size:var(--_fs-xs);font-weight:var(--_fw-medium);background:var(--viz-accent-bg);color:var(--primary)}
.viz-controls{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin:0 0 12px}
.viz-tile{padding:12px;border-radius:var(--_radius-md);background:var(--muted)}
.viz-dotted-background{background-image:radial-gradient(color-mix(in srgb,var(--foreground) 18%,transparent) 1px,
transparent 1px);background-size:16px 16px}
.viz-carousel{position:relative;display:flex;flex-direction:column;gap:10px}
.viz-carousel-controls{display:flex;align-items:center;justify-content:space-between;gap:8px}
.viz-carousel-picker{position:relative;display:inline-flex;align-items:center;gap:6px;padding:4px 10px;
border:1px solid var(--border);border-radius:var(--_radius-md);background:var(--background);cursor:pointer}
.viz-carousel-count{font-size:var(--_fs-xs);color:var(--muted-foreground);font-variant-numeric:tabular-nums}
.viz-carousel-name{font-size:var(--_fs-sm);font-weight:var(--_fw-medium)}
.viz-carousel-options{position:absolute;top:calc(100% + 4px);left:0;z-index:5;min-width:100%;padding:4px;
background:var(--popover);color:var(--popover-foreground);border:1px solid var(--border);
border-radius:var(--_radius-md);box-shadow:var(--_shadow-sm)}
.viz-carousel-options>*{display:block;padding:6px 8px;border-radius:var(--_radius-sm);cursor:pointer}
.viz-carousel-options>*:hover{background:var(--muted)}
.viz-carousel-caret{width:0;height:0;border-left:4px solid transparent;border-right:4px solid transparent;
border-top:5px solid currentColor}
)css";

}  // namespace

// The view points at a constant with static lifetime, so callers may keep it without copying.
// wrapVisualizationFragment pastes the text unescaped into a style element and puts one more rule
// right behind it, so the sheet must hold no closing style tag and must end with its last rule
// complete. The tests search for exact pieces such as "--viz-series-1:var(--primary)", so even a
// change of spacing inside a declaration can make them fail. A property or class that is added
// here does not become a marker by itself: hasVizMarker has its own pattern.
std::string_view visualizationStylesheet() { return kStylesheet; }

}  // namespace vantle::server
