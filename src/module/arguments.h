// Argument binding for the module's functions.
//
// One routine binds a vectorcall to a function's parameters and raises the
// module's argument TypeErrors, whose texts callers may match
// ("estimate_steps() takes exactly 1 positional argument (2 given)"; the
// formats stand in arguments.cpp).
#pragma once

#include <Python.h>

namespace tivok {

constexpr int kMaxParameters = 6;

struct Parameters {
    // "positional or keyword" parameters, or none at all.
    enum class Kind { Named, None } kind;
    // The name used in the messages.
    const char* function_name;
    int count;
    // Interned parameter names, in order (pointers into the module state).
    PyObject* const* names[kMaxParameters];
};

// Whether a call gives every parameter by position and no keywords: then the
// call's own argument array is the bound arguments, as they are.
inline bool binds_as_given(const Parameters& parameters, size_t nargsf, PyObject* kwnames) noexcept
{
    return kwnames == nullptr && PyVectorcall_NARGS(nargsf) == parameters.count;
}

// Fills `values` (borrowed references) from the call; missing trailing
// parameters take the last entries of `defaults` (a tuple, or NULL).  Returns
// -1 with a TypeError set when the call does not fit.
int bind_arguments(const Parameters& parameters, PyObject* defaults, PyObject* const* args,
                   size_t nargsf, PyObject* kwnames, PyObject** values) noexcept;

}  // namespace tivok
