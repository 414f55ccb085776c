#include "estimate_steps.h"

#include <pthread.h>

#include <cstdint>

#include "../module/globals.h"
#include "../module/ref.h"
#include "../module/state.h"
#include "../module/traceback.h"
#include "counted_classes.h"

namespace tivok {

namespace {

constexpr const char kTracebackName[] = "tivok.lazy.estimate_steps";

// Source lines of the function's statements.
constexpr int kLineDefinition = 35;
constexpr int kLineTestNode = 40;
constexpr int kLineTruthOfChildren = 41;
constexpr int kLineLength = 43;
constexpr int kLineWalk = 45;
constexpr int kLineTestChild = 46;
constexpr int kLineNestedCount = 47;
constexpr int kLineSum = 48;

// Stack kept free below the deepest level for the Python code that the tests
// and lookups may run there.
constexpr uintptr_t kStackReserve = 256 * 1024;

GlobalSlot estimate_steps_slot;

// The lowest stack address the walk may reach on this thread; 0 when the
// thread's stack bounds are unknown.
uintptr_t find_stack_floor() noexcept
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void* low = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0 || size <= 2 * kStackReserve) {
        return 0;
    }
    return reinterpret_cast<uintptr_t>(low) + kStackReserve;
}

// The interpreter bounds C recursion by a count that assumes a large stack;
// a thread with a small one would overflow first, so the walk also checks
// the stack it really has.
bool stack_is_exhausted() noexcept
{
    static thread_local uintptr_t stack_floor = find_stack_floor();
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_floor;
}

PyObject* fail(int line) noexcept
{
    add_traceback(kTracebackName, line);
    return nullptr;
}

PyObject* count_steps(PyObject* node) noexcept;

// `nested`, kept as a C integer while every nested count is an exact int
// that fits, and as a Python object from the first one that is not.
class NestedTotal {
public:
    int add(PyObject* count) noexcept
    {
        if (!object_ && PyLong_CheckExact(count)) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(count, &overflow);
            if (overflow == 0 && !__builtin_add_overflow(small_, value, &small_)) {
                return 0;
            }
        }
        if (!object_) {
            object_ = Ref::steal(PyLong_FromLongLong(small_));
            if (!object_) {
                return -1;
            }
        }
        object_ = Ref::steal(PyNumber_InPlaceAdd(object_.get(), count));
        return object_ ? 0 : -1;
    }

    // `direct + nested`.
    PyObject* add_to(Py_ssize_t direct) noexcept
    {
        long long sum = 0;
        if (!object_ && !__builtin_add_overflow(static_cast<long long>(direct), small_, &sum)) {
            return PyLong_FromLongLong(sum);
        }
        if (!object_) {
            object_ = Ref::steal(PyLong_FromLongLong(small_));
            if (!object_) {
                return nullptr;
            }
        }
        Ref direct_object = Ref::steal(PyLong_FromSsize_t(direct));
        if (!direct_object) {
            return nullptr;
        }
        return PyNumber_Add(direct_object.get(), object_.get());
    }

private:
    long long small_ = 0;
    Ref object_;
};

// The loop body for one child `c`: a counted child is counted by whatever
// the module global `estimate_steps` is bound to now.
int visit_child(PyObject* child, NestedTotal& nested) noexcept
{
    int counted;
    {
        CountedClasses classes;
        if (classes.load() < 0 || (counted = classes.match(child)) < 0) {
            fail(kLineTestChild);
            return -1;
        }
    }
    if (counted == 0) {
        return 0;
    }
    Ref count;
    PyObject* estimate = cached_global(estimate_steps_slot);
    if (estimate != nullptr && Py_IS_TYPE(estimate, &FunctionType)
        && as_function(estimate)->def == &estimate_steps_def) {
        // Still this function: count directly, as a call would.
        count = Ref::steal(count_steps(child));
    }
    else {
        Ref callee = estimate != nullptr
                         ? Ref::borrow(estimate)
                         : Ref::steal(load_global(names().estimate_steps, estimate_steps_slot));
        if (!callee) {
            fail(kLineNestedCount);
            return -1;
        }
        count = Ref::steal(PyObject_Vectorcall(callee.get(), &child, 1, nullptr));
    }
    if (!count || nested.add(count.get()) < 0) {
        fail(kLineNestedCount);
        return -1;
    }
    return 0;
}

