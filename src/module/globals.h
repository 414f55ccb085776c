// Module-global lookup.
//
// A global is looked up in the module's dict, then as an attribute of the
// `builtins` module, else NameError -- at every use, so that rebinding a
// module attribute changes what the next use sees.  To make that cheap, the
// two dicts are watched: any change to either of them bumps an epoch, and a
// value found in a dict may be reused for as long as the epoch stays the same.
// Values produced by a `builtins.__getattr__` hook are never reused.
#pragma once

#include <Python.h>

#include <cstdint>

#include "state.h"

namespace tivok {

// Looks `name` up as a module global; a new reference, or NULL with NameError
// (or the error of a lookup) set.
PyObject* load_global(PyObject* name) noexcept;

// One cached global: a borrowed value that the dict holding it keeps alive
// while the epoch it was read in is current.
struct GlobalSlot {
    PyObject* value = nullptr;
    uint64_t epoch = 0;
    // Found in the builtins: valid only while `builtins` is a plain module,
    // whose attributes are its dict entries (its class can be reassigned).
    bool in_builtins = false;
};

// Starts watching the module's dict and the builtins dict (exec step).  When
// the interpreter has no dict watcher left, nothing is cached.
int watch_globals(PyObject* module_dict, PyObject* builtins_dict) noexcept;

// As `load_global`, reusing the value cached in `slot` while it is current.
PyObject* load_global(PyObject* name, GlobalSlot& slot) noexcept;

namespace detail {
// Moves on before every change of a watched dict that may concern a cached
// global; 0 while nothing is cached.
extern uint64_t globals_epoch;
// Moves on before every change of any other dict watched with `watch_dict`.
extern uint64_t dicts_epoch;
}  // namespace detail

// Watches `dict` (a class's dict, say) so that every change to it moves
// `dicts_epoch`.  False, with no exception, when it cannot be watched.
bool watch_dict(PyObject* dict) noexcept;

// The value cached in `slot` (borrowed) while it is current, else NULL
// without an exception.  A borrowed value stays valid only until Python code
// next runs: take a reference before calling anything that might change a
// module dict.
inline PyObject* cached_global(const GlobalSlot& slot) noexcept
{
    if (slot.epoch != detail::globals_epoch || slot.epoch == 0) {
        return nullptr;
    }
    if (slot.in_builtins && !Py_IS_TYPE(state.builtins, &PyModule_Type)) {
        return nullptr;
    }
    return slot.value;
}

}  // namespace tivok
