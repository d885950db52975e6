#!/usr/bin/env node
// build-webapp.mjs: builds the web app's served tree from my/ and writes the C++ source that
// embeds it into the executable.
//
//   node scripts/build-webapp.mjs --src my --modules .tools/npm/node_modules \
//        --out build/x/webapp/tree --cpp build/x/webapp/webapp_tree.cpp \
//        [--stamp build/x/webapp/built.stamp --depfile build/x/webapp/webapp_tree.d]
//
// --stamp names a file touched after every successful build, the target of the depfile
// (Make syntax) that lists every input read, so a build tool reruns this when one changes.
//
// The tree: the three script bundles (esbuild, JSX for Preact), the styles bundled, the
// pages with their content-security policy filled in, the service worker with its build
// stamp, the PNG icons rendered from our SVG art (rsvg-convert), mermaid.min.js and the
// JetBrains Mono fonts with their licence from npm, and every other file of my/ as it is.
// The C++ source pulls each file in with the assembler's .incbin, so nothing is copied or
// unpacked when the program starts; each file's SHA-256 is written beside it, as its ETag
// and so that a changed file always changes the source.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error("bad argument " + argv[i]);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const need of ["src", "modules", "out", "cpp"]) {
    if (!args[need]) throw new Error("missing --" + need);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const src = path.resolve(args.src);
const modules = path.resolve(args.modules);
const out = path.resolve(args.out);
const require = createRequire(path.join(modules, "noop.js"));
const esbuild = require("esbuild");

// Files of my/ that the build turns into something else rather than copying.
// The app's own bundle is an ES module: what it imports on demand (the Markdown parser, the
// highlighter's languages) goes into chunks of js/chunks/, fetched when first needed, so the
// first paint does not wait for their parsing. The other pages' bundles are single scripts.
const kBundles = [
  { entry: "src/app/main.jsx", out: "js/bundle.js", module: true },
  { entry: "src/embed/main.jsx", out: "js/embed.bundle.js" },
  { entry: "src/table/main.jsx", out: "js/table.bundle.js" },
];
const kIcons = [
  { art: "art/icon.svg", out: "apple-touch-icon.png", size: 180 },
  { art: "art/icon.svg", out: "icon-192.png", size: 192 },
  { art: "art/icon.svg", out: "icon-512.png", size: 512 },
  { art: "art/icon.svg", out: "icon-1024.png", size: 1024 },
  { art: "art/icon-maskable.svg", out: "icon-maskable-192.png", size: 192 },
  { art: "art/icon-maskable.svg", out: "icon-maskable-512.png", size: 512 },
];
const kPackageFiles = [
  { from: "mermaid/dist/mermaid.min.js", out: "mermaid.min.js" },
  { from: "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2", out: "fonts/JetBrainsMono-Regular.woff2" },
  { from: "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2", out: "fonts/JetBrainsMono-Bold.woff2" },
  { from: "@fontsource/jetbrains-mono/LICENSE", out: "fonts/JetBrainsMono-LICENSE.txt" },
];
// Source-only parts of my/: scripts (bundled), art (rendered), tests and notes.
const kSkipDirs = new Set(["src", "art", "test", "tests", "node_modules"]);
const kSkipFiles = new Set(["README.md", "package.json", "package-lock.json"]);
const kPages = ["index.html", "embed.html"];
const kStampMarker = "__VANTLE_BUILD_STAMP__";
const kShellMarker = "/*__VANTLE_SHELL__*/[]";
// The shell the service worker keeps from its install: the page, its script with every chunk
// it may import (a chunk fetched on demand before the worker took the page over would
// otherwise be missing offline: the Markdown parser, the highlighter's languages), the
// stylesheet, the fonts it uses, the manifest and the icons.
const kShellFiles = ["./", "js/bundle.js", "css/style.css", "manifest.json", "favicon.svg", "icon-192.png",
  "fonts/JetBrainsMono-Regular.woff2", "fonts/JetBrainsMono-Bold.woff2"];
const kHashMarker = "{{INLINE_SCRIPT_HASHES}}";
const kPreloadMarker = "<!--MODULE_PRELOADS-->";
// modulePreloads: the chunks the app's module imports as it starts; moduleChunks: all of its
// chunks (paths in the tree).
const modulePreloads = [];
const moduleChunks = [];

function sha256(data, encoding) {
  return createHash("sha256").update(data).digest(encoding);
}

