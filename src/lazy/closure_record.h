// The closure record of one `Lazy.__init__` call: the variables that
// `on_finished` and the reveal lambda read after `__init__` has returned.
#pragma once

#include <Python.h>

namespace tivok {

struct ClosureRecord {
    PyObject_HEAD
    PyObject* fallback;
    PyObject* placeholder;
    PyObject* real_container;
};

extern PyTypeObject ClosureRecordType;

// Readies the type (exec step).
int ready_closure_record_type() noexcept;

// A new record holding `fallback`, the other two fields empty; recycled from
// the free list when one is there.  NULL with MemoryError on failure.
ClosureRecord* new_closure_record(PyObject* fallback) noexcept;

inline ClosureRecord* as_closure_record(PyObject* object) noexcept
{
    return reinterpret_cast<ClosureRecord*>(object);
}

// Stores a new reference to `value` in an empty field.
inline void set_field(PyObject*& field, PyObject* value) noexcept
{
    Py_XSETREF(field, Py_NewRef(value));
}

// A field's value for reading: an empty field reads as None.
inline PyObject* field_value(PyObject* field) noexcept
{
    return field != nullptr ? field : Py_None;
}

}  // namespace tivok
