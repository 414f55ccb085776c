#include "body.h"

#include <iterator>

#include "../estimate/estimate_steps.h"
#include "../lazy/lazy_init.h"
#include "function.h"
#include "globals.h"
#include "ref.h"
#include "state.h"

namespace tivok {

namespace {

// Source lines of the body's statements that no table gives: `def
// estimate_steps` and `def __init__` stand at the functions' first lines.
constexpr int kImportTimeLine = 2;
constexpr int kClassLazyLine = 52;
constexpr int kBindTestLine = 1;

struct ImportedName {
    PyObject* Names::* name;
    int line;  // where a failure to store the name is reported
};

// `from <module> import <names>`; names listed one per source line where the
// statement spans several.
struct FromImport {
    PyObject* Names::* module;
    int line;
    ImportedName names[4];  // the unused entries are empty

    constexpr int count() const noexcept
    {
        int given = 0;
        while (given < static_cast<int>(std::size(names)) && names[given].name != nullptr) {
            given++;
        }
        return given;
    }
};

constexpr FromImport kFromImports[] = {
    {&Names::typing, 3, {{&Names::Callable, 3}, {&Names::Optional, 3}}},
    {&Names::PySide6_QtCore, 5, {{&Names::QTimer, 5}}},
    {&Names::PySide6_QtWidgets,
     6,
     {{&Names::QWidget, 7},
      {&Names::QVBoxLayout, 8},
      {&Names::QSizePolicy, 9},
      {&Names::QFrame, 10}}},
    {&Names::material_component,
     13,
     {{&Names::Component, 14}, {&Names::RenderContext, 15}, {&Names::RenderScheduler, 16}}},
    {&Names::material_scroll_bar, 19, {{&Names::Scrollbar, 19}}},
    {&Names::material_box, 20, {{&Names::Box, 20}}},
    {&Names::material_container, 21, {{&Names::Container, 21}}},
    {&Names::material_stack, 22, {{&Names::Stack, 22}}},
    {&Names::material_masonry, 23, {{&Names::Masonry, 23}}},
    {&Names::material_collapse, 24, {{&Names::Collapse, 24}}},
    {&Names::material_grid, 25, {{&Names::Grid, 25}}},
    {&Names::material_section, 26, {{&Names::Section, 26}}},
    {&Names::material_paper, 27, {{&Names::Paper, 27}}},
    {&Names::material_tabs, 28, {{&Names::Tabs, 28}}},
    {&Names::material_tab, 29, {{&Names::Tab, 29}}},
};

// Whether `module.__spec__._initializing` is true.  An error while reading
// either attribute only means "not known to be initialising".
bool is_initializing(PyObject* module) noexcept
{
    int initializing = 0;
    Ref spec = Ref::steal(PyObject_GetAttr(module, names().dunder_spec));
    if (spec) {
        Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), names().initializing));
        if (flag) {
            initializing = PyObject_IsTrue(flag.get());
        }
    }
    PyErr_Clear();
    return initializing == 1;
}

// `import <name>`: a module in sys.modules that is not being initialised is
// taken from there; anything else goes through the import function, once.
// (PyImport_GetModule would read `_initializing` itself, raise its errors and
// wait on the module's import lock.)
PyObject* import_module(PyObject* name) noexcept
{
    PyObject* entry = nullptr;
    if (PyMapping_GetOptionalItem(PyImport_GetModuleDict(), name, &entry) < 0) {
        return nullptr;
    }
    Ref existing = Ref::steal(entry);
    if (existing && !is_initializing(existing.get())) {
        return existing.release();
    }
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    return PyImport_ImportModuleLevelObject(name, state.dict, locals.get(), nullptr, 0);
}