function walk(dir, rel = "") {
  const found = [];
  for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const r = rel ? rel + "/" + entry.name : entry.name;
    if (entry.isDirectory()) {
      if (!rel && kSkipDirs.has(entry.name)) continue;
      found.push(...walk(dir, r));
    } else if (entry.isFile() && !kSkipFiles.has(entry.name) && !entry.name.startsWith(".")) {
      found.push(r);
    }
  }
  return found;
}

function writeOut(rel, data) {
  const file = path.join(out, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

// inlineScripts: the bodies of the page's <script> elements that have no attributes.
function inlineScripts(html) {
  const bodies = [];
  const re = /<script>([\s\S]*?)<\/script>/g;
  for (let m; (m = re.exec(html)); ) bodies.push(m[1]);
  return bodies;
}

// withScriptHashes: the page with its policy's marker replaced by the hash of each inline
// script, as the browser computes it over the script's text, and its preload marker (when
// it has one) by the links to the chunks its module imports, so they load beside it.
function withScriptHashes(name, html) {
  if (!html.includes(kHashMarker)) throw new Error(name + ": no " + kHashMarker + " in its policy");
  const hashes = inlineScripts(html).map((body) => "'sha256-" + sha256(body, "base64") + "'");
  const preloads = modulePreloads.map((f) => `<link rel="modulepreload" href="${f}">`).join("\n");
  return html.replace(kHashMarker, hashes.join(" ")).replace(kPreloadMarker, preloads);
}

// bundleInputs: every file the bundles read (for the depfile).
const bundleInputs = new Set();

function noteInputs(result) {
  for (const input of Object.keys(result.metafile.inputs)) bundleInputs.add(path.resolve(input));
}

async function bundleScripts() {
  const entries = (bundles) => Object.fromEntries(bundles.map((b) => [b.out.replace(/\.js$/, ""), path.join(src, b.entry)]));
  for (const b of kBundles.filter((x) => x.module)) {
    const result = await bundle({ entryPoints: entries([b]), format: "esm", splitting: true, chunkNames: "js/chunks/[name]-[hash]" });
    const entry = Object.entries(result.metafile.outputs).find(([file]) => path.resolve(file) === path.join(out, b.out));
    for (const i of entry[1].imports) {
      if (i.kind === "import-statement") modulePreloads.push(path.relative(out, path.resolve(i.path)));
    }
    for (const file of Object.keys(result.metafile.outputs)) {
      const rel = path.relative(out, path.resolve(file));
      if (rel.startsWith("js/chunks/") && rel.endsWith(".js")) moduleChunks.push(rel);
    }
  }
  await bundle({ entryPoints: entries(kBundles.filter((x) => !x.module)), format: "iife" });
}

async function bundle(options) {
  const result = await esbuild.build({
    metafile: true,
    ...options,
    outdir: out,
    bundle: true,
    minify: true,
    target: ["es2020"],
    jsx: "automatic",
    jsxImportSource: "preact",
    nodePaths: [modules],
    loader: { ".js": "jsx" },
    legalComments: "none",
    logLevel: "warning",
    define: { "process.env.NODE_ENV": '"production"' },
  });
  noteInputs(result);
  return result;
}

async function bundleStyles() {
  const cssDir = path.join(src, "css");
  if (!fs.existsSync(cssDir)) return;
  const entries = fs.readdirSync(cssDir).filter((f) => f.endsWith(".css"));
  if (entries.length === 0) return;
  noteInputs(await esbuild.build({
    metafile: true,
    entryPoints: entries.map((f) => path.join(cssDir, f)),
    outdir: path.join(out, "css"),
    bundle: true,
    minify: true,
    nodePaths: [modules],
    // Fonts and images are files of the tree, addressed relative to the stylesheet.
    external: ["*.woff2", "*.woff", "*.png", "*.svg"],
    logLevel: "warning",
  }));
}

async function main() {
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });

  await bundleScripts();
  await bundleStyles();
  for (const rel of walk(src)) {
    if (rel.startsWith("css/") && rel.endsWith(".css")) continue;  // bundled above
    let data = fs.readFileSync(path.join(src, rel));
    if (kPages.includes(rel)) data = withScriptHashes(rel, data.toString("utf8"));
    writeOut(rel, data);
  }
  for (const icon of kIcons) {
    const target = path.join(out, icon.out);
    execFileSync("rsvg-convert", ["-w", String(icon.size), "-h", String(icon.size),
      "-o", target, path.join(src, icon.art)]);
  }
  for (const file of kPackageFiles) writeOut(file.out, fs.readFileSync(path.join(modules, file.from)));

  // The service worker's stamp: the digest of every other file, so it changes exactly when
  // the app does.
  const files = walk(out).sort();
  const digest = createHash("sha256");
  for (const rel of files) {
    if (rel === "sw.js") continue;
    digest.update(rel + "\0").update(fs.readFileSync(path.join(out, rel))).update("\0");
  }
  const stamp = digest.digest("hex").slice(0, 16);
  const swPath = path.join(out, "sw.js");
  const sw = fs.readFileSync(swPath, "utf8");
  if (!sw.includes(kStampMarker)) throw new Error("sw.js: no " + kStampMarker);
  if (!sw.includes(kShellMarker)) throw new Error("sw.js: no " + kShellMarker);
  const shell = [...kShellFiles, ...moduleChunks.sort()];
  for (const f of shell) if (f !== "./" && !files.includes(f)) throw new Error("shell file not built: " + f);
  fs.writeFileSync(swPath, sw.replace(kStampMarker, stamp).replace(kShellMarker, JSON.stringify(shell)));

  writeCpp(files, stamp);
  if (args.stamp) {
    fs.writeFileSync(args.stamp, stamp + "\n");
    if (args.depfile) writeDepfile(path.resolve(args.stamp));
  }
}

