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
constexpr int kLineDefinition = kEstimateStepsFirstLine;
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

// A node whose `_children` list or tuple was read from its slot without a
// reference of its own: while no code runs, the node keeps it.  Such levels
// form a chain from the innermost one outwards, and before anything that may
// run code the walk takes a reference to each list still borrowed (see
// `own_levels`), which the level drops as it ends.
struct Level {
    PyObject* children;
    Level* up;
    bool owned;
};

// The epoch no globals epoch ever reaches.
constexpr uint64_t kNoEpoch = ~uint64_t{0};

// What every level of one call needs: the calling thread's state, whose C
// recursion count the walk keeps as Py_EnterRecursiveCall does, the lowest
// stack address it may reach, the globals epoch in which the module global
// `estimate_steps` was last found to be this function (kNoEpoch if not yet),
// and the innermost level with a borrowed list.
struct Walk {
    PyThreadState* thread;
    uintptr_t floor;
    uint64_t direct_epoch;
    Level* top;
};

TIVOK_NOINLINE void own_borrowed(Level* level) noexcept
{
    // Levels are owned from the innermost outwards, so the first owned one
    // has only owned ones outside it.
    for (; level != nullptr && !level->owned; level = level->up) {
        Py_INCREF(level->children);
        level->owned = true;
    }
}

// Called before anything that may run code or free an object.
inline void own_levels(Walk& walk) noexcept
{
    if (walk.top != nullptr && !walk.top->owned) {
        own_borrowed(walk.top);
    }
}

// Whether `enter_level` would pass without raising.
TIVOK_ALWAYS_INLINE bool may_enter(const Walk& walk) noexcept
{
    return platform::stack_address() >= walk.floor && walk.thread->c_recursion_remaining >= 0;
}

// Py_EnterRecursiveCall and Py_LeaveRecursiveCall with the thread state at
// hand: the same count and, at the limit, the same call raising the same
// RecursionError.
inline int enter_level(Walk& walk) noexcept
{
    if (platform::stack_address() < walk.floor) [[unlikely]] {
        own_levels(walk);
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while counting render steps");
        return -1;
    }
    if (walk.thread->c_recursion_remaining-- < 0) [[unlikely]] {
        walk.thread->c_recursion_remaining++;
        own_levels(walk);
        return Py_EnterRecursiveCall(" while counting render steps") ? -1 : 0;
    }
    return 0;
}

