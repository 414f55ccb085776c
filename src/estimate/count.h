// A count as the locals of `estimate_steps` hold it (`nested`, or a result).
#pragma once

#include <Python.h>

#include <utility>

#include "../module/platform.h"
#include "../module/ref.h"
#include "../module/state.h"

namespace tivok {

// A C integer while the count is an exact int that fits, else the Python
// object.  The two are interchangeable: an exact int behaves the same under
// addition whichever object carries its value.
class Count {
public:
    // The count as a new reference, or NULL with an error set.
    PyObject* release() noexcept
    {
        if (object_) {
            return object_.release();
        }
        return small_ == 0 ? Py_NewRef(state.int_0) : PyLong_FromLongLong(small_);
    }

    // `nested += value` for the result of a call.
    int add(PyObject* value) noexcept
    {
        if (!object_ && PyLong_CheckExact(value)) {
            int overflow = 0;
            long long other = PyLong_AsLongLongAndOverflow(value, &overflow);
            long long sum = 0;
            if (overflow == 0 && !platform::add_overflows(small_, other, &sum)) {
                small_ = sum;
                return 0;
            }
        }
        if (make_object() < 0) {
            return -1;
        }
        object_ = Ref::steal(PyNumber_InPlaceAdd(object_.get(), value));
        return object_ ? 0 : -1;
    }

    // `nested += count` for a count made here.
    TIVOK_ALWAYS_INLINE int add(Count& count) noexcept
    {
        long long sum = 0;
        if (!object_ && !count.object_ && !platform::add_overflows(small_, count.small_, &sum))
            [[likely]] {
            small_ = sum;
            return 0;
        }
        return add_object(count);
    }

    // This count becomes `direct + nested`, which must be an exact int or
    // None.
    TIVOK_ALWAYS_INLINE int set_sum(Py_ssize_t direct, Count& nested) noexcept
    {
        long long sum = 0;
        if (!nested.object_
            && !platform::add_overflows(static_cast<long long>(direct), nested.small_, &sum))
            [[likely]] {
            small_ = sum;
            return 0;
        }
        return set_object_sum(direct, nested);
    }

private:
    TIVOK_NOINLINE int add_object(Count& count) noexcept
    {
        if (count.make_object() < 0) {
            return -1;
        }
        return add(count.object_.get());
    }

    TIVOK_NOINLINE int set_object_sum(Py_ssize_t direct, Count& nested) noexcept
    {
        if (nested.make_object() < 0) {
            return -1;
        }
        Ref direct_object = Ref::steal(PyLong_FromSsize_t(direct));
        if (!direct_object) {
            return -1;
        }
        Ref total = Ref::steal(PyNumber_Add(direct_object.get(), nested.object_.get()));
        if (!total) {
            return -1;
        }
        if (!PyLong_CheckExact(total.get()) && total.get() != Py_None) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int",
                         Py_TYPE(total.get())->tp_name);
            return -1;
        }
        object_ = std::move(total);
        return 0;
    }

    int make_object() noexcept
    {
        if (!object_) {
            object_ = Ref::steal(PyLong_FromLongLong(small_));
        }
        return object_ ? 0 : -1;
    }

    long long small_ = 0;
    Ref object_;
};

}  // namespace tivok
