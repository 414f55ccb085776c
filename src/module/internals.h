// Everything the module reads of the interpreter beyond its documented,
// stable C API, in one place, each gated on the version it was checked on.
//
// Outside 3.13 every gate is closed: the callers then take their literal
// path (the full lookups and calls), which needs none of this.
#pragma once

#include <Python.h>

namespace tivok::internals {

// The one interpreter version whose internals below were checked.
constexpr bool kKnown = PY_VERSION_HEX >> 16 == 0x030D;

// Whether the running interpreter is the one the module was built for; read
// at call time, since a build for 3.13 may be loaded by a 3.13 of another
// patch level only (the ABI tag), yet the check costs nothing.
inline bool known_at_run_time() noexcept
{
    return kKnown && Py_Version >> 16 == 0x030D;
}

// A type's method resolution order, the tuple along which attribute lookups
// and instance tests search (`tp_mro`, a slot the docs call internal).
inline PyObject* type_mro(PyTypeObject* type) noexcept
{
    return kKnown ? type->tp_mro : nullptr;
}

// Whether instances of `type` keep their attribute values in the object
// itself under the type's shared keys (Py_TPFLAGS_INLINE_VALUES, new in
// 3.13 and not documented): those keys are all exact strs.
inline bool has_inline_values(PyTypeObject* type) noexcept
{
#if PY_VERSION_HEX >> 16 == 0x030D
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES);
#else
    (void)type;
    return false;
#endif
}

// The member that a member descriptor reads (`d_member` of the descriptor
// struct, outside the limited API): how an attribute stored in a slot is
// read without calling the descriptor.
inline const PyMemberDef* member_of(PyObject* descriptor) noexcept
{
    if (!kKnown || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return nullptr;
    }
    return reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
}

// 3.13's import system gives a module with a NULL state pointer a new state
// block at every exec step and, when the create step hands back a module
// already made, clears the pointer without freeing the old block; the
// module frees that block itself (src/module/module.cpp).
inline bool state_block_is_dropped_on_reimport() noexcept
{
    return known_at_run_time();
}

}  // namespace tivok::internals