// One name of a from-import: the module's attribute, else the submodule of
// that name in sys.modules, else ImportError.
PyObject* import_from(PyObject* module, PyObject* name) noexcept
{
    PyObject* value = PyObject_GetAttr(module, name);
    if (value != nullptr) {
        return value;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref module_name = Ref::steal(PyObject_GetAttr(module, names().dunder_name));
        if (module_name) {
            Ref full_name = Ref::steal(PyUnicode_FromFormat("%S.%S", module_name.get(), name));
            if (full_name) {
                value = PyImport_GetModule(full_name.get());
                if (value != nullptr) {
                    return value;
                }
            }
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

// The from-list reports the first name's line, the import and the lookups
// the statement's, each store its name's.
int run_from_import(const FromImport& statement) noexcept
{
    const Names& n = names();
    Ref fromlist = Ref::steal(PyList_New(statement.count()));
    if (!fromlist) {
        return fail_init(statement.names[0].line);
    }
    for (int i = 0; i < statement.count(); i++) {
        PyList_SET_ITEM(fromlist.get(), i, Py_NewRef(n.*(statement.names[i].name)));
    }
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return fail_init(statement.line);
    }
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(n.*(statement.module), state.dict,
                                                             locals.get(), fromlist.get(), 0));
    if (!module) {
        return fail_init(statement.line);
    }
    for (int i = 0; i < statement.count(); i++) {
        PyObject* name = n.*(statement.names[i].name);
        Ref value = Ref::steal(import_from(module.get(), name));
        if (!value) {
            return fail_init(statement.line);
        }
        if (PyDict_SetItem(state.dict, name, value.get()) < 0) {
            return fail_init(statement.names[i].line);
        }
    }
    return 0;
}

int define_estimate_steps() noexcept
{
    const Names& n = names();
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), n.node, n.Component) < 0
        || PyDict_SetItem(annotations.get(), n.dunder_return, n.int_) < 0) {
        return -1;
    }
    FunctionInit init{};
    init.def = &estimate_steps_def;
    init.name = n.estimate_steps;
    init.qualname = n.estimate_steps;
    init.doc = state.estimate_steps_doc;
    init.code = state.estimate_steps_code;
    init.annotations = annotations.get();
    Ref function = Ref::steal(make_function(init));
    if (!function) {
        return -1;
    }
    return PyDict_SetItem(state.dict, n.estimate_steps, function.get());
}

// PEP 560: bases that are not classes may stand in for others.  Returns the
// unresolved tuple itself when no base was replaced.
PyObject* resolve_bases(PyObject* bases) noexcept
{
    Ref resolved;  // a list, made once a base is replaced
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        PyObject* mro_entries = nullptr;
        if (!PyType_Check(base)) {
            if (PyObject_GetOptionalAttr(base, names().dunder_mro_entries, &mro_entries) < 0) {
                return nullptr;
            }
        }
        Ref entries_method = Ref::steal(mro_entries);
        if (!entries_method) {
            if (resolved && PyList_Append(resolved.get(), base) < 0) {
                return nullptr;
            }
            continue;
        }
        Ref entries = Ref::steal(PyObject_CallOneArg(mro_entries, bases));
        if (!entries) {
            return nullptr;
        }
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return nullptr;
        }
        if (!resolved) {
            Ref kept = Ref::steal(PyTuple_GetSlice(bases, 0, i));
            if (!kept) {
                return nullptr;
            }
            resolved = Ref::steal(PySequence_List(kept.get()));
            if (!resolved) {
                return nullptr;
            }
        }
        if (PyList_SetSlice(resolved.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, entries.get()) < 0) {
            return nullptr;
        }
    }
    if (!resolved) {
        return Py_NewRef(bases);
    }
    return PyList_AsTuple(resolved.get());
}

// The most derived of the bases' types; borrowed.
PyObject* find_metaclass(PyObject* bases) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    if (count == 0) {
        return reinterpret_cast<PyObject*>(&PyType_Type);
    }
    PyTypeObject* winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 1; i < count; i++) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

PyObject* prepare_namespace(PyObject* metaclass, PyObject* bases) noexcept
{
    PyObject* prepare = nullptr;
    if (PyObject_GetOptionalAttr(metaclass, names().dunder_prepare, &prepare) < 0) {
        return nullptr;
    }
    if (prepare == nullptr) {
        return PyDict_New();
    }
    Ref prepare_method = Ref::steal(prepare);
    PyObject* args[] = {names().Lazy, bases};
    return PyObject_Vectorcall(prepare, args, 2, nullptr);
}

