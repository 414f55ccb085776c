#include "estimate_steps.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "../module/globals.h"
#include "../module/platform.h"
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
// and lookups may run there (at most half of a small stack).
constexpr uintptr_t kStackReserve = 256 * 1024;

GlobalSlot estimate_steps_slot;

// The lowest stack address the walk may reach on this thread; 0 when the
// thread's stack bounds are unknown.
uintptr_t find_stack_floor() noexcept
{
    platform::StackBounds stack;
    if (!platform::current_stack_bounds(stack)) {
        return 0;
    }
    uintptr_t size = stack.high - stack.low;
    return stack.low + std::min<uintptr_t>(kStackReserve, size / 2);
}

// The interpreter bounds C recursion by a count that assumes a large stack;
// a thread with a small one would overflow first, so the walk also checks
// the stack it really has.  Found once per thread, read once per call.
uintptr_t stack_floor() noexcept
{
    thread_local uintptr_t floor = 0;
    thread_local bool found = false;
    if (!found) {
        floor = find_stack_floor();
        found = true;
    }
    return floor;
}

int fail(int line) noexcept
{
    add_traceback(kTracebackName, line);
    return -1;
}

// A count as the function's locals hold it (`nested`, or a result): a C
// integer while it is an exact int that fits, else the Python object.  The
// two are interchangeable: an exact int behaves the same under addition
// whichever object carries its value.
class Count {
public:
    // The count as a new reference, or NULL with an error set.
    PyObject* release() noexcept
    {
        return object_ ? object_.release() : PyLong_FromLongLong(small_);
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
    int add(Count& count) noexcept
    {
        long long sum = 0;
        if (!object_ && !count.object_ && !platform::add_overflows(small_, count.small_, &sum)) {
            small_ = sum;
            return 0;
        }
        if (count.make_object() < 0) {
            return -1;
        }
        return add(count.object_.get());
    }

    // This count becomes `direct + nested`, which must be an exact int or
    // None.
    int set_sum(Py_ssize_t direct, Count& nested) noexcept
    {
        long long sum = 0;
        if (!nested.object_
            && !platform::add_overflows(static_cast<long long>(direct), nested.small_, &sum)) {
            small_ = sum;
            return 0;
        }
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

private:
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

// What the caller already knows about a node it is about to count.
struct Known {
    // The node has just been tested, with a yes and without running code, so
    // that the node's own test would give the same yes.
    bool counted = false;
    uint32_t children_offset = 0;
};

int count_steps(PyObject* node, Known known, Count& result, uintptr_t floor) noexcept;

bool is_this_function(PyObject* object) noexcept
{
    return Py_IS_TYPE(object, &FunctionType) && as_function(object)->def == &estimate_steps_def;
}

// `nested += estimate_steps(c)` for a counted child, with whatever the module
// global `estimate_steps` is bound to now.
int count_child(PyObject* child, Known known, Count& nested, uintptr_t floor) noexcept
{
    Ref callee;
    PyObject* estimate = cached_global(estimate_steps_slot);
    if (estimate == nullptr) {
        // A lookup that misses the cache may run code: what was known about
        // the child no longer holds.
        known = Known{};
        callee = Ref::steal(load_global(names().estimate_steps, estimate_steps_slot));
        if (!callee) {
            return fail(kLineNestedCount);
        }
        estimate = callee.get();
    }
    if (is_this_function(estimate)) {
        // Still this function: count directly, as the call would.
        Count count;
        if (count_steps(child, known, count, floor) < 0 || nested.add(count) < 0) {
            return fail(kLineNestedCount);
        }
        return 0;
    }
    if (!callee) {
        callee = Ref::borrow(estimate);
    }
    Ref count = Ref::steal(PyObject_Vectorcall(callee.get(), &child, 1, nullptr));
    if (!count || nested.add(count.get()) < 0) {
        return fail(kLineNestedCount);
    }
    return 0;
}

// The loop body for one child `c`, borrowed from the caller.
int visit_child(PyObject* child, Count& nested, uintptr_t floor) noexcept
{
    const TypeFacts* facts = known_facts(Py_TYPE(child));
    if (facts != nullptr && facts->verdict == Verdict::No) {
        return 0;
    }
    // From here on code may run that drops the child from its container.
    Ref held = Ref::borrow(child);
    Known known;
    if (facts != nullptr && facts->verdict == Verdict::Yes) {
        known = {true, facts->children_offset};
    }
    else {
        int counted = test_counted(child, facts == nullptr);
        if (counted < 0) {
            return fail(kLineTestChild);
        }
        if (counted == 0) {
            return 0;
        }
    }
    return count_child(child, known, nested, floor);
}

// Walks `children` as a `for` statement does: an exact list or tuple by index
// against its current length, anything else through its iterator.
int walk_children(PyObject* children, Count& nested, uintptr_t floor) noexcept
{
    if (PyList_CheckExact(children)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++) {
            if (visit_child(PyList_GET_ITEM(children, i), nested, floor) < 0) {
                return -1;
            }
        }
        return 0;
    }
    if (PyTuple_CheckExact(children)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); i++) {
            if (visit_child(PyTuple_GET_ITEM(children, i), nested, floor) < 0) {
                return -1;
            }
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(children));
    if (!iterator) {
        return fail(kLineWalk);
    }
    for (;;) {
        // PyIter_Next ends the loop on StopIteration (subclasses included).
        Ref child = Ref::steal(PyIter_Next(iterator.get()));
        if (!child) {
            return PyErr_Occurred() ? fail(kLineWalk) : 0;
        }
        if (visit_child(child.get(), nested, floor) < 0) {
            return -1;
        }
    }
}

// The first read of `node._children`: straight from the slot when the
// ordinary lookup is known to read just that slot.  `from_slot` tells which.
PyObject* read_children(PyObject* node, uint32_t children_offset, bool& from_slot) noexcept
{
    if (children_offset != 0) {
        PyObject* value =
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + children_offset);
        if (value != nullptr) {
            from_slot = true;
            return Py_NewRef(value);
        }
        // An empty slot: the lookup raises its AttributeError.
    }
    from_slot = false;
    return PyObject_GetAttr(node, names()._children);
}

