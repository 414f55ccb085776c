#include "function.h"

#include <cstddef>

#include "platform.h"
#include "ref.h"
#include "state.h"
#include "traceback.h"

namespace tivok {

namespace {

// The calls that do not give every parameter by position: kept apart, so
// that the common call reaches the body without a frame of its own.
TIVOK_NOINLINE PyObject* call_binding(FunctionObject* function, PyObject* const* args,
                                      size_t nargsf, PyObject* kwnames) noexcept
{
    const FunctionDef& def = *function->def;
    // The bound arguments borrow from the defaults tuple, so the call keeps
    // it alive even if the body replaces `__defaults__` while it runs.
    Ref defaults = Ref::borrow(function->defaults);
    PyObject* arguments[kMaxParameters];
    if (bind_arguments(def.parameters, defaults.get(), args, nargsf, kwnames, arguments) < 0) {
        if (def.argument_error_line != 0) {
            add_traceback(def.traceback_name, def.argument_error_line);
        }
        return nullptr;
    }
    return def.body(function, arguments);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    FunctionObject* function = as_function(self);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->code);
    Py_VISIT(function->globals);
    Py_VISIT(function->builtins);
    Py_VISIT(function->closure);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->type_params);
    Py_VISIT(function->dict);
    Py_VISIT(function->defining_class);
    return 0;
}

// Breaks cycles.  The name, qualified name, code and closure stay, so that a
// function met again during collection still describes and runs itself; a
// closure record breaks its own cycles.
int function_clear(PyObject* self) noexcept
{
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->builtins);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->type_params);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->defining_class);
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    FunctionObject* function = as_function(self);
    PyObject_GC_UnTrack(self);
    if (function->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->code);
    Py_CLEAR(function->closure);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Whether `name` is "__call__": the interned name, or any string of that text,
// as attribute lookup compares names.
bool is_dunder_call(PyObject* name) noexcept
{
    PyObject* dunder_call = names().dunder_call;
    if (name == dunder_call) {
        return true;
    }
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(dunder_call)
           && PyUnicode_Compare(name, dunder_call) == 0;
}

// `f.__call__` is `f` itself.  Tools that read a callable's signature from
// its `__call__` when it is not a Python function (unittest.mock's autospec)
// then see the function's own signature instead of a slot wrapper's
// `(*args, **kwargs)`.  The type keeps that slot wrapper, so that
// `type(f).__call__(f, ...)` calls `f` as it does for a Python function; an
// entry in the function's own `__dict__` comes first, as it would before the
// wrapper.
PyObject* function_getattro(PyObject* self, PyObject* name) noexcept
{
    if (!is_dunder_call(name)) {
        return PyObject_GenericGetAttr(self, name);
    }
    // Held for the lookup: a key's `__eq__` may give the function a new dict.
    Ref dict = Ref::borrow(as_function(self)->dict);
    PyObject* own = nullptr;
    if (dict && PyDict_GetItemRef(dict.get(), name, &own) != 0) {
        return own;  // found, or NULL with the lookup's error
    }
    return Py_NewRef(self);
}

// Found through a class, the function binds to the instance like a Python one.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept
{
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// Pickled by reference, as Python functions are: by module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept
{
    return Py_NewRef(as_function(self)->qualname);
}

PyObject* get_name(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->name);
}

