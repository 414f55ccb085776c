// The closure record of one `Lazy.__init__` call: the variables that
// `on_finished` and the reveal lambda read after `__init__` has returned.
#pragma once

#include <Python.h>

#include "../module/ref.h"

namespace tivok {

// Fields as in ref.h: an empty one reads as None.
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

}  // namespace tivok
