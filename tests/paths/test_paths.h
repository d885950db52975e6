#pragma once

// Where the checkout and the build tree are, for tests and benchmarks that read fixtures or
// start built programs. The paths live in one generated source rather than in -D flags, so
// that every other test object compiles the same in any clone and a fresh clone's build takes
// them from the compiler cache. Every test target has this header included for it.
namespace vantle::test_paths {
const char* sourceDir();
const char* binaryDir();
}  // namespace vantle::test_paths

#define VANTLE_SOURCE_DIR (::vantle::test_paths::sourceDir())
#define VANTLE_BINARY_DIR (::vantle::test_paths::binaryDir())
