// Module-global lookup.
//
// A global is looked up in the module's dict, then as an attribute of the
// `builtins` module, else NameError -- at every use, so that rebinding a
// module attribute changes what the next use sees.
//
// The fast path reuses a value found before, which is exact only while the
// lookup it stands for would run no code and find the same: the two dicts
// are watched, every change to them that may concern a cached name moves an
// epoch, and nothing is cached from a dict that holds a key other than an
// exact str (whose comparison with the name calls its `__eq__`, as a fresh
// lookup must).  Values produced by a `builtins.__getattr__` hook are never
// reused.
#pragma once

#include <Python.h>

#include <cstdint>

#include "fast_paths.h"
#include "internals.h"
#include "state.h"

namespace tivok {

// Looks `name` up as a module global, every step made; a new reference, or
// NULL with NameError (or the error of a lookup) set.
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
// The module's dict watcher and the two dicts it watches for the globals.
extern int watcher_id;
extern PyObject* watched_module_dict;
extern PyObject* watched_builtins_dict;
}  // namespace detail

// Watches `dict` (a class's dict, say) so that every change to it moves
// `dicts_epoch`.  False, with no exception, when it cannot be watched.
bool watch_dict(PyObject* dict) noexcept;

// Whether every key of `dict` is an exact str, so that a lookup of an exact
// str in it compares no key by calling code.  Runs no code.
bool keys_are_exact_strs(PyObject* dict) noexcept;

// The value cached in `slot` (borrowed) while it is current, else NULL
// without an exception: the fast path of `load_global`.  A borrowed value
// stays valid only until Python code next runs: take a reference before
// calling anything that might run code.
inline PyObject* cached_global(const GlobalSlot& slot) noexcept
{
    if (!kCachedGlobals || slot.epoch != detail::globals_epoch || slot.epoch == 0) {
        return nullptr;
    }
    if (slot.in_builtins && !Py_IS_TYPE(state.builtins, &PyModule_Type)) {
        return nullptr;
    }
    // Other code may have removed the watch (another extension's misuse): the
    // epoch then no longer moves with the dict.
    if (!internals::still_watched(detail::watched_module_dict, detail::watcher_id)
        || (slot.in_builtins
            && !internals::still_watched(detail::watched_builtins_dict, detail::watcher_id)))
        [[unlikely]] {
        return nullptr;
    }
    return slot.value;
}

}  // namespace tivok