// `def __init__(...)` inside the class body: a new function, stored in the
// class namespace and returned (a new reference).
PyObject* define_init(PyObject* class_namespace) noexcept
{
    const Names& n = names();
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), n.root_component, n.Component) < 0
        || PyDict_SetItem(annotations.get(), n.fallback, state.optional_qwidget) < 0
        || PyDict_SetItem(annotations.get(), n.onProgress, state.optional_callable) < 0
        || PyDict_SetItem(annotations.get(), n.onFinished, state.optional_callable) < 0) {
        return nullptr;
    }
    FunctionInit init{};
    init.def = &lazy_init_def;
    init.name = n.dunder_init;
    init.qualname = n.Lazy_init;
    init.code = state.lazy_init_code;
    init.defaults = state.init_defaults;
    init.annotations = annotations.get();
    Ref function = Ref::steal(make_function(init));
    if (!function || PyObject_SetItem(class_namespace, n.dunder_init, function.get()) < 0) {
        return nullptr;
    }
    return function.release();
}

// `class Lazy(QWidget): ...` through the metaclass protocol.
int create_lazy_class() noexcept
{
    const Names& n = names();
    Ref qwidget = Ref::steal(load_global(n.QWidget));
    if (!qwidget) {
        return fail_init(kClassLazyLine);
    }
    Ref original_bases = Ref::steal(PyTuple_Pack(1, qwidget.get()));
    if (!original_bases) {
        return fail_init(kClassLazyLine);
    }
    Ref bases = Ref::steal(resolve_bases(original_bases.get()));
    if (!bases) {
        return fail_init(kClassLazyLine);
    }
    // Held, as Python's class statement holds it: `__prepare__` and the
    // namespace's stores may change the class of a base and drop the last
    // other reference to its old metaclass.
    Ref metaclass = Ref::borrow(find_metaclass(bases.get()));
    if (!metaclass) {
        return fail_init(kClassLazyLine);
    }
    Ref class_namespace = Ref::steal(prepare_namespace(metaclass.get(), bases.get()));
    if (!class_namespace) {
        return fail_init(kClassLazyLine);
    }
    PyObject* ns = class_namespace.get();
    if (PyObject_SetItem(ns, n.dunder_module, n.tivok_lazy) < 0
        || PyObject_SetItem(ns, n.dunder_qualname, n.Lazy) < 0
        || PyObject_SetItem(ns, n.dunder_doc, state.lazy_doc) < 0) {
        return fail_init(kClassLazyLine);
    }
    if (bases.get() != original_bases.get()
        && PyObject_SetItem(ns, n.dunder_orig_bases, original_bases.get()) < 0) {
        return fail_init(kClassLazyLine);
    }

    Ref init = Ref::steal(define_init(ns));
    if (!init) {
        return fail_init(kLazyInitFirstLine);
    }

    PyObject* args[] = {n.Lazy, bases.get(), ns};
    Ref lazy_class = Ref::steal(PyObject_Vectorcall(metaclass.get(), args, 3, nullptr));
    if (!lazy_class) {
        return fail_init(kClassLazyLine);
    }
    // What zero-argument super() in __init__ resolves through.
    Py_XSETREF(as_function(init.get())->defining_class, Py_NewRef(lazy_class.get()));
    if (PyDict_SetItem(state.dict, n.Lazy, lazy_class.get()) < 0) {
        return fail_init(kClassLazyLine);
    }
    return 0;
}

}  // namespace

int run_module_body() noexcept
{
    const Names& n = names();

    Ref time_module = Ref::steal(import_module(n.time));
    if (!time_module || PyDict_SetItem(state.dict, n.time, time_module.get()) < 0) {
        return fail_init(kImportTimeLine);
    }
    for (const FromImport& statement : kFromImports) {
        if (run_from_import(statement) < 0) {
            return -1;
        }
    }

    if (define_estimate_steps() < 0) {
        return fail_init(kEstimateStepsFirstLine);
    }
    if (create_lazy_class() < 0) {
        return -1;
    }

    Ref test_dict = Ref::steal(PyDict_New());
    if (!test_dict || PyDict_SetItem(state.dict, n.dunder_test, test_dict.get()) < 0) {
        return fail_init(kBindTestLine);
    }
    return 0;
}

}  // namespace tivok
