// Traceback entries for the module's own functions.
#pragma once

#include <Python.h>

namespace tivok {

// Adds one entry to the pending exception's traceback: a frame named
// `funcname` (the dotted qualified name, e.g. "tivok.lazy.estimate_steps") in
// the module's source path at `line`, with the module's dict as globals.  The
// pending exception is left as it was, also when building the entry fails.
void add_traceback(const char* funcname, int line) noexcept;

// What a function returns once a statement of it has failed: -1 where it
// returns a status, NULL where it returns an object.
struct Failure {
    constexpr operator int() const noexcept { return -1; }
    constexpr operator PyObject*() const noexcept { return nullptr; }
};

// The failures of one of the module's functions, named by its traceback
// entry: `return fail(line);` adds the entry of the statement at `line` to
// the pending exception and returns the function's failure value.
class StatementFailure {
public:
    constexpr explicit StatementFailure(const char* funcname) noexcept : funcname_(funcname) {}

    Failure operator()(int line) const noexcept
    {
        add_traceback(funcname_, line);
        return {};
    }

private:
    const char* funcname_;
};

}  // namespace tivok
