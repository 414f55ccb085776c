// Whether the module's fast paths are built.
//
// Every fast path is a function that either gives exactly the answer of the
// literal steps it stands for (lookups, instance tests, reads, calls), having
// run no Python code where those steps would have run none, or hands over to
// them.  Defining TIVOK_NO_FAST_PATHS (the CMake option TIVOK_FAST_PATHS=OFF)
// makes each hand over at once, so that the literal path alone is built and
// tested against the same suite.  TIVOK_WITHOUT_<NAME> leaves out one of
// them, to measure what it buys (bench/estimate.py).
#pragma once

namespace tivok {

#if defined(TIVOK_NO_FAST_PATHS)
constexpr bool kFastPaths = false;
#else
constexpr bool kFastPaths = true;
#endif

// A module global's value reused while its lookup would find it again
// without running code (src/module/globals.h).
#if defined(TIVOK_WITHOUT_CACHED_GLOBALS)
constexpr bool kCachedGlobals = false;
#else
constexpr bool kCachedGlobals = kFastPaths;
#endif

// The verdict of the instance test for a type, reused while it holds
// (src/estimate/counted_classes.h); it rests on cached globals.
#if defined(TIVOK_WITHOUT_TYPE_FACTS)
constexpr bool kTypeFacts = false;
#else
constexpr bool kTypeFacts = kCachedGlobals;
#endif

// The three reads of `_children` as one, where they would find one exact
// list or tuple without running code; they rest on type facts.
#if defined(TIVOK_WITHOUT_SINGLE_READ)
constexpr bool kSingleRead = false;
#else
constexpr bool kSingleRead = kTypeFacts;
#endif

// A nested count made as the call of this function would make it, without
// the call (and, with cached globals, without the lookup of `estimate_steps`).
#if defined(TIVOK_WITHOUT_DIRECT_RECURSION)
constexpr bool kDirectRecursion = false;
#else
constexpr bool kDirectRecursion = kFastPaths;
#endif

}  // namespace tivok
