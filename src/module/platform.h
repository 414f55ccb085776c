// What depends on the compiler or the operating system, in one place: the
// bounds of the current thread's stack, the current stack address and an
// addition that reports overflow.
//
// Each has a branch per platform and a generic fallback built from standard
// C++ alone.  Defining TIVOK_GENERIC_PLATFORM (the CMake option of the same
// name) selects the fallback everywhere, so that it is built and tested on
// every platform and not only where no branch fits.
//
//   stack bounds    Linux (glibc and others), macOS, Windows; the fallback
//                   knows none, and recursion is then bounded by the
//                   interpreter's count alone.
//   stack address   GCC/Clang: the stack pointer (x86-64, AArch64) or the
//                   frame address; MSVC intrinsic; the fallback takes the
//                   address of a local.
//   checked add     GCC/Clang builtin; the fallback compares against the
//                   limits first (MSVC has no such builtin).
#pragma once

#include <climits>
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define TIVOK_ALWAYS_INLINE inline __attribute__((always_inline))
#define TIVOK_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define TIVOK_ALWAYS_INLINE __forceinline
#define TIVOK_NOINLINE __declspec(noinline)
#else
#define TIVOK_ALWAYS_INLINE inline
#define TIVOK_NOINLINE
#endif

#if defined(_MSC_VER) && !defined(__clang__) && !defined(TIVOK_GENERIC_PLATFORM)
#include <intrin.h>
#endif

namespace tivok::platform {

// The addresses a thread's stack may use: [low, high).  The stack grows
// down, towards `low`.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
};

// The current thread's stack, found without reading any file; false when the
// platform gives no way to know it.  Not cheap: call it once per thread.
bool current_stack_bounds(StackBounds& bounds) noexcept;

// An address inside the current function's stack frame.
TIVOK_ALWAYS_INLINE uintptr_t stack_address() noexcept
{
#if !defined(TIVOK_GENERIC_PLATFORM) && (defined(__GNUC__) || defined(__clang__)) \
    && (defined(__x86_64__) || defined(__aarch64__))
    // The stack pointer itself: asking for the frame address would keep a
    // frame pointer in every function that checks.
    uintptr_t address;
#if defined(__x86_64__)
    asm("movq %%rsp, %0" : "=r"(address));
#else
    asm("mov %0, sp" : "=r"(address));
#endif
    return address;
#elif !defined(TIVOK_GENERIC_PLATFORM) && (defined(__GNUC__) || defined(__clang__))
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#elif !defined(TIVOK_GENERIC_PLATFORM) && defined(_MSC_VER)
    return reinterpret_cast<uintptr_t>(_AddressOfReturnAddress());
#else
    // The address as a number, which the caller compares and never follows.
    volatile char here = 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(&here);
    return address;
#endif
}

// `*sum = a + b`; true, with `*sum` unchanged, when the sum does not fit.
TIVOK_ALWAYS_INLINE bool add_overflows(long long a, long long b, long long* sum) noexcept
{
#if !defined(TIVOK_GENERIC_PLATFORM) && (defined(__GNUC__) || defined(__clang__))
    long long result;
    if (__builtin_add_overflow(a, b, &result)) {
        return true;
    }
    *sum = result;
    return false;
#else
    if (b > 0 ? a > LLONG_MAX - b : a < LLONG_MIN - b) {
        return true;
    }
    *sum = a + b;
    return false;
#endif
}

}  // namespace tivok::platform
