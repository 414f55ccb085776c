// What the module uses of the interpreter beyond its documented API, in one
// place: struct fields and flags that the docs call internal, the unstable
// API tier (which may change in any minor release), and a behaviour of the
// import system that the module makes up for.  Each is gated on the minor
// versions whose headers and behaviour it was checked against: 3.13, 3.14
// and 3.15.  On any other version every gate is closed and the callers take
// their literal path (the full lookups and calls), which needs none of this.
//
// Outside this file the module uses only the public C API: the names
// without a leading underscore in the public headers (the limited API, and
// beyond it such as its static types, the type dict of PyType_GetDict, the
// dict watchers, PyObject_VisitManagedDict and PyFrame_New), whose meaning
// CPython keeps across minor versions under its deprecation policy and whose
// signatures the compiler checks against each version's headers.
#pragma once

#include <Python.h>

// The minor version (0x030D for 3.13) whose internals are used: that of the
// headers built against, or none in a build that takes every fallback
// below (TIVOK_NO_INTERNALS, the CMake option TIVOK_INTERNALS=OFF), so that
// the fallback is built and tested where no version needs it.
#if defined(TIVOK_NO_INTERNALS)
#define TIVOK_INTERNALS_MINOR 0
#else
#define TIVOK_INTERNALS_MINOR (PY_VERSION_HEX >> 16)
#endif

namespace tivok::internals {

constexpr unsigned kBuiltMinor = TIVOK_INTERNALS_MINOR;

// Whether this build's version is one whose internals below were checked.
constexpr bool kKnown = kBuiltMinor >= 0x030D && kBuiltMinor <= 0x030F;

// Whether the running interpreter is the minor version the module was built
// for.  Its ABI tag admits no other, yet a module loaded by hand may meet
// one; the check costs nothing.
inline bool known_at_run_time() noexcept
{
    return kKnown && Py_Version >> 16 == kBuiltMinor;
}

// A type's method resolution order, the tuple along which attribute lookups
// and instance tests search (`tp_mro`, a slot the docs call internal; the
// same field and meaning in the 3.13, 3.14 and 3.15 headers).
inline PyObject* type_mro(PyTypeObject* type) noexcept
{
    return kKnown ? type->tp_mro : nullptr;
}

// Whether instances of `type` keep their attribute values in the object
// itself under the type's shared keys (Py_TPFLAGS_INLINE_VALUES, new in
// 3.13, bit 2 in the 3.13, 3.14 and 3.15 headers, not documented): those
// keys are all exact strs.
inline bool has_inline_values(PyTypeObject* type) noexcept
{
#if TIVOK_INTERNALS_MINOR >= 0x030D && TIVOK_INTERNALS_MINOR <= 0x030F
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES);
#else
    (void)type;
    return false;
#endif
}

// The member that a member descriptor reads (`d_member` of the descriptor
// struct, outside the limited API; the same struct in the 3.13, 3.14 and
// 3.15 headers): how an attribute stored in a slot is read without calling
// the descriptor.
inline const PyMemberDef* member_of(PyObject* descriptor) noexcept
{
    if (!kKnown || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return nullptr;
    }
    return reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
}

// A code object made from its parts, of the unstable API tier: the same
// eighteen parameters in the 3.13, 3.14 and 3.15 headers (the compiler
// checks the signature of whichever version it builds against).
struct CodeParts {
    int argcount;
    int posonlyargcount;
    int nlocals;
    int flags;
    PyObject* bytecode;
    PyObject* empty_tuple;
    PyObject* varnames;
    PyObject* filename;
    PyObject* name;
    PyObject* qualname;
    int firstlineno;
    PyObject* linetable;
    PyObject* exceptiontable;
};

inline PyCodeObject* new_code(const CodeParts& parts) noexcept
{
    PyObject* empty = parts.empty_tuple;
    return PyUnstable_Code_NewWithPosOnlyArgs(
        parts.argcount, parts.posonlyargcount, 0, parts.nlocals, 0, parts.flags, parts.bytecode,
        empty, empty, parts.varnames, empty, empty, parts.filename, parts.name, parts.qualname,
        parts.firstlineno, parts.linetable, parts.exceptiontable);
}

// The import system gives a module with a NULL state pointer a new state
// block at every exec step and, when the create step hands back a module
// already made, clears the pointer without freeing the old block; the
// module frees that block itself (src/module/module.cpp).  Seen on 3.13,
// 3.14 and 3.15 alike: a re-import loses one block there unless the module
// frees it (tests/test_leaks.py counts them), and the debug allocator finds
// no block freed twice (tests/test_module_import.py re-imports under it).
inline bool state_block_is_dropped_on_reimport() noexcept
{
    return known_at_run_time();
}

}  // namespace tivok::internals

