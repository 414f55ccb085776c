// The checking build's record of when Python code may have run.
//
// A fast path decides something (a verdict, the facts of a type, that an
// item need not be held, a cached global) that holds only until Python code
// next runs.  Built with TIVOK_CHECK_DECISIONS (the CMake option
// TIVOK_CHECK_DECISIONS=ON), each thread counts the points where the module
// may run code: each C-API call that may run code (checked_calls.h) and each
// release of a last reference (a `Ref` let go, reset or assigned).  A
// decision takes a `Stamp` of that count when it is made and checks it where
// it is used: a count that moved between the two stops the process with the
// decision's name.  In other builds a stamp is empty and checks nothing.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tivok::decisions {

#if defined(TIVOK_CHECK_DECISIONS)
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

// The number of points passed where code may have run, on this thread.
inline thread_local uint64_t code_may_have_run = 0;

inline void code_may_run() noexcept
{
    if constexpr (kChecked) {
        ++code_may_have_run;
    }
}

// Before `object` (or NULL) is let go: the end of its last reference may
// run code.
inline void before_release(PyObject* object) noexcept
{
    if constexpr (kChecked) {
        if (object != nullptr && Py_REFCNT(object) == 1) {
            ++code_may_have_run;
        }
    }
}

[[noreturn]] inline void used_after_code_ran(const char* decision) noexcept
{
    std::fprintf(stderr, "tivok.lazy: %s used after code may have run since it was decided\n",
                 decision);
    std::abort();
}

class Stamp {
public:
#if defined(TIVOK_CHECK_DECISIONS)
    Stamp() noexcept : taken_(code_may_have_run) {}

    // Stops the process when code may have run since the stamp was taken.
    void check(const char* decision) const noexcept
    {
        if (taken_ != code_may_have_run) [[unlikely]] {
            used_after_code_ran(decision);
        }
    }

private:
    uint64_t taken_;
#else
    void check(const char*) const noexcept {}
#endif
};

}  // namespace tivok::decisions
