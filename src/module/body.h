// The module body: the statements that fill the namespace of tivok.lazy.
#pragma once

#include <Python.h>

namespace tivok {

// Runs the body once.  On failure returns -1 with the statement's exception
// set and `failed_line` holding the source line of the failing statement.
int run_module_body(int& failed_line) noexcept;

}  // namespace tivok
