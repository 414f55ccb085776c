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

namespace tivok::internals {

// The minor version (0x030D for 3.13) of the headers built against.
constexpr unsigned kBuiltMinor = PY_VERSION_HEX >> 16;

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
#if PY_VERSION_HEX >> 16 >= 0x030D && PY_VERSION_HEX >> 16 <= 0x030F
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
