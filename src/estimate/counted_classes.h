// The ten counted component classes, read as module globals.
#pragma once

#include <Python.h>

namespace tivok {

constexpr int kCountedClassCount = 10;

// The classes of one test, read from the module globals in their fixed order.
// Values come borrowed from the global cache where they can, and are owned as
// soon as Python code might run (an instance check that is not known to be
// side-effect free, or a lookup that misses the cache).
class CountedClasses {
public:
    CountedClasses() noexcept = default;
    CountedClasses(const CountedClasses&) = delete;
    CountedClasses& operator=(const CountedClasses&) = delete;
    ~CountedClasses() { release(); }

    // Reads all ten names; -1 with NameError (or a lookup's error) set.
    int load() noexcept;

    // Whether `object` is an instance of one of the ten, tested in order as
    // PyObject_IsInstance does, stopping at the first yes; -1 on error.
    int match(PyObject* object) noexcept;

private:
    void own() noexcept;
    void release() noexcept;

    PyObject* classes_[kCountedClassCount] = {};
    int loaded_ = 0;
    bool owned_ = false;
};

}  // namespace tivok
