// Whether the module's fast paths are built.
//
// Every fast path is a function that either gives exactly the answer of the
// literal steps it stands for (lookups, instance tests, reads, calls), having
// run no Python code where those steps would have run none, or hands over to
// them.  Defining TIVOK_NO_FAST_PATHS (the CMake option TIVOK_FAST_PATHS=OFF)
// makes each hand over at once, so that the literal path alone is built and
// tested against the same suite.
#pragma once

namespace tivok {

#if defined(TIVOK_NO_FAST_PATHS)
constexpr bool kFastPaths = false;
#else
constexpr bool kFastPaths = true;
#endif

}  // namespace tivok
