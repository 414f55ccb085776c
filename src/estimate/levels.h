// The depth bound of `estimate_steps`: each level of the walk (a call, or a
// nested count made as the call would make it) is one level of the
// interpreter's recursion count, and the stack the thread really has is
// checked as well.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../module/platform.h"

namespace tivok::estimate {

// The lowest stack address the walk may reach on this thread; 0 when the
// thread's stack bounds are unknown.  Found once per thread.
uintptr_t stack_floor() noexcept;

// Enters one level; -1 with RecursionError set when that is too deep.
inline int enter_level(uintptr_t floor) noexcept
{
    if (platform::stack_address() < floor) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while counting render steps");
        return -1;
    }
    return Py_EnterRecursiveCall(" while counting render steps") ? -1 : 0;
}

inline void leave_level() noexcept
{
    Py_LeaveRecursiveCall();
}

}  // namespace tivok::estimate