// The function's body; `result` holds 0 until a count is made.
int count_node(PyObject* node, Known known, Count& result, uintptr_t floor) noexcept
{
    const Names& n = names();
    if (!known.counted) {
        const TypeFacts* facts = known_facts(Py_TYPE(node));
        int counted;
        if (facts != nullptr && facts->verdict != Verdict::Unsure) {
            counted = facts->verdict == Verdict::Yes;
            known.children_offset = facts->children_offset;
        }
        else {
            counted = test_counted(node, facts == nullptr);
            if (counted < 0) {
                return fail(kLineTestNode);
            }
        }
        if (counted == 0) {
            return 0;
        }
    }

    bool from_slot;
    Ref children = Ref::steal(read_children(node, known.children_offset, from_slot));
    if (!children) {
        return fail(kLineTruthOfChildren);
    }
    Py_ssize_t direct;
    if (from_slot && (PyList_CheckExact(children.get()) || PyTuple_CheckExact(children.get()))) {
        // The truth and the length of an exact list or tuple run no code, so
        // the second and third reads of the slot would find this same value.
        direct = Py_SIZE(children.get());
        if (direct == 0) {
            return 0;
        }
    }
    else {
        int has_children = PyObject_IsTrue(children.get());
        if (has_children < 0) {
            return fail(kLineTruthOfChildren);
        }
        if (has_children == 0) {
            return 0;
        }

        children = Ref::steal(PyObject_GetAttr(node, n._children));
        if (!children) {
            return fail(kLineLength);
        }
        direct = PyObject_Size(children.get());
        if (direct < 0) {
            return fail(kLineLength);
        }

        children = Ref::steal(PyObject_GetAttr(node, n._children));
        if (!children) {
            return fail(kLineWalk);
        }
    }

    Count nested;
    if (walk_children(children.get(), nested, floor) < 0) {
        return -1;
    }
    if (result.set_sum(direct, nested) < 0) {
        return fail(kLineSum);
    }
    return 0;
}

int count_steps(PyObject* node, Known known, Count& result, uintptr_t floor) noexcept
{
    if (platform::stack_address() < floor) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while counting render steps");
        return -1;
    }
    if (Py_EnterRecursiveCall(" while counting render steps")) {
        return -1;
    }
    int status = count_node(node, known, result, floor);
    Py_LeaveRecursiveCall();
    return status;
}

PyObject* estimate_steps_body(FunctionObject*, PyObject* const* arguments) noexcept
{
    Count count;
    if (count_steps(arguments[0], Known{}, count, stack_floor()) < 0) {
        return nullptr;
    }
    return count.release();
}

}  // namespace

const FunctionDef estimate_steps_def = {
    .parameters = {Parameters::Kind::Named, "estimate_steps", 1, {&state.names.node}},
    .body = estimate_steps_body,
    .traceback_name = kTracebackName,
    .argument_error_line = kLineDefinition,
};

}  // namespace tivok
