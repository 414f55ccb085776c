#include "function.h"

#include <cstddef>

#include "internals.h"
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
    Py_VISIT(function->annotate);
    Py_VISIT(function->annotation_texts);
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
    Py_CLEAR(function->annotate);
    Py_CLEAR(function->annotation_texts);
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
// of its own on first access; from 3.14 on, one with an `__annotate__` gets
// what that returns for the VALUE format (1), kept.
PyObject* get_annotations(PyObject* self, void*) noexcept
{
    FunctionObject* function = as_function(self);
    if (function->annotations != nullptr) {
        return Py_NewRef(function->annotations);
    }
    // Held for the call, which may replace it.
    Ref annotate = Ref::borrow(function->annotate);
    if (!annotate || annotate.get() == Py_None) {
        function->annotations = PyDict_New();
        return Py_XNewRef(function->annotations);
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) {
        return nullptr;
    }
    Ref computed = Ref::steal(PyObject_CallOneArg(annotate.get(), one.get()));
    if (!computed) {
        return nullptr;
    }
    if (!PyDict_Check(computed.get())) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                     Py_TYPE(computed.get())->tp_name);
        return nullptr;
    }
    store_field(function->annotations, computed.get());
    return computed.release();
}

// From 3.14 on, annotations set by hand replace what `__annotate__` gave.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept
{
    FunctionObject* function = as_function(self);
    if (set_optional(&function->annotations, value, &PyDict_Type,
                     "__annotations__ must be set to a dict object")
        < 0) {
        return -1;
    }
    if (kHasAnnotate) {
        store_field(function->annotate, Py_None);
    }
    return 0;
}

#if PY_VERSION_HEX >= 0x030E0000
PyObject* get_annotate(PyObject* self, void*) noexcept
{
    PyObject* annotate = as_function(self)->annotate;
    return Py_NewRef(annotate != nullptr ? annotate : Py_None);
}

// A callable replaces the kept annotations (they are computed from it on the
// next read); None leaves them.
int set_annotate(PyObject* self, PyObject* value, void*) noexcept
{
    FunctionObject* function = as_function(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    store_field(function->annotate, value);
    if (value != Py_None) {
        Py_CLEAR(function->annotations);
    }
    return 0;
}
#endif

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
#if PY_VERSION_HEX >= 0x030E0000
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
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

namespace {

// An `__annotate__` function, as Python compiles one for a function with
// annotations: `def __annotate__(format, /)`, which returns a new dict of the
// annotations and raises NotImplementedError for a format it does not give.
// Python's gives VALUE and VALUE_WITH_FAKE_GLOBALS (1 and 2) and leaves
// FORWARDREF and STRING (3 and 4) to annotationlib, which runs its code
// object with other globals; these code objects have no bytecode to run, so
// this one gives those two as well: for annotations that are all strings
// they are the same dict, as annotationlib finds for a Python function.
PyObject* annotate_body(FunctionObject* function, PyObject* const* arguments) noexcept
{
    Ref string_format = Ref::steal(PyLong_FromLong(4));
    if (!string_format) {
        return nullptr;
    }
    int unsupported = PyObject_RichCompareBool(arguments[0], string_format.get(), Py_GT);
    if (unsupported < 0) {
        return nullptr;
    }
    if (unsupported) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return PyDict_Copy(function->annotation_texts);
}

// The binding of a positional-only parameter, with the interpreter's
// messages (the qualified name, as Python functions report it).
PyObject* call_annotate(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept
{
    FunctionObject* function = as_function(callable);
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, 0);
        int is_format = PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, names().format) == 0;
        if (is_format) {
            PyErr_Format(PyExc_TypeError,
                         "%U() got some positional-only arguments passed as keyword arguments: "
                         "'format'",
                         function->qualname);
        }
        else {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         function->qualname, keyword);
        }
        return nullptr;
    }
    if (given > 1) {
        PyErr_Format(PyExc_TypeError, "%U() takes 1 positional argument but %zd were given",
                     function->qualname, given);
        return nullptr;
    }
    if (given == 0) {
        PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'format'",
                     function->qualname);
        return nullptr;
    }
    return annotate_body(function, args);
}

const FunctionDef annotate_def = {
    .parameters = {Parameters::Kind::Named, "__annotate__", 1, {&state.names.format}},
    .body = annotate_body,
    .traceback_name = nullptr,
    .argument_error_line = 0,
    .vectorcall = call_annotate,
};

// The code object of the `__annotate__` of `function`: its one
// positional-only parameter, at the function's first line.
PyObject* make_annotate_code(PyObject* qualname, PyObject* function_code) noexcept
{
    int firstlineno = 1;
    if (function_code != nullptr) {
        Ref line = Ref::steal(PyObject_GetAttrString(function_code, "co_firstlineno"));
        if (!line) {
            return nullptr;
        }
        firstlineno = PyLong_AsInt(line.get());
        if (firstlineno == -1 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref varnames = Ref::steal(PyTuple_Pack(1, names().format));
    if (!empty_bytes || !empty_tuple || !varnames) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(internals::new_code({
        .argcount = 1,
        .posonlyargcount = 1,
        .nlocals = 1,
        .flags = CO_OPTIMIZED | CO_NEWLOCALS,
        .bytecode = empty_bytes.get(),
        .empty_tuple = empty_tuple.get(),
        .varnames = varnames.get(),
        .filename = state.source_path,
        .name = names().dunder_annotate,
        .qualname = qualname,
        .firstlineno = firstlineno,
        .linetable = empty_bytes.get(),
        .exceptiontable = empty_bytes.get(),
    }));
}

// The `__annotate__` of a function with annotations `texts`, or NULL with
// an exception.
PyObject* make_annotate(const FunctionInit& init) noexcept
{
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.__annotate__", init.qualname));
    if (!qualname) {
        return nullptr;
    }
    Ref code = Ref::steal(make_annotate_code(qualname.get(), init.code));
    if (!code) {
        return nullptr;
    }
    Ref texts = Ref::steal(PyDict_Copy(init.annotations));
    if (!texts) {
        return nullptr;
    }
    FunctionInit annotate_init{};
    annotate_init.def = &annotate_def;
    annotate_init.name = names().dunder_annotate;
    annotate_init.qualname = qualname.get();
    annotate_init.code = code.get();
    Ref annotate = Ref::steal(make_function(annotate_init));
    if (!annotate) {
        return nullptr;
    }
    as_function(annotate.get())->annotation_texts = texts.release();
    return annotate.release();
}

}  // namespace

PyObject* make_function(const FunctionInit& init) noexcept
{
    Ref annotate;
    if (kHasAnnotate && init.annotations != nullptr) {
        annotate = Ref::steal(make_annotate(init));
        if (!annotate) {
            return nullptr;
        }
    }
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
    function->annotate = annotate.release();
    function->annotation_texts = nullptr;
    function->type_params = nullptr;
    function->dict = nullptr;
    function->defining_class = nullptr;
    function->weakreflist = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace tivok
