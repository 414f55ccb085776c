// Method calls, made as a Python statement makes them.
#pragma once

#include <Python.h>

#include <cstddef>

#include "ref.h"

namespace tivok {

// `args[0].<name>(*args[1:])`: the method is looked up on `args[0]` and
// called with the rest.  The result, or NULL with the error set.
template <size_t N>
Ref call_method(PyObject* name, PyObject* const (&args)[N]) noexcept
{
    return Ref::steal(PyObject_VectorcallMethod(name, args, N, nullptr));
}

}  // namespace tivok