inline void leave_level(const Walk& walk) noexcept
{
    walk.thread->c_recursion_remaining++;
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

    // `nested += 0` for a count of 0 made here.
    TIVOK_ALWAYS_INLINE int add_zero() noexcept
    {
        if (!object_) [[likely]] {
            return 0;
        }
        Count zero;
        return add_object(zero);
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

// What the `_children` slot at `offset` holds (borrowed), or NULL.
inline PyObject* slot_value(PyObject* node, uint32_t offset) noexcept
{
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + offset);
}

// What the caller already knows about a node it is about to count.
struct Known {
    // The node has just been tested, with a yes and without running code, so
    // that the node's own test would give the same yes.
    bool counted = false;
    uint32_t children_offset = 0;
    bool children_in_dict = false;
};

inline int count_steps(PyObject* node, Known known, Count& result, Walk& walk) noexcept;

bool is_this_function(PyObject* object) noexcept
{
    return Py_IS_TYPE(object, &FunctionType) && as_function(object)->def == &estimate_steps_def;
}

// Whether the module global `estimate_steps` is this function now, so that
// a nested count may be made directly, as the call would make it.  Runs no
// code.  The answer holds for as long as the globals epoch stays the same,
// unless the value came from the builtins (whose class may change).
TIVOK_NOINLINE bool find_direct(Walk& walk) noexcept
{
    PyObject* estimate = cached_global(estimate_steps_slot);
    if (estimate == nullptr || !is_this_function(estimate)) {
        return false;
    }
    if (!estimate_steps_slot.in_builtins) {
        walk.direct_epoch = detail::globals_epoch;
    }
    return true;
}

TIVOK_ALWAYS_INLINE bool recursion_is_direct(Walk& walk) noexcept
{
    return walk.direct_epoch == detail::globals_epoch || find_direct(walk);
}

// `nested += estimate_steps(c)` for a counted child, with whatever the module
// global `estimate_steps` is bound to now.
int count_child(PyObject* child, Known known, Count& nested, Walk& walk) noexcept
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
        if (count_steps(child, known, count, walk) < 0 || nested.add(count) < 0) {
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

// The loop body for one child `c`, borrowed from the caller, when its type
// is not known to be counted or the recursion is not known to be direct.
TIVOK_NOINLINE int visit_child(PyObject* child, Count& nested, Walk& walk) noexcept
{
    const TypeFacts* facts = known_facts(Py_TYPE(child));
    if (facts != nullptr && facts->verdict == Verdict::No) {
        return 0;
    }
    // From here on code may run that drops the child from its container, or
    // a container from its node.
    own_levels(walk);
    Ref held = Ref::borrow(child);
    Known known;
    if (facts != nullptr && facts->verdict == Verdict::Yes) {
        known = {true, facts->children_offset, facts->children_in_dict};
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
    return count_child(child, known, nested, walk);
}

// The items of an exact list or an exact tuple.
struct ListItems {
    static PyObject* at(PyObject* children, Py_ssize_t i) noexcept
    {
        return PyList_GET_ITEM(children, i);
    }
};

struct TupleItems {
    static PyObject* at(PyObject* children, Py_ssize_t i) noexcept
    {
        return PyTuple_GET_ITEM(children, i);
    }
};

template <typename Items>
int count_listed(PyObject* children, Count& result, Walk& walk) noexcept;

// The full count of a child known to be counted, the recursion direct.
TIVOK_NOINLINE int count_known_child(PyObject* child, Known known, Count& nested,
                                     Walk& walk) noexcept
{
    Count count;
    if (count_steps(child, known, count, walk) < 0 || nested.add(count) < 0) {
        return fail(kLineNestedCount);
    }
    return 0;
}

template <typename Items>
TIVOK_ALWAYS_INLINE int count_nested_list(PyObject* children, Count& nested, Walk& walk) noexcept
{
    if (Py_SIZE(children) == 0) {
        return nested.add_zero();
    }
    walk.thread->c_recursion_remaining--;
    Count count;
    int status = count_listed<Items>(children, count, walk);
    leave_level(walk);
    if (status < 0 || nested.add(count) < 0) {
        return fail(kLineNestedCount);
    }
    return 0;
}

// `nested += estimate_steps(c)` for a child known to be counted, with the
// recursion direct: the nested count of a child whose slot holds an empty
// list or tuple is 0 at once, and one whose slot holds a longer one walks it
// a level deeper (the count is entered and left as the call would, with no
// chance of raising).  Anything else takes the full count.
TIVOK_ALWAYS_INLINE int count_counted_child(PyObject* child, const TypeFacts& facts, Count& nested,
                                            Walk& walk) noexcept
{
    if (facts.children_offset != 0 && may_enter(walk)) {
        PyObject* children = slot_value(child, facts.children_offset);
        if (children != nullptr) {
            if (PyList_CheckExact(children)) {
                return count_nested_list<ListItems>(children, nested, walk);
            }
            if (PyTuple_CheckExact(children)) {
                return count_nested_list<TupleItems>(children, nested, walk);
            }
        }
    }
    return count_known_child(child, {true, facts.children_offset, facts.children_in_dict}, nested,
                             walk);
}

// The loop body for one child `c` of an exact list or tuple: a type known
// not to be counted costs nothing, one known to be counted is counted here
// while the recursion is direct, and everything else goes the full way.
TIVOK_ALWAYS_INLINE int visit_listed_child(PyObject* child, Count& nested, Walk& walk) noexcept
{
    const TypeFacts* facts = known_facts(Py_TYPE(child));
    if (facts != nullptr) {
        if (facts->verdict == Verdict::No) {
            return 0;
        }
        if (facts->verdict == Verdict::Yes && recursion_is_direct(walk)) {
            return count_counted_child(child, *facts, nested, walk);
        }
    }
    return visit_child(child, nested, walk);
}

// Walks an exact list or tuple as a `for` statement does: by index against
// its current length.
template <typename Items>
TIVOK_ALWAYS_INLINE int walk_items(PyObject* children, Count& nested, Walk& walk) noexcept
{
    for (Py_ssize_t i = 0; i < Py_SIZE(children); i++) {
        if (visit_listed_child(Items::at(children, i), nested, walk) < 0) {
            return -1;
        }
    }
    return 0;
}

// The count of a counted node whose slot holds `children`, an exact list or
// tuple that is not empty, read without running code; its truth and length
// run no code either, so the second and third reads would find this same
// value.  The list is borrowed from the node until code may run.
template <typename Items>
TIVOK_NOINLINE int count_listed(PyObject* children, Count& result, Walk& walk) noexcept
{
    Py_ssize_t direct = Py_SIZE(children);
    Level level = {children, walk.top, false};
    walk.top = &level;
    int status;
    {
        Count nested;
        status = walk_items<Items>(children, nested, walk);
        if (status == 0 && result.set_sum(direct, nested) < 0) {
            status = fail(kLineSum);
        }
    }
    walk.top = level.up;
    if (level.owned) {
        Py_DECREF(children);
    }
    return status;
}

// Walks `children` as a `for` statement does: an exact list or tuple by index
// against its current length, anything else through its iterator.
TIVOK_ALWAYS_INLINE int walk_children(PyObject* children, Count& nested, Walk& walk) noexcept
{
    if (PyList_CheckExact(children)) {
        return walk_items<ListItems>(children, nested, walk);
    }
    if (PyTuple_CheckExact(children)) {
        return walk_items<TupleItems>(children, nested, walk);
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
        if (visit_child(child.get(), nested, walk) < 0) {
            return -1;
        }
    }
}

int stop_at_value(PyObject* value, void* wanted) noexcept
{
    return value == wanted;
}

// Whether `children`, just read from `node`'s instance dict, is one of the
// values the object keeps in itself.  Those sit under the type's shared
// keys, which are all exact strings, so that the lookup of `_children` there
// compares no key by calling code: the read ran nothing, and so would the
// next one, which finds the same value.  (Once the values move out to a dict
// of their own, that dict may hold any key, and the visit sees only it.)
bool held_in_object(PyObject* node, PyObject* children) noexcept
{
    return PyObject_VisitManagedDict(node, stop_at_value, children) == 1;
}

// The function's body from the first read of `node._children` on, for every
// read but that of an exact list or tuple from the slot; code may run.
TIVOK_ALWAYS_INLINE int count_read(PyObject* node, Known known, Count& result, Walk& walk) noexcept
{
    const Names& n = names();
    own_levels(walk);
    // A lookup may run code that drops the node from its container, so from
    // then on `held` keeps it; the node read from its slot is not used again
    // once its children are walked, and no code runs before.
    Ref held;
    Ref children;
    bool from_slot = false;
    if (known.children_offset != 0) {
        PyObject* value = slot_value(node, known.children_offset);
        if (value != nullptr) {
            from_slot = true;
            children = Ref::borrow(value);
        }
        // An empty slot: the lookup raises its AttributeError.
    }
    if (!from_slot) {
        held = Ref::borrow(node);
        children = Ref::steal(PyObject_GetAttr(node, n._children));
        if (!children) {
            return fail(kLineTruthOfChildren);
        }
    }
    Py_ssize_t direct;
    if ((PyList_CheckExact(children.get()) || PyTuple_CheckExact(children.get()))
        && (from_slot || (known.children_in_dict && held_in_object(node, children.get())))) {
        // The truth and the length of an exact list or tuple run no code, so
        // the second and third reads would find this same value.
        direct = Py_SIZE(children.get());
        if (direct == 0) {
            return 0;
        }
    }
    else {
        if (!held) {
            held = Ref::borrow(node);  // the truth test may run code
        }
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
    if (walk_children(children.get(), nested, walk) < 0) {
        return -1;
    }
    if (result.set_sum(direct, nested) < 0) {
        return fail(kLineSum);
    }
    return 0;
}

// The function's body; `result` holds 0 until a count is made.
TIVOK_ALWAYS_INLINE int count_node(PyObject* node, Known known, Count& result, Walk& walk) noexcept
{
    if (!known.counted) {
        const TypeFacts* facts = known_facts(Py_TYPE(node));
        int counted;
        if (facts != nullptr && facts->verdict != Verdict::Unsure) {
            counted = facts->verdict == Verdict::Yes;
            known.children_offset = facts->children_offset;
            known.children_in_dict = facts->children_in_dict;
        }
        else {
            own_levels(walk);
            counted = test_counted(node, facts == nullptr);
            if (counted < 0) {
                return fail(kLineTestNode);
            }
        }
        if (counted == 0) {
            return 0;
        }
    }
    if (known.children_offset != 0) {
        PyObject* children = slot_value(node, known.children_offset);
        if (children != nullptr) {
            if (PyList_CheckExact(children)) {
                return Py_SIZE(children) == 0 ? 0 : count_listed<ListItems>(children, result, walk);
            }
            if (PyTuple_CheckExact(children)) {
                return Py_SIZE(children) == 0 ? 0
                                              : count_listed<TupleItems>(children, result, walk);
            }
        }
    }
    return count_read(node, known, result, walk);
}

// Inlined into each caller, so that a level of the walk takes one frame
// (returns from deep recursion are costly enough).
TIVOK_ALWAYS_INLINE int count_steps(PyObject* node, Known known, Count& result, Walk& walk) noexcept
{
    if (enter_level(walk) < 0) {
        return -1;
    }
    int status = count_node(node, known, result, walk);
    leave_level(walk);
    return status;
}

// A call that the shortcuts of the body do not answer.
TIVOK_NOINLINE PyObject* count_call(PyObject* node, Known known) noexcept
{
    Count count;
    Walk walk = {PyThreadState_Get(), stack_floor(), kNoEpoch, nullptr};
    if (count_steps(node, known, count, walk) < 0) {
        return nullptr;
    }
    return count.release();
}

PyObject* estimate_steps_body(FunctionObject*, PyObject* const* arguments) noexcept
{
    // A node of a type known not to be counted, or a counted one whose slot
    // holds an empty list or tuple, is 0 at once: its count runs no code and
    // goes no deeper.
    PyObject* node = arguments[0];
    const TypeFacts* facts = known_facts(Py_TYPE(node));
    if (facts == nullptr || facts->verdict == Verdict::Unsure) {
        return count_call(node, Known{});
    }
    if (facts->verdict == Verdict::No) {
        return Py_NewRef(state.int_0);
    }
    PyObject* children =
        facts->children_offset == 0 ? nullptr : slot_value(node, facts->children_offset);
    if (children != nullptr && (PyList_CheckExact(children) || PyTuple_CheckExact(children))
        && Py_SIZE(children) == 0) {
        return Py_NewRef(state.int_0);
    }
    // The test has just found a yes, running no code.
    return count_call(node, {true, facts->children_offset, facts->children_in_dict});
}

// The module's generic entry would bind the arguments first; a call with
// just the node, the common one, goes straight to the body.
PyObject* estimate_steps_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) noexcept
{
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 1) [[likely]] {
        return estimate_steps_body(as_function(callable), args);
    }
    return call_function(callable, args, nargsf, kwnames);
}

}  // namespace

const FunctionDef estimate_steps_def = {
    .parameters = {Parameters::Kind::Named, "estimate_steps", 1, {&state.names.node}},
    .body = estimate_steps_body,
    .traceback_name = kTracebackName,
    .argument_error_line = kLineDefinition,
    .vectorcall = estimate_steps_vectorcall,
};

}  // namespace tivok