int set_string(PyObject** slot, PyObject* value, const char* message) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept
{
    return set_string(&as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept
{
    return set_string(&as_function(self)->qualname, value,
                      "__qualname__ must be set to a string object");
}

// None and deletion both store NULL; anything else must be of `type`.
int set_optional(PyObject** slot, PyObject* value, PyTypeObject* type, const char* message) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyObject_TypeCheck(value, type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept
{
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

int set_defaults(PyObject* self, PyObject* value, void*) noexcept
{
    return set_optional(&as_function(self)->defaults, value, &PyTuple_Type,
                        "__defaults__ must be set to a tuple object");
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept
{
    PyObject* kwdefaults = as_function(self)->kwdefaults;
    return Py_NewRef(kwdefaults != nullptr ? kwdefaults : Py_None);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept
{
    return set_optional(&as_function(self)->kwdefaults, value, &PyDict_Type,
                        "__kwdefaults__ must be set to a dict object");
}

// As for Python functions, a function without annotations gets an empty dict
// of its own on first access.
PyObject* get_annotations(PyObject* self, void*) noexcept
{
    FunctionObject* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept
{
    return set_optional(&as_function(self)->annotations, value, &PyDict_Type,
                        "__annotations__ must be set to a dict object");
}

PyObject* get_type_params(PyObject* self, void*) noexcept
{
    PyObject* type_params = as_function(self)->type_params;
    if (type_params == nullptr) {
        return PyTuple_New(0);
    }
    return Py_NewRef(type_params);
}

int set_type_params(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}

// The getset slots of the object fields, found by their offset.
PyObject*& field_at(PyObject* self, void* offset) noexcept
{
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self)
                                         + reinterpret_cast<Py_ssize_t>(offset));
}

PyObject* get_field(PyObject* self, void* offset) noexcept
{
    return Py_NewRef(field_value(field_at(self, offset)));
}

int set_field(PyObject* self, PyObject* value, void* offset) noexcept
{
    store_field(field_at(self, offset), value);
    return 0;
}

// The read-only fields answer as the read-only members of Python functions do.
int set_readonly(PyObject*, PyObject*, void*) noexcept
{
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

#define TIVOK_OFFSET(field) reinterpret_cast<void*>(offsetof(FunctionObject, field))

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__module__", get_field, set_field, nullptr, TIVOK_OFFSET(module)},
    {"__doc__", get_field, set_field, nullptr, TIVOK_OFFSET(doc)},
    {"__code__", get_field, nullptr, nullptr, TIVOK_OFFSET(code)},
    {"__globals__", get_field, set_readonly, nullptr, TIVOK_OFFSET(globals)},
    {"__builtins__", get_field, set_readonly, nullptr, TIVOK_OFFSET(builtins)},
    {"__closure__", get_field, set_readonly, nullptr, TIVOK_OFFSET(closure)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* call_function(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept
{
    FunctionObject* function = as_function(callable);
    const FunctionDef& def = *function->def;
    if (binds_as_given(def.parameters, nargsf, kwnames)) {
        return def.body(function, args);
    }
    return call_binding(function, args, nargsf, kwnames);
}

PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tivok.lazy.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = function_getattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL
                | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "A function of the tivok.lazy module.",
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakreflist),
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};

int ready_function_type() noexcept
{
    return PyType_Ready(&FunctionType);
}

PyObject* make_function(const FunctionInit& init) noexcept
{
    FunctionObject* function = PyObject_GC_New(FunctionObject, &FunctionType);
    if (function == nullptr) {
        return nullptr;
    }
    // Nothing below can fail.
    function->vectorcall = init.def->vectorcall != nullptr ? init.def->vectorcall : call_function;
    function->def = init.def;
    function->name = Py_NewRef(init.name);
    function->qualname = Py_NewRef(init.qualname);
    function->module = Py_NewRef(state.names.tivok_lazy);
    function->doc = Py_NewRef(init.doc != nullptr ? init.doc : Py_None);
    function->code = Py_NewRef(init.code != nullptr ? init.code : Py_None);
    function->globals = Py_NewRef(state.dict);
    function->builtins = Py_NewRef(PyModule_GetDict(state.builtins));
    function->closure = Py_XNewRef(init.closure);
    function->defaults = Py_XNewRef(init.defaults);
    function->kwdefaults = nullptr;
    function->annotations = Py_XNewRef(init.annotations);
    function->type_params = nullptr;
    function->dict = nullptr;
    function->defining_class = nullptr;
    function->weakreflist = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace tivok
