// webapp_tree.h: the web app's built tree, embedded in the executable.
//
// The build (scripts/build-webapp.mjs, run by CMake) bundles my/ and generates the one
// definition of these functions, which pull every file in with the assembler, so the tree
// sits in read-only memory and costs nothing at start.
//
//   for (const EmbeddedFile& f : webAppTree()) fs.addStatic(std::string(f.path), f.data);
#pragma once

#include <span>
#include <string_view>

namespace vantle::server {

// EmbeddedFile: one file of the tree: its path ("js/bundle.js"), its bytes and its strong
// ETag (a quoted digest of the bytes).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  std::string_view etag;
};

// webAppTree: every file of the built tree, sorted by path.
std::span<const EmbeddedFile> webAppTree();

// webAppStamp: the build stamp of the tree, as written into the service worker.
std::string_view webAppStamp();

}  // namespace vantle::server