function cString(s) {
  return JSON.stringify(s);  // our paths are plain ASCII; JSON escapes are valid C escapes here
}

function writeCpp(files, stamp) {
  const lines = [
    "// Generated by scripts/build-webapp.mjs: the web app's tree, embedded. Do not edit.",
    "#include \"agent/server/webapp_tree.h\"",
    "",
    "#include <array>",
    "",
  ];
  const rows = [];
  files.forEach((rel, i) => {
    const file = path.join(out, rel);
    const data = fs.readFileSync(file);
    const hash = sha256(data, "hex");
    const sym = "vantle_webapp_file_" + i;
    lines.push(`// ${rel} sha256 ${hash}`);
    lines.push(`asm(".section .rodata.vantle_webapp,\\"a\\",@progbits\\n"`);
    lines.push(`    ".balign 16\\n"`);
    lines.push(`    "${sym}:\\n"`);
    lines.push(`    ".incbin ${cString(file).replace(/"/g, '\\"')}\\n"`);
    lines.push(`    ".byte 0\\n"`);
    lines.push(`    ".previous\\n");`);
    lines.push(`extern "C" const char ${sym}[];`);
    rows.push(`    EmbeddedFile{${cString(rel)}, std::string_view(${sym}, ${data.length}), ${cString('"' + hash.slice(0, 32) + '"')}},`);
  });
  lines.push("");
  lines.push("namespace vantle::server {");
  lines.push("namespace {");
  lines.push(`constexpr std::array<EmbeddedFile, ${files.length}> kFiles = {`);
  lines.push(...rows);
  lines.push("};");
  lines.push("}  // namespace");
  lines.push("");
  lines.push("std::span<const EmbeddedFile> webAppTree() { return kFiles; }");
  lines.push(`std::string_view webAppStamp() { return ${cString(stamp)}; }`);
  lines.push("");
  lines.push("}  // namespace vantle::server");
  const text = lines.join("\n") + "\n";
  // Rewrite only on change, so an unchanged tree recompiles nothing.
  if (!fs.existsSync(args.cpp) || fs.readFileSync(args.cpp, "utf8") !== text) {
    fs.mkdirSync(path.dirname(args.cpp), { recursive: true });
    fs.writeFileSync(args.cpp, text);
  }
}

// writeDepfile: every input the build read, so the build reruns when any of them changes.
function writeDepfile(target) {
  const inputs = new Set(bundleInputs);
  for (const rel of walk(src)) inputs.add(path.join(src, rel));
  for (const icon of kIcons) inputs.add(path.join(src, icon.art));
  for (const file of kPackageFiles) inputs.add(path.join(modules, file.from));
  const esc = (p) => p.replace(/ /g, "\\ ");
  fs.writeFileSync(args.depfile, esc(target) + ": " + [...inputs].sort().map(esc).join(" \\\n  ") + "\n");
}

main().catch((err) => {
  console.error("build-webapp: " + (err && err.message ? err.message : err));
  process.exit(1);
});