// Walks `children` as a `for` statement does: an exact list or tuple by index
// against its current length, anything else through its iterator.
int walk_children(PyObject* children, NestedTotal& nested) noexcept
{
    if (PyList_CheckExact(children) || PyTuple_CheckExact(children)) {
        bool is_list = PyList_CheckExact(children);
        for (Py_ssize_t i = 0;; i++) {
            Py_ssize_t length = is_list ? PyList_GET_SIZE(children) : PyTuple_GET_SIZE(children);
            if (i >= length) {
                return 0;
            }
            Ref child = Ref::borrow(is_list ? PyList_GET_ITEM(children, i)
                                            : PyTuple_GET_ITEM(children, i));
            if (visit_child(child.get(), nested) < 0) {
                return -1;
            }
        }
    }
    Ref iterator = Ref::steal(PyObject_GetIter(children));
    if (!iterator) {
        fail(kLineWalk);
        return -1;
    }
    for (;;) {
        // PyIter_Next ends the loop on StopIteration (subclasses included).
        Ref child = Ref::steal(PyIter_Next(iterator.get()));
        if (!child) {
            if (PyErr_Occurred()) {
                fail(kLineWalk);
                return -1;
            }
            return 0;
        }
        if (visit_child(child.get(), nested) < 0) {
            return -1;
        }
    }
}

PyObject* count_node(PyObject* node) noexcept
{
    const Names& n = names();
    int counted;
    {
        CountedClasses classes;
        if (classes.load() < 0 || (counted = classes.match(node)) < 0) {
            return fail(kLineTestNode);
        }
    }
    if (counted == 0) {
        return Py_NewRef(state.int_0);
    }

    Ref children = Ref::steal(PyObject_GetAttr(node, n._children));
    if (!children) {
        return fail(kLineTruthOfChildren);
    }
    int has_children = PyObject_IsTrue(children.get());
    if (has_children < 0) {
        return fail(kLineTruthOfChildren);
    }
    if (has_children == 0) {
        return Py_NewRef(state.int_0);
    }

    children = Ref::steal(PyObject_GetAttr(node, n._children));
    if (!children) {
        return fail(kLineLength);
    }
    Py_ssize_t direct = PyObject_Size(children.get());
    if (direct < 0) {
        return fail(kLineLength);
    }

    NestedTotal nested;
    children = Ref::steal(PyObject_GetAttr(node, n._children));
    if (!children) {
        return fail(kLineWalk);
    }
    if (walk_children(children.get(), nested) < 0) {
        return nullptr;
    }

    Ref sum = Ref::steal(nested.add_to(direct));
    if (!sum) {
        return fail(kLineSum);
    }
    if (!PyLong_CheckExact(sum.get()) && sum.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(sum.get())->tp_name);
        return fail(kLineSum);
    }
    return sum.release();
}

PyObject* count_steps(PyObject* node) noexcept
{
    if (stack_is_exhausted()) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while counting render steps");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while counting render steps")) {
        return nullptr;
    }
    PyObject* count = count_node(node);
    Py_LeaveRecursiveCall();
    return count;
}

PyObject* estimate_steps_body(FunctionObject*, PyObject* const* arguments) noexcept
{
    return count_steps(arguments[0]);
}

}  // namespace

const FunctionDef estimate_steps_def = {
    .parameters = {Parameters::Kind::Named, "estimate_steps", 1, {&state.names.node}},
    .body = estimate_steps_body,
    .traceback_name = kTracebackName,
    .argument_error_line = kLineDefinition,
};

}  // namespace tivok
