// The floor of a step count on this machine: the same walk as
// estimate_steps, with every guarantee dropped.  The ten classes are taken
// once, types are looked up in a small hash, `_children` is read borrowed
// from its slot or straight from the instance dict, only exact lists are
// walked, and the sum is a C integer.  Nothing here may be used outside the
// benchmark: it runs no user code and notices no change to a class.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kClassCount = 10;
constexpr int kTableBits = 6;

struct Entry {
    PyTypeObject* type;
    bool counted;
    Py_ssize_t offset;  // of the `_children` slot, or 0: read the instance dict
};

PyTypeObject* classes[kClassCount];
Entry table[1 << kTableBits];
PyObject* children_name;

Entry& slot_of(PyTypeObject* type)
{
    uintptr_t bits = reinterpret_cast<uintptr_t>(type);
    size_t index = (bits * 0x9E3779B97F4A7C15ull) >> (64 - kTableBits);
    while (table[index].type != nullptr && table[index].type != type) {
        index = (index + 1) & ((1 << kTableBits) - 1);
    }
    return table[index];
}

Entry& learn(Entry& entry, PyTypeObject* type)
{
    entry.type = type;
    entry.counted = false;
    entry.offset = 0;
    for (PyTypeObject* cls : classes) {
        if (PyType_IsSubtype(type, cls)) {
            entry.counted = true;
            break;
        }
    }
    PyObject* descriptor = entry.counted ? _PyType_Lookup(type, children_name) : nullptr;
    if (descriptor != nullptr && Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        entry.offset = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member->offset;
    }
    return entry;
}

inline const Entry& facts(PyTypeObject* type)
{
    Entry& entry = slot_of(type);
    return entry.type == type ? entry : learn(entry, type);
}

inline PyObject* children_of(PyObject* node, const Entry& entry)
{
    if (entry.offset != 0) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + entry.offset);
    }
    PyObject** dict = _PyObject_GetDictPtr(node);
    return dict == nullptr || *dict == nullptr ? nullptr : PyDict_GetItem(*dict, children_name);
}

long long walk(PyObject* node, const Entry& entry)
{
    PyObject* children = children_of(node, entry);
    if (children == nullptr || !PyList_CheckExact(children)) {
        return 0;
    }
    Py_ssize_t size = PyList_GET_SIZE(children);
    long long sum = size;
    for (Py_ssize_t i = 0; i < size; i++) {
        PyObject* child = PyList_GET_ITEM(children, i);
        const Entry& child_entry = facts(Py_TYPE(child));
        if (child_entry.counted) {
            sum += walk(child, child_entry);
        }
    }
    return sum;
}

PyObject* count(PyObject*, PyObject* root)
{
    const Entry& entry = facts(Py_TYPE(root));
    return PyLong_FromLongLong(entry.counted ? walk(root, entry) : 0);
}

PyObject* set_classes(PyObject*, PyObject* tuple)
{
    if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != kClassCount) {
        PyErr_SetString(PyExc_TypeError, "expected a tuple of the ten classes");
        return nullptr;
    }
    for (int i = 0; i < kClassCount; i++) {
        PyObject* cls = PyTuple_GET_ITEM(tuple, i);
        if (!PyType_Check(cls)) {
            PyErr_SetString(PyExc_TypeError, "expected classes");
            return nullptr;
        }
        // Kept for the life of the process, as the table refers to them.
        classes[i] = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
    }
    std::memset(table, 0, sizeof table);
    Py_RETURN_NONE;
}

// Writes through a buffer larger than the last-level cache, so that the next
// walk starts with nothing of the tree (or of the interpreter) in the caches.
std::vector<unsigned char> evict_buffer(128u << 20);

PyObject* evict(PyObject*, PyObject*)
{
    static unsigned char round = 0;
    round++;
    for (size_t i = 0; i < evict_buffer.size(); i += 64) {
        evict_buffer[i] = round;
    }
    Py_RETURN_NONE;
}

PyObject* version_tag(PyObject*, PyObject* type)
{
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "expected a class");
        return nullptr;
    }
    return PyLong_FromUnsignedLong(reinterpret_cast<PyTypeObject*>(type)->tp_version_tag);
}

PyMethodDef methods[] = {
    {"count", count, METH_O, "The step count of a tree, with the classes set last."},
    {"set_classes", set_classes, METH_O, "Sets the ten counted classes and forgets all types."},
    {"evict", evict, METH_NOARGS, "Evicts the caches."},
    {"version_tag", version_tag, METH_O, "The version tag of a class (0: none)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_estimate_floor",
    "The benchmark's floor walk.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__estimate_floor()
{
    children_name = PyUnicode_InternFromString("_children");
    if (children_name == nullptr) {
        return nullptr;
    }
    return PyModule_Create(&module);
}
