#include "globals.h"

#include "ref.h"
#include "state.h"

namespace tivok {

// A slot starts at epoch 0 and so is never current before its first lookup.
uint64_t detail::globals_epoch = 0;
uint64_t detail::dicts_epoch = 0;

namespace {

uint64_t& epoch = detail::globals_epoch;

int watcher_id = -1;
// Strong references: a watched dict must outlive its watch, so that it can be
// unwatched when a later exec step (a retry after a failed import) watches
// another one; the abandoned namespace may have no other owner by then.
PyObject* watched_module_dict = nullptr;
PyObject* watched_builtins_dict = nullptr;

// The names whose values have been cached, with their hashes.  A change of
// a watched dict under any other key leaves every cached value as a fresh
// lookup would find it, so it keeps the epoch: the interactive prompt's
// `builtins._`, or an unrelated module attribute, costs the next call
// nothing.  Should the table ever fill up, every change counts.
constexpr int kMaxCachedNames = 32;
PyObject* cached_names[kMaxCachedNames];  // interned names of the module state
Py_hash_t cached_hashes[kMaxCachedNames];
int cached_name_count = 0;

bool remember_name(PyObject* name) noexcept
{
    for (int i = 0; i < cached_name_count; i++) {
        if (cached_names[i] == name) {
            return true;
        }
    }
    if (cached_name_count == kMaxCachedNames) {
        return false;
    }
    Py_hash_t hash = PyObject_Hash(name);  // an exact str: runs no code
    if (hash == -1) {
        PyErr_Clear();
        return false;
    }
    cached_names[cached_name_count] = name;
    cached_hashes[cached_name_count] = hash;
    cached_name_count++;
    return true;
}

// Whether a change under `key` may concern a cached name.  Any key that is
// not an exact str may compare equal to one (and its comparison is not run
// here); an exact str does when it is one of the names, or hashes like one.
bool may_concern_cached_name(PyObject* key) noexcept
{
    if (key == nullptr || !PyUnicode_CheckExact(key)) {
        return true;
    }
    for (int i = 0; i < cached_name_count; i++) {
        if (cached_names[i] == key) {
            return true;
        }
    }
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        PyErr_Clear();
        return true;
    }
    for (int i = 0; i < cached_name_count; i++) {
        if (cached_hashes[i] == hash) {
            return true;
        }
    }
    return false;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept
{
    if (dict != watched_module_dict && dict != watched_builtins_dict) {
        ++detail::dicts_epoch;
        return 0;
    }
    // Runs before every change of a watched dict.  A change that may touch a
    // cached name, and any change without a key (a clear, a copy into the
    // dict, its end), means that no cached value is trusted any more.
    bool keyed = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED
                 || event == PyDict_EVENT_DELETED;
    if (!keyed || may_concern_cached_name(key)) {
        ++epoch;
    }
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

bool watch_dict(PyObject* dict) noexcept
{
    if (watcher_id < 0 || dict == nullptr || !PyDict_Check(dict)) {
        return false;
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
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
    // The name counts as cached from before the lookup, so that a change
    // under it while the lookup runs moves the epoch.
    bool watched = remember_name(name);
    uint64_t epoch_before = epoch;
    Source source;
    PyObject* value = resolve(name, source);
    if (value != nullptr && source != Source::Other && epoch != 0 && epoch == epoch_before
        && state.dict == watched_module_dict && watched) {
        // The watched dict keeps the value alive until the epoch moves on.
        slot.value = value;
        slot.epoch = epoch;
        slot.in_builtins = source == Source::Builtins;
    }
    return value;
}

}  // namespace tivok
