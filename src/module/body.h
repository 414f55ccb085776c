// The module body: the statements that fill the namespace of tivok.lazy.
#pragma once

#include <Python.h>

#include "traceback.h"

namespace tivok {

// The failures of the module initialisation, whose traceback entry is
// "init tivok.lazy": `return fail_init(line);`.
inline constexpr StatementFailure fail_init{"init tivok.lazy"};

// Runs the body once.  On failure returns -1 with the statement's exception
// set and its traceback entry added.
int run_module_body() noexcept;

}  // namespace tivok
