// Owned references.
//
// A `Ref` owns exactly one strong reference (or none); a plain `PyObject*`
// anywhere in this module is always borrowed.  Moving a `Ref` moves the
// ownership, `release()` hands it to CPython, and the destructor drops it.
#pragma once

#include <Python.h>

#include <utility>

#include "decisions.h"

namespace tivok {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            PyObject* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            decisions::before_release(old);
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref()
    {
        decisions::before_release(object_);
        Py_XDECREF(object_);
    }

    // Takes over a new reference (the result of most C API calls).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    PyObject* get() const noexcept { return object_; }
    // Gives the reference away, to a caller or to a CPython slot.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept
    {
        decisions::before_release(object_);
        Py_CLEAR(object_);
    }
    // Lets go of a reference that is not the last (something else keeps the
    // object), which runs no code.
    void drop_not_last() noexcept
    {
        if (decisions::kChecked && Py_REFCNT(object_) < 2) {
            decisions::used_after_code_ran("a reference dropped as not the last");
        }
        Py_DECREF(std::exchange(object_, nullptr));
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// An object's field that owns one reference, or none while it is empty.

// Stores a new reference to `value` (NULL empties the field) and releases
// the one it held.
inline void store_field(PyObject*& field, PyObject* value) noexcept
{
    Py_XSETREF(field, Py_XNewRef(value));
}

// The field's value for reading, borrowed: an empty field reads as None, as
// an unset member of a Python function does.
inline PyObject* field_value(PyObject* field) noexcept
{
    return field != nullptr ? field : Py_None;
}

}  // namespace tivok
