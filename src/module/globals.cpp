#include "globals.h"

// First, so that the code of every header below is counted as well: the
// checking build's count of the calls that may run code.
#include "checked_calls.h"

#include "ref.h"
#include "state.h"

namespace tivok {

// A slot starts at epoch 0 and so is never current before its first lookup.
uint64_t detail::globals_epoch = 0;
uint64_t detail::dicts_epoch = 0;
int detail::watcher_id = -1;
PyObject* detail::watched_module_dict = nullptr;
PyObject* detail::watched_builtins_dict = nullptr;

namespace {

uint64_t& epoch = detail::globals_epoch;

int& watcher_id = detail::watcher_id;

// One of the two dicts that globals are looked up in.  `clean`: every key is
// an exact str.  Only an insertion can make a clean dict unclean, and the
// watcher sees each one with its key; a removal from an unclean dict may take
// its last other key away, which a scan at the next uncached lookup finds.
struct GlobalsDict {
    // A strong reference: a watched dict must outlive its watch, so that it
    // can be unwatched when a later exec step (a retry after a failed import)
    // watches another one; the abandoned namespace may have no other owner.
    PyObject* dict = nullptr;
    bool clean = false;
    bool rescan = false;
};

GlobalsDict module_globals;
GlobalsDict builtin_globals;

// The names whose values have been cached, with their hashes.  A change of
// a watched dict under any other exact str leaves every cached value as a
// fresh lookup would find it, so it keeps the epoch: the interactive prompt's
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
    Py_hash_t hash = PyObject_Hash(key);  // an exact str: runs no code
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

GlobalsDict* globals_dict_of(PyObject* dict) noexcept
{
    if (dict == module_globals.dict) {
        return &module_globals;
    }
    if (dict == builtin_globals.dict) {
        return &builtin_globals;
    }
    return nullptr;
}

// Runs before every change of a watched dict, and must run no code.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept
{
    GlobalsDict* globals = globals_dict_of(dict);
    if (globals == nullptr) {
        ++detail::dicts_epoch;
        return 0;
    }
    switch (event) {
    case PyDict_EVENT_ADDED:
        if (!PyUnicode_CheckExact(key)) {
            globals->clean = false;
        }
        break;
    case PyDict_EVENT_DELETED:
        // The key given may be an exact str equal to a stored key that is
        // not one, or the other way round: only a scan tells what is left.
        if (!globals->clean) {
            globals->rescan = true;
        }
        break;
    case PyDict_EVENT_CLONED:  // the empty dict is about to be filled from another
        globals->clean = false;
        globals->rescan = true;
        break;
    case PyDict_EVENT_CLEARED:
        globals->clean = true;
        globals->rescan = false;
        break;
    default:
        break;
    }
    // A change that may touch a cached name, and any change without a key (a
    // clear, a copy into the dict, its end), means that no cached value is
    // trusted any more.
    bool keyed = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED
                 || event == PyDict_EVENT_DELETED;
    if (!keyed || may_concern_cached_name(key)) {
        ++epoch;
    }
    return 0;
}

// Whether a lookup in `globals` compares keys only as strings, rescanning the
// dict when a removal may have made it clean again.
bool lookup_runs_no_code(GlobalsDict& globals) noexcept
{
    if (globals.rescan) {
        globals.clean = keys_are_exact_strs(globals.dict);
        globals.rescan = false;
    }
    return globals.clean;
}

// Where `resolve` found a value.
enum class Source { Other, Module, Builtins };

// The value found in the module's dict, else the builtins' attribute, else
// NameError.  `source` tells whether the value sits in one of the two
// watched dicts; the builtins' dict is asked for that only when
// `builtins_clean`, so that asking runs no code.
PyObject* resolve(PyObject* name, bool builtins_clean, Source& source) noexcept
{
    source = Source::Other;
    PyObject* value = nullptr;
    // The dict is owned for the lookup: a key's `__eq__` may rebind things.
    Ref module_dict = Ref::borrow(state.dict);
    if (PyDict_GetItemRef(module_dict.get(), name, &value) != 0) {
        source = module_dict.get() == module_globals.dict ? Source::Module : Source::Other;
        return value;  // found, or NULL with the lookup's error
    }
    Ref builtins = Ref::borrow(state.builtins);
    if (PyObject_GetOptionalAttr(builtins.get(), name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
    }
    // A plain module finds its attributes in its dict first; a value from a
    // module subclass or a `__getattr__` hook is asked for every time.
    if (value != nullptr && builtins_clean && Py_IS_TYPE(builtins.get(), &PyModule_Type)
        && PyModule_GetDict(builtins.get()) == builtin_globals.dict) {
        PyObject* in_dict = nullptr;
        if (PyDict_GetItemRef(builtin_globals.dict, name, &in_dict) < 0) {
            PyErr_Clear();
        }
        Ref held = Ref::steal(in_dict);  // the dict holds it still
        if (held.get() == value) {
            source = Source::Builtins;
        }
    }
    return value;
}

// Watches `dict` in place of what `globals` watched before.
int watch_in_place(GlobalsDict& globals, PyObject* dict) noexcept
{
    if (globals.dict != nullptr && globals.dict != dict
        && PyDict_Unwatch(watcher_id, globals.dict) < 0) {
        return -1;
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        return -1;
    }
    Py_XSETREF(globals.dict, Py_NewRef(dict));
    globals.clean = keys_are_exact_strs(dict);
    globals.rescan = false;
    return 0;
}

}  // namespace

bool keys_are_exact_strs(PyObject* dict) noexcept
{
    Py_ssize_t position = 0;
    PyObject* key;
    while (PyDict_Next(dict, &position, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

int watch_globals(PyObject* module_dict, PyObject* builtins_dict) noexcept
{
    if (!kCachedGlobals) {
        return 0;
    }
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            // All watcher ids are taken: look every global up afresh.
            PyErr_Clear();
            return 0;
        }
        epoch = 1;
    }
    if (watch_in_place(module_globals, module_dict) < 0
        || watch_in_place(builtin_globals, builtins_dict) < 0) {
        return -1;
    }
    detail::watched_module_dict = module_globals.dict;
    detail::watched_builtins_dict = builtin_globals.dict;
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
    return resolve(name, false, source);
}

PyObject* load_global(PyObject* name, GlobalSlot& slot) noexcept
{
    PyObject* cached = cached_global(slot);
    if (cached != nullptr) {
        return Py_NewRef(cached);
    }
    if (!kCachedGlobals || epoch == 0 || state.dict != module_globals.dict) {
        return load_global(name);
    }
    // Only a lookup that compares nothing but strs runs no code and can be
    // stood for by its answer; the builtins are searched only on a miss in
    // the module's dict.
    bool module_clean = lookup_runs_no_code(module_globals);
    bool builtins_clean = lookup_runs_no_code(builtin_globals);
    // The name counts as cached from before the lookup, so that a change
    // under it while the lookup runs moves the epoch.
    bool watched = remember_name(name);
    uint64_t epoch_before = epoch;
    Source source;
    PyObject* value = resolve(name, module_clean && builtins_clean, source);
    bool cacheable = source == Source::Module     ? module_clean
                     : source == Source::Builtins ? module_clean && builtins_clean
                                                  : false;
    // A value whose lookup ran code, or during whose lookup a watched dict
    // changed, may already be stale: it is not kept.
    if (value != nullptr && cacheable && watched && epoch == epoch_before) {
        // The watched dict keeps the value alive until the epoch moves on.
        slot.value = value;
        slot.epoch = epoch;
        slot.in_builtins = source == Source::Builtins;
    }
    return value;
}

}  // namespace tivok
