// The depth bound of `estimate_steps`: each level of the walk (a call, or a
// nested count made as the call would make it) is one level of C recursion
// as the interpreter bounds it, and the stack the thread really has is
// checked as well.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../module/internals.h"
#include "../module/platform.h"

namespace tivok::estimate {

// The lowest stack address the walk may reach on this thread; 0 when the
// thread's stack bounds are unknown.  Found once per thread.
uintptr_t stack_floor() noexcept;

// What each level of one call checks, found once per call.
struct Levels {
    uintptr_t floor = stack_floor();
    PyThreadState* thread = PyThreadState_Get();
};

constexpr const char kTooDeep[] = " while counting render steps";

// Enters one level; -1 with RecursionError set when that is too deep.
TIVOK_ALWAYS_INLINE int enter_level(const Levels& levels) noexcept
{
    uintptr_t here = platform::stack_address();
    if (here < levels.floor) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while counting render steps");
        return -1;
    }
    return internals::enter_recursive_call(levels.thread, here, kTooDeep);
}

TIVOK_ALWAYS_INLINE void leave_level(const Levels& levels) noexcept
{
    internals::leave_recursive_call(levels.thread);
}

}  // namespace tivok::estimate
