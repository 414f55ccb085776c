#include "globals.h"

#include "ref.h"
#include "state.h"

namespace tivok {

// A slot starts at epoch 0 and so is never current before its first lookup.
uint64_t detail::globals_epoch = 0;

namespace {

uint64_t& epoch = detail::globals_epoch;

int watcher_id = -1;
// Strong references: a watched dict must outlive its watch, so that it can be
// unwatched when a later exec step (a retry after a failed import) watches
// another one; the abandoned namespace may have no other owner by then.
PyObject* watched_module_dict = nullptr;
PyObject* watched_builtins_dict = nullptr;

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept
{
    // Runs before every change of a watched dict: any cached value may be
    // about to go, so none is trusted any more.
    ++epoch;
    return 0;
}

// Where `resolve` found a value.
enum class Source { Other, Module, Builtins };

// The value found in either dict, the hook's value, or NameError.  `source`
// tells whether the value sits in one of the two watched dicts.
PyObject* resolve(PyObject* name, Source& source) noexcept
{
    source = Source::Other;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(state.dict, name, &value) != 0) {
        source = Source::Module;
        return value;  // found, or NULL with the lookup's error
    }
    PyObject* builtins = state.builtins;
    // A plain module finds its attributes in its dict first; anything else
    // (a module subclass, a hook) is asked every time.
    if (Py_IS_TYPE(builtins, &PyModule_Type)) {
        PyObject* builtins_dict = PyModule_GetDict(builtins);
        if (PyDict_GetItemRef(builtins_dict, name, &value) != 0) {
            source = builtins_dict == watched_builtins_dict ? Source::Builtins : Source::Other;
            return value;
        }
    }
    if (PyObject_GetOptionalAttr(builtins, name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

// Stops watching `watched` when it is about to be replaced by `next`.
int unwatch_other(PyObject* watched, PyObject* next) noexcept
{
    if (watched == nullptr || watched == next) {
        return 0;
    }
    return PyDict_Unwatch(watcher_id, watched);
}

}  // namespace

int watch_globals(PyObject* module_dict, PyObject* builtins_dict) noexcept
{
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            // All watcher ids are taken: look every global up afresh.
            PyErr_Clear();
            return 0;
        }
        epoch = 1;
    }
    if (unwatch_other(watched_module_dict, module_dict) < 0
        || unwatch_other(watched_builtins_dict, builtins_dict) < 0) {
        return -1;
    }
    if (PyDict_Watch(watcher_id, module_dict) < 0 || PyDict_Watch(watcher_id, builtins_dict) < 0) {
        return -1;
    }
    Py_XSETREF(watched_module_dict, Py_NewRef(module_dict));
    Py_XSETREF(watched_builtins_dict, Py_NewRef(builtins_dict));
    ++epoch;
    return 0;
}

PyObject* load_global(PyObject* name) noexcept
{
    Source source;
    return resolve(name, source);
}

PyObject* load_global(PyObject* name, GlobalSlot& slot) noexcept
{
    PyObject* cached = cached_global(slot);
    if (cached != nullptr) {
        return Py_NewRef(cached);
    }
    // A lookup can run code (a key's __eq__) that changes a watched dict
    // after the value was found; such a value may already be stale, so it
    // is kept only if no change happened while the lookup ran.
    uint64_t epoch_before = epoch;
    Source source;
    PyObject* value = resolve(name, source);
    if (value != nullptr && source != Source::Other && epoch != 0 && epoch == epoch_before
        && state.dict == watched_module_dict) {
        // The watched dict keeps the value alive until the epoch moves on.
        slot.value = value;
        slot.epoch = epoch;
        slot.in_builtins = source == Source::Builtins;
    }
    return value;
}

}  // namespace tivok
