// Traceback entries for the module's own functions.
#pragma once

#include <Python.h>

namespace tivok {

// Adds one entry to the pending exception's traceback: a frame named
// `funcname` (the dotted qualified name, e.g. "tivok.lazy.estimate_steps") in
// the module's source path at `line`, with the module's dict as globals.  The
// pending exception is left as it was, also when building the entry fails.
void add_traceback(const char* funcname, int line) noexcept;

}  // namespace tivok
