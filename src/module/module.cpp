// The entry point and the two steps of multi-phase initialisation.
#include <Python.h>

#include <utility>

#include "../lazy/closure_record.h"
#include "body.h"
#include "function.h"
#include "globals.h"
#include "internals.h"
#include "ref.h"
#include "state.h"

namespace tivok {

namespace {

constexpr int kInitLine = 1;  // failures of the initialisation steps themselves
constexpr int kBuiltVersionMajor = PY_MAJOR_VERSION;
constexpr int kBuiltVersionMinor = PY_MINOR_VERSION;

// Copies `attribute` of the ModuleSpec into the module's dict as `key`.  A missing
// attribute is skipped; None is skipped too when `skip_none`.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, PyObject* attribute, PyObject* key,
                        bool skip_none) noexcept
{
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(spec, attribute, &value);
    if (found <= 0) {
        return found;
    }
    Ref owned = Ref::steal(value);
    if (skip_none && value == Py_None) {
        return 0;
    }
    return PyDict_SetItem(module_dict, key, value);
}

// The module's state block, which the import system allocates in every exec
// step of a module whose state pointer is NULL (PyMem_Malloc(0), as the state
// size is 0).  When the create step hands back the recorded module, the
// import system sets that pointer to NULL without freeing the block, and the
// exec step then allocates another: each re-import would lose one block.
// The create step keeps the block it is about to lose, and the exec step frees
// it once the module no longer points to it.  The reset is known for the
// versions src/module/internals.h names; elsewhere nothing is kept, and so
// nothing is freed.
void* dropped_state_block = nullptr;

void keep_state_block(PyObject* module) noexcept
{
    if (!internals::state_block_is_dropped_on_reimport()) {
        return;
    }
    void* block = PyModule_GetState(module);
    if (block != nullptr) {
        dropped_state_block = block;
    }
}

void free_dropped_state_block(PyObject* module) noexcept
{
    void* block = std::exchange(dropped_state_block, nullptr);
    if (block != nullptr && PyModule_GetState(module) != block) {
        PyMem_Free(block);
    }
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept
{
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.interpreter_id == -1) {
        if (current == -1) {
            return nullptr;
        }
        state.interpreter_id = current;
    }
    else if (state.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        keep_state_block(state.module);
        return Py_NewRef(state.module);
    }

    // The exec step has not made the names yet on a first import.
    if (make_interned_names() < 0) {
        return nullptr;
    }
    const Names& n = names();
    Ref name = Ref::steal(PyObject_GetAttr(spec, n.name));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, module_dict, n.loader, n.dunder_loader, false) < 0
        || copy_spec_attribute(spec, module_dict, n.origin, n.dunder_file, false) < 0
        || copy_spec_attribute(spec, module_dict, n.parent, n.dunder_package, false) < 0) {
        return nullptr;
    }
    // A package's search locations; a plain module has None.
    if (copy_spec_attribute(spec, module_dict, n.submodule_search_locations, n.dunder_path, true)
        < 0) {
        return nullptr;
    }
    return module.release();
}

int warn_on_version_mismatch() noexcept
{
    int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == kBuiltVersionMajor && minor == kBuiltVersionMinor) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  kBuiltVersionMajor, kBuiltVersionMinor, "tivok.lazy", "does not match", major,
                  minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Fills the module state and runs the module body: the namespace's
// builtins, the version warning, the names, the sys.modules entry, the
// builtin super, the constants, the two types and the dict watchers, in
// that order.  Returns -1 on failure; failures before the names exist get
// no traceback entry (its file name and function name are among them).
int initialise(PyObject* module) noexcept
{
    Py_XSETREF(state.dict, Py_NewRef(PyModule_GetDict(module)));
    Py_XSETREF(state.builtins, PyImport_AddModuleRef("builtins"));
    if (state.builtins == nullptr) {
        return -1;
    }
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
        return -1;
    }
    if (warn_on_version_mismatch() < 0) {
        return -1;
    }
    if (make_names() < 0) {
        return -1;
    }

    const Names& n = names();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = nullptr;
    int present = PyMapping_GetOptionalItem(modules, n.tivok_lazy, &entry);
    Ref existing_entry = Ref::steal(entry);
    if (present < 0) {
        return fail_init(kInitLine);
    }
    if (present == 0 && PyObject_SetItem(modules, n.tivok_lazy, module) < 0) {
        return fail_init(kInitLine);
    }

    // Looked up by every exec step, a retry after a failed import included.
    PyObject* builtin_super = nullptr;
    if (PyObject_GetOptionalAttr(state.builtins, n.super, &builtin_super) < 0) {
        return fail_init(kInitLine);
    }
    if (builtin_super == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", n.super);
        return fail_init(kInitLine);
    }
    Py_XSETREF(state.builtin_super, builtin_super);
    if (make_constants() < 0) {
        return fail_init(kInitLine);
    }
    if (ready_function_type() < 0 || ready_closure_record_type() < 0) {
        return fail_init(kInitLine);
    }
    if (watch_globals(state.dict, PyModule_GetDict(state.builtins)) < 0) {
        return fail_init(kInitLine);
    }
    return run_module_body();
}

int module_exec(PyObject* module) noexcept
{
    if (state.module != nullptr) {
        if (state.module == module) {
            free_dropped_state_block(module);
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'lazy' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.module = Py_NewRef(module);

    if (initialise(module) == 0) {
        return 0;
    }
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "lazy",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
};

}  // namespace

}  // namespace tivok

PyMODINIT_FUNC PyInit_lazy()
{
    return PyModuleDef_Init(&tivok::module_def);
}
