// The module's function type.
//
// `estimate_steps`, `Lazy.__init__`, `on_finished` and the reveal lambda are
// instances of this type.  Towards Python code they behave like functions
// defined in Python: vectorcall, binding as methods, `__name__`,
// `__qualname__`, `__module__`, `__doc__`, `__defaults__`, `__kwdefaults__`,
// `__annotations__` (and from 3.14 on `__annotate__`), `__code__`,
// `__globals__`, `__closure__`, a writable `__dict__`, weak references and
// garbage collection.  What a call does is the C++ body of its `FunctionDef`.
#pragma once

#include <Python.h>

#include "arguments.h"

namespace tivok {

struct FunctionObject;

// Runs the function on arguments already bound to its parameters; returns a
// new reference, or NULL with an exception set.
using FunctionBody = PyObject* (*)(FunctionObject* function, PyObject* const* arguments);

struct FunctionDef {
    Parameters parameters;
    FunctionBody body;
    // The traceback entry added when the arguments do not fit; no entry when
    // `argument_error_line` is 0.
    const char* traceback_name;
    int argument_error_line;
    // A vectorcall of the def's own, for a body whose calls are so short
    // that the generic entry would be a good part of them; NULL for
    // `call_function`.  It must bind arguments as `call_function` does.
    vectorcallfunc vectorcall = nullptr;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* globals;
    PyObject* builtins;
    PyObject* closure;         // the closure record, or NULL
    PyObject* defaults;        // tuple or NULL
    PyObject* kwdefaults;      // dict or NULL
    PyObject* annotations;     // dict or NULL
    PyObject* type_params;     // tuple or NULL
    PyObject* dict;            // NULL until first needed
    PyObject* defining_class;  // what zero-argument super() resolves through
    PyObject* weakreflist;

    // From 3.14 on: `__annotate__` (a callable, None, or NULL for None), and
    // for an `__annotate__` function the dict it returns copies of.
    PyObject* annotate;
    PyObject* annotation_texts;
};

extern PyTypeObject FunctionType;

// The generic vectorcall of the module's functions: binds the call's
// arguments to the def's parameters and runs its body.
PyObject* call_function(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept;

// Readies the type (exec step).
int ready_function_type() noexcept;

// Everything a new function object starts with; borrowed references.
struct FunctionInit {
    const FunctionDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;          // or NULL for None
    PyObject* code;         // or NULL for None
    PyObject* closure;      // or NULL
    PyObject* defaults;     // or NULL
    PyObject* annotations;  // or NULL
};

// Whether the module's functions have `__annotate__`, as Python functions do
// from 3.14 on: a function with annotations gets one that returns them.
constexpr bool kHasAnnotate = PY_VERSION_HEX >= 0x030E0000;

// A new function object in the module's namespace, or NULL with an exception.
PyObject* make_function(const FunctionInit& init) noexcept;

inline FunctionObject* as_function(PyObject* object) noexcept
{
    return reinterpret_cast<FunctionObject*>(object);
}

}  // namespace tivok
