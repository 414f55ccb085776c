// The module body: the statements that fill the namespace of tivok.lazy.
#pragma once

#include <Python.h>

namespace tivok {

// Adds the traceback entry of the module initialisation, "init tivok.lazy"
// at `line`, to the pending exception; returns -1.
int fail_init(int line) noexcept;

// Runs the body once.  On failure returns -1 with the statement's exception
// set and its traceback entry added.
int run_module_body() noexcept;

}  // namespace tivok
