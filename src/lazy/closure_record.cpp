#include "closure_record.h"

#include <cstddef>

namespace tivok {

namespace {

// Released records kept for reuse: constructions come and go in bursts, and a
// record is one small GC allocation each.
constexpr int kFreeListCapacity = 8;
ClosureRecord* free_list[kFreeListCapacity];
int free_count = 0;

int record_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    ClosureRecord* record = as_closure_record(self);
    Py_VISIT(record->fallback);
    Py_VISIT(record->placeholder);
    Py_VISIT(record->real_container);
    return 0;
}

// Breaking a cycle leaves None behind, so a function that still holds the
// record reads None rather than a freed object.
int record_clear(PyObject* self) noexcept
{
    ClosureRecord* record = as_closure_record(self);
    Py_XSETREF(record->fallback, Py_NewRef(Py_None));
    Py_XSETREF(record->placeholder, Py_NewRef(Py_None));
    Py_XSETREF(record->real_container, Py_NewRef(Py_None));
    return 0;
}

void record_dealloc(PyObject* self) noexcept
{
    ClosureRecord* record = as_closure_record(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(record->fallback);
    Py_CLEAR(record->placeholder);
    Py_CLEAR(record->real_container);
    if (free_count < kFreeListCapacity) {
        free_list[free_count++] = record;
        return;
    }
    PyObject_GC_Del(self);
}

PyObject* record_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<closure record at %p>", self);
}

#define TIVOK_FIELD(field) static_cast<Py_ssize_t>(offsetof(ClosureRecord, field))

// Read-only views for debugging and tests; a field is never empty once the
// record is handed out.
PyMemberDef record_members[] = {
    {"fallback", Py_T_OBJECT_EX, TIVOK_FIELD(fallback), Py_READONLY, nullptr},
    {"placeholder", Py_T_OBJECT_EX, TIVOK_FIELD(placeholder), Py_READONLY, nullptr},
    {"real_container", Py_T_OBJECT_EX, TIVOK_FIELD(real_container), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject ClosureRecordType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tivok.lazy.closure_record",
    .tp_basicsize = sizeof(ClosureRecord),
    .tp_dealloc = record_dealloc,
    .tp_repr = record_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "The variables that a Lazy widget's completion functions share.",
    .tp_traverse = record_traverse,
    .tp_clear = record_clear,
    .tp_members = record_members,
};

int ready_closure_record_type() noexcept
{
    return PyType_Ready(&ClosureRecordType);
}

ClosureRecord* new_closure_record(PyObject* fallback) noexcept
{
    ClosureRecord* record;
    if (free_count > 0) {
        record = free_list[--free_count];
        PyObject_Init(reinterpret_cast<PyObject*>(record), &ClosureRecordType);
    }
    else {
        record = PyObject_GC_New(ClosureRecord, &ClosureRecordType);
        if (record == nullptr) {
            return nullptr;
        }
    }
    record->fallback = Py_NewRef(fallback);
    record->placeholder = nullptr;
    record->real_container = nullptr;
    PyObject_GC_Track(record);
    return record;
}

}  // namespace tivok