// -- 3.13, 3.14, 3.15: the globals of a frame made for a traceback entry ----
//
// PyFrame_New looks `__builtins__` and `__name__` up in the globals it is
// given, which compares keys by calling code when the dict holds keys that
// are not exact strs.  A traceback entry is then made on an empty dict, and
// its globals are set to the module's dict afterwards, as a frame of a
// Python function with those globals has them: the frame's function owns
// the globals (`func_globals`), the frame data borrows them.  Elsewhere the
// entry keeps the empty dict as its globals.
namespace tivok::internals {

namespace frame {
// 3.13 holds the frame's function as an object pointer; 3.14 and 3.15 as a
// `_PyStackRef`, whose low bit tags a reference not counted on the object
// (Py_TAG_REFCNT; both bits set tag an int, never a function).  A build
// with Py_STACKREF_DEBUG holds an index instead, and is not known.
#if (TIVOK_INTERNALS_MINOR == 0x030D)                                        \
    || ((TIVOK_INTERNALS_MINOR == 0x030E || TIVOK_INTERNALS_MINOR == 0x030F) \
        && !defined(Py_STACKREF_DEBUG))
constexpr bool kLayoutKnown = true;
#else
constexpr bool kLayoutKnown = false;
#endif

// The start of `struct _PyInterpreterFrame` and of `struct _frame`
// (Include/internal/pycore_frame.h of 3.13, pycore_interpframe_structs.h
// and pycore_frame.h of 3.14 and 3.15).
struct InterpreterFrame {
    uintptr_t f_executable;
    void* previous;
    uintptr_t f_funcobj;
    PyObject* f_globals;
};
struct Frame {
    PyObject_HEAD
    PyFrameObject* f_back;
    InterpreterFrame* f_frame;
};

// The object that `f_funcobj` holds, or NULL for a tagged int.
inline PyObject* function_of(const InterpreterFrame* data) noexcept
{
    if constexpr (kBuiltMinor == 0x030D) {
        return reinterpret_cast<PyObject*>(data->f_funcobj);
    }
    constexpr uintptr_t kTagBits = 3;
    constexpr uintptr_t kTagRefcnt = 1;
    if ((data->f_funcobj & kTagBits) == kTagBits) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(data->f_funcobj & ~kTagRefcnt);
}
}  // namespace frame

// Makes `globals` the globals of `frame`, a frame just made by PyFrame_New
// that has not run; false, changing nothing, where that is not known.
inline bool set_frame_globals(PyFrameObject* made, PyObject* globals) noexcept
{
    if (!frame::kLayoutKnown || !known_at_run_time()) {
        return false;
    }
    frame::InterpreterFrame* data = reinterpret_cast<frame::Frame*>(made)->f_frame;
    PyObject* function = frame::function_of(data);
    if (function == nullptr || !PyFunction_Check(function)) {
        return false;
    }
    PyFunctionObject* owner = reinterpret_cast<PyFunctionObject*>(function);
    if (owner->func_globals != data->f_globals) {
        return false;
    }
    // The dict let go is the caller's empty one, which the caller still holds.
    Py_SETREF(owner->func_globals, Py_NewRef(globals));
    data->f_globals = globals;
    return true;
}

}  // namespace tivok::internals

// -- 3.13, 3.14, 3.15: whether a dict is still watched ------------------------
//
// Another extension may remove the module's watch from a dict
// (PyDict_Unwatch with the module's watcher id).  A dict keeps its watches
// as the low 8 bits of one field (Include/internal/pycore_dict.h), which
// PyDict_Watch and PyDict_Unwatch set and clear: the version tag
// `ma_version_tag` in 3.13, `_ma_watcher_tag` from 3.14.  Where that is not
// known, a watch is taken to stay.
namespace tivok::internals {

inline bool still_watched(PyObject* dict, int watcher_id) noexcept
{
#if TIVOK_INTERNALS_MINOR == 0x030D
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag >> watcher_id) & 1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#elif TIVOK_INTERNALS_MINOR == 0x030E || TIVOK_INTERNALS_MINOR == 0x030F
    return (reinterpret_cast<PyDictObject*>(dict)->_ma_watcher_tag >> watcher_id) & 1;
#else
    (void)dict;
    (void)watcher_id;
    return true;
#endif
}

}  // namespace tivok::internals

