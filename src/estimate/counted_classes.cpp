#include "counted_classes.h"

#include "../module/globals.h"
#include "../module/state.h"

namespace tivok {

namespace {

PyObject* Names::*const kCountedNames[kCountedClassCount] = {
    &Names::Container, &Names::Scrollbar, &Names::Box,  &Names::Stack, &Names::Masonry,
    &Names::Grid,      &Names::Section,   &Names::Paper, &Names::Tabs,  &Names::Tab,
};

GlobalSlot counted_slots[kCountedClassCount];

// `object.__class__` is `type(object)` without running any code when the type
// uses the generic attribute lookup and inherits object's `__class__`.  Then
// a failed type check is a final "no", exactly as PyObject_IsInstance finds.
bool class_attribute_is_plain(PyTypeObject* type) noexcept
{
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    static PyObject* object_class_descriptor =
        _PyType_Lookup(&PyBaseObject_Type, names().dunder_class);
    return _PyType_Lookup(type, names().dunder_class) == object_class_descriptor;
}

}  // namespace

int CountedClasses::load() noexcept
{
    const Names& n = names();
    for (int i = 0; i < kCountedClassCount; i++) {
        PyObject* cached = owned_ ? nullptr : cached_global(counted_slots[i]);
        if (cached != nullptr) {
            classes_[i] = cached;
            loaded_ = i + 1;
            continue;
        }
        // A lookup that misses the cache may run Python code.
        own();
        classes_[i] = load_global(n.*kCountedNames[i], counted_slots[i]);
        if (classes_[i] == nullptr) {
            return -1;
        }
        loaded_ = i + 1;
    }
    return 0;
}

int CountedClasses::match(PyObject* object) noexcept
{
    PyTypeObject* type = Py_TYPE(object);
    int plain = -1;  // not asked yet
    for (int i = 0; i < kCountedClassCount; i++) {
        PyObject* cls = classes_[i];
        if (reinterpret_cast<PyObject*>(type) == cls) {
            return 1;
        }
        // For a class whose metaclass is exactly `type`, PyObject_IsInstance
        // is a subtype check followed by a look at `object.__class__`.
        if (PyType_CheckExact(cls)) {
            if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) {
                return 1;
            }
            if (plain < 0) {
                plain = class_attribute_is_plain(type);
            }
            if (plain == 1) {
                continue;
            }
        }
        own();
        int found = PyObject_IsInstance(object, cls);
        if (found != 0) {
            return found;
        }
        // The check ran code, which may have changed the object or its type.
        type = Py_TYPE(object);
        plain = -1;
    }
    return 0;
}

void CountedClasses::own() noexcept
{
    if (owned_) {
        return;
    }
    for (int i = 0; i < loaded_; i++) {
        Py_INCREF(classes_[i]);
    }
    owned_ = true;
}

void CountedClasses::release() noexcept
{
    if (owned_) {
        for (int i = 0; i < loaded_; i++) {
            Py_DECREF(classes_[i]);
        }
    }
    loaded_ = 0;
    owned_ = false;
}

}  // namespace tivok