// -- A type's version tag, and each level of C recursion ---------------------
//
// Read on every count: a type's `tp_version_tag` (public struct, documented
// as internal), which the interpreter resets on any change to the type or
// its bases and never gives out twice.  Elsewhere a type has no tag (its
// MRO is compared).
//
// Each level of the walk is one level of C recursion as
// Py_EnterRecursiveCall bounds it.  3.13 counts levels in the thread state
// (`c_recursion_remaining`), here counted inline.  3.14 and 3.15 count
// nothing: Py_EnterRecursiveCall compares the stack address with the
// thread's soft limit (`c_stack_soft_limit` of `_PyThreadStateImpl`,
// Include/internal/pycore_tstate.h) and Py_LeaveRecursiveCall does nothing;
// here the compare is made inline, and only a level past the limit calls
// Py_EnterRecursiveCall, which decides as it always does.  Elsewhere, and
// where the stack is also checked every 64 levels (USE_STACKCHECK), each
// level calls Py_EnterRecursiveCall and Py_LeaveRecursiveCall.
namespace tivok::internals {

// The type's version tag, 0 when it has none (or it is not known).
inline unsigned int version_tag(PyTypeObject* type) noexcept
{
    return kKnown ? type->tp_version_tag : 0;
}

// Gives `type` a version tag if it can get one; runs no code.
inline void assign_version_tag(PyTypeObject* type) noexcept
{
    if (kKnown) {
        PyUnstable_Type_AssignVersionTag(type);
    }
}

#if TIVOK_INTERNALS_MINOR == 0x030D && !defined(USE_STACKCHECK)
#define TIVOK_RECURSION_COUNTED 1
#elif (TIVOK_INTERNALS_MINOR == 0x030E || TIVOK_INTERNALS_MINOR == 0x030F)                  \
    && !defined(USE_STACKCHECK) && !defined(Py_GIL_DISABLED) && !defined(Py_STACKREF_DEBUG) \
    && _Py_STACK_GROWS_DOWN
#define TIVOK_RECURSION_BY_STACK 1
#endif

#if defined(TIVOK_RECURSION_BY_STACK)
namespace thread_state {
// The start of `struct _PyThreadStateImpl` (3.15 first embeds a whole
// `struct _PyInterpreterFrame`, pycore_interpframe_structs.h).
struct InterpreterFrame {
    uintptr_t f_executable;
    void* previous;
    uintptr_t f_funcobj;
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
    PyFrameObject* frame_obj;
    void* instr_ptr;
    uintptr_t* stackpointer;
    uint16_t return_offset;
    char owner;
    uint8_t visited;
    uintptr_t localsplus[1];
};
struct Impl {
    PyThreadState base;
#if TIVOK_INTERNALS_MINOR == 0x030F
    InterpreterFrame base_frame;
#endif
    Py_ssize_t refcount;
    uintptr_t c_stack_top;
    uintptr_t c_stack_soft_limit;
};
}  // namespace thread_state
#endif

// One level of C recursion on `tstate`, the current thread's state, at the
// stack address `here` of the caller: -1 with RecursionError when too deep.
inline int enter_recursive_call(PyThreadState* tstate, uintptr_t here, const char* where) noexcept
{
#if defined(TIVOK_RECURSION_COUNTED)
    (void)here;
    if (tstate->c_recursion_remaining-- >= 0) [[likely]] {
        return 0;
    }
    // At the limit: the interpreter's own check raises, or lets the level
    // in while it handles a RecursionError.
    ++tstate->c_recursion_remaining;
#elif defined(TIVOK_RECURSION_BY_STACK)
    // The stack grows down (_Py_STACK_GROWS_DOWN, pyport.h).
    if (here >= reinterpret_cast<const thread_state::Impl*>(tstate)->c_stack_soft_limit)
        [[likely]] {
        return 0;
    }
#else
    (void)tstate;
    (void)here;
#endif
    return Py_EnterRecursiveCall(where) ? -1 : 0;
}

inline void leave_recursive_call(PyThreadState* tstate) noexcept
{
#if defined(TIVOK_RECURSION_COUNTED)
    ++tstate->c_recursion_remaining;
#elif defined(TIVOK_RECURSION_BY_STACK)
    // Py_LeaveRecursiveCall undoes nothing here, as nothing was counted.
    (void)tstate;
#else
    (void)tstate;
    Py_LeaveRecursiveCall();
#endif
}

}  // namespace tivok::internals

// -- 3.13, 3.14, 3.15: the attribute values kept in an object -------------
//
// An object of a type with Py_TPFLAGS_INLINE_VALUES keeps its attribute
// values in the object itself, under the type's shared keys (all exact
// strs), until they move out to a dict of their own; `valid` says they have
// not (`struct _dictvalues`, Include/internal/pycore_dict.h).  They start
// right after the type's own part of the object (`tp_basicsize`, which 3.13
// gives such a type only as a bare object header).  While they are there,
// the generic attribute lookup of an exact str that the type itself does
// not define reads them and runs no code: it finds the name's index in the
// shared keys (`ht_cached_keys` of the type) and reads the value at that
// index.  The read at a known index is gated on 3.13 alone, whose key layout
// it was checked against (and not in a build without the GIL, whose reads
// take locks); elsewhere the lookup is made.
namespace tivok::internals {

#if TIVOK_INTERNALS_MINOR == 0x030D
namespace dict313 {
// `struct _dictvalues`, and the start of `struct _dictkeysobject` with its
// entries of str keys (Include/internal/pycore_dict.h of 3.13).
struct Values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
struct Keys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
#ifdef Py_GIL_DISABLED
    uint8_t dk_mutex;
#endif
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
struct StrEntry {
    PyObject* key;
    PyObject* value;
};
// `DICT_KEYS_GENERAL`: keys of any kind, whose entries are laid out otherwise.
constexpr uint8_t kGeneralKeys = 0;

inline const StrEntry* entries(const Keys* keys) noexcept
{
    return reinterpret_cast<const StrEntry*>(keys->dk_indices
                                             + (size_t{1} << keys->dk_log2_index_bytes));
}

// The values kept in `object`, right after its header, or NULL when its type
// keeps none there.
inline const Values* inline_values(PyObject* object) noexcept
{
    PyTypeObject* type = Py_TYPE(object);
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES)
        || type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyObject))) {
        return nullptr;
    }
    return reinterpret_cast<const Values*>(reinterpret_cast<char*>(object) + sizeof(PyObject));
}
}  // namespace dict313
#endif

inline bool values_kept_inline(PyObject* object) noexcept
{
#if TIVOK_INTERNALS_MINOR >= 0x030D && TIVOK_INTERNALS_MINOR <= 0x030F
    struct DictValues {
        uint8_t capacity;
        uint8_t size;
        uint8_t embedded;
        uint8_t valid;
    };
    PyTypeObject* type = Py_TYPE(object);
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES)) {
        return false;
    }
    Py_ssize_t offset = type->tp_basicsize;
    if (kBuiltMinor == 0x030D && offset != static_cast<Py_ssize_t>(sizeof(PyObject))) {
        return false;
    }
    return reinterpret_cast<const DictValues*>(reinterpret_cast<char*>(object) + offset)->valid
           != 0;
#else
    (void)object;
    return false;
#endif
}

// Where `name` sits among the shared keys of `type` (the keys that the
// values kept in its objects sit under), found by identity; -1 when it is
// not there or that is not known.  Keys are only ever added to shared keys,
// so an index once found stays the index of that key.
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept
{
#if TIVOK_INTERNALS_MINOR == 0x030D && !defined(Py_GIL_DISABLED)
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return -1;
    }
    const dict313::Keys* keys = reinterpret_cast<const dict313::Keys*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (keys == nullptr || keys->dk_kind == dict313::kGeneralKeys) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < keys->dk_nentries; i++) {
        if (dict313::entries(keys)[i].key == name) {
            return i;
        }
    }
#else
    (void)type;
    (void)name;
#endif
    return -1;
}

// The value of `name` in the values kept in `object` (borrowed), read as
// the generic attribute lookup reads it there, when `index` is still where
// the type's shared keys hold that very key: keys are unique, so the
// lookup finds that index without comparing another key.  NULL when the
// value is not there (unset, or the values moved out) or that is not known.
// For an object whose values are kept in it and whose type defines nothing
// of that name.
inline PyObject* inline_value(PyObject* object, Py_ssize_t index, PyObject* name) noexcept
{
#if TIVOK_INTERNALS_MINOR == 0x030D && !defined(Py_GIL_DISABLED)
    if (index < 0 || !PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_HEAPTYPE)) {
        return nullptr;
    }
    const dict313::Values* values = dict313::inline_values(object);
    const dict313::Keys* keys = reinterpret_cast<const dict313::Keys*>(
        reinterpret_cast<PyHeapTypeObject*>(Py_TYPE(object))->ht_cached_keys);
    if (values == nullptr || values->valid == 0 || keys == nullptr
        || keys->dk_kind == dict313::kGeneralKeys || index >= keys->dk_nentries
        || index >= values->capacity || dict313::entries(keys)[index].key != name) {
        return nullptr;
    }
    return values->values[index];
#else
    (void)object;
    (void)index;
    (void)name;
    return nullptr;
#endif
}

}  // namespace tivok::internals
