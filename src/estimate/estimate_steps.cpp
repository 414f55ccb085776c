#include "estimate_steps.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "../module/fast_paths.h"
#include "../module/globals.h"
#include "../module/platform.h"
#include "../module/ref.h"
#include "../module/state.h"
#include "../module/traceback.h"
#include "counted_classes.h"
// Last: the checking build's count of calls that may run code.
#include "../module/checked_calls.h"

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
// the stack it really has.  Found once per thread.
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

// One level of the walk, a call of the function or a nested count made as
// the call would make it: the interpreter's recursion count, and the stack.
int enter_level(uintptr_t floor) noexcept
{
    if (platform::stack_address() < floor) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while counting render steps");
        return -1;
    }
    return Py_EnterRecursiveCall(" while counting render steps") ? -1 : 0;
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

// What the caller knows about a node it is about to count: that its test at
// line 40 would answer yes without running code, and the slot its
// `_children` is read from (the type's facts), decided when `decided` was
// taken: true only until code next runs.
struct Known {
    bool counted = false;
    uint32_t children_offset = 0;
    decisions::Stamp decided;
};

Known known_from(const TypeFacts& facts, const decisions::Stamp& decided) noexcept
{
    return {facts.verdict == Verdict::Yes, facts.children_offset, decided};
}

// -- fast paths: each answers exactly, running no code, or hands over --------
//
// The body below is the literal one: every lookup, instance test, read and
// call of the function's statements, in their order, with everything it
// uses held.  Where a fast path answers, the steps it stands for would have
// run no code and found that same answer:
//   - the instance test from the type's facts (counted_classes.h);
//   - the three reads of `_children` as one, for an exact list or tuple read
//     from a slot or from the values kept in the object: the lookups compare
//     strs only, and the truth and length of such a value run nothing;
//   - a nested count made directly while the module global `estimate_steps`
//     is this function, found in the globals cache: the call would run this
//     body on the same argument.

// The verdict of the instance test for objects of `type`, Unsure to hand
// over to the literal test; `facts` is what is known of the type, if anything.
TIVOK_ALWAYS_INLINE Verdict known_verdict(PyTypeObject* type, const TypeFacts*& facts) noexcept
{
    facts = known_facts(type);
    return facts == nullptr ? Verdict::Unsure : facts->verdict;
}

// The `_children` of a node whose lookup is a plain slot read, when the slot
// holds an exact list or tuple (borrowed): its truth and length run no code,
// so that the three reads of the body would each find this value.  NULL
// hands over to the reads.
TIVOK_ALWAYS_INLINE PyObject* children_from_slot(PyObject* node, const Known& known) noexcept
{
    if (!kSingleRead || known.children_offset == 0) {
        return nullptr;
    }
    known.decided.check("the slot of a type's facts");
    PyObject* children =
        *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + known.children_offset);
    if (children == nullptr || !(PyList_CheckExact(children) || PyTuple_CheckExact(children))) {
        return nullptr;
    }
    return children;
}

int stop_at_value(PyObject* value, void* wanted) noexcept
{
    return value == wanted;
}

// Whether `children`, just read from `node` by the first read, would be what
// the second and third reads find, with no code run by the truth test, the
// length or those reads: an exact list or tuple read from the values that
// the object keeps in itself.  Those sit under the type's shared keys, which
// are all exact strs, so that the lookup of `_children` compares no key by
// calling code.  (Once the values move out to a dict of their own, that dict
// may hold any key, and the visit sees only the dict.)  A value read from a
// slot is taken by `children_from_slot` before any read.
// The facts are those known now, after the first read.
bool reads_would_repeat(PyObject* node, PyObject* children) noexcept
{
    if (!kSingleRead || !(PyList_CheckExact(children) || PyTuple_CheckExact(children))) {
        return false;
    }
    const TypeFacts* facts = known_facts(Py_TYPE(node));
    if (facts == nullptr || facts->verdict != Verdict::Yes || !facts->children_in_dict) {
        return false;
    }
    return PyObject_VisitManagedDict(node, stop_at_value, children) == 1;
}

bool is_this_function(PyObject* object) noexcept
{
    return Py_IS_TYPE(object, &FunctionType) && as_function(object)->def == &estimate_steps_def;
}

// Whether the module global `estimate_steps` is this function, found without
// running code, so that the nested count may be made directly, as the call
// would make it.
TIVOK_ALWAYS_INLINE bool recursion_is_direct() noexcept
{
    if (!kDirectRecursion) {
        return false;
    }
    PyObject* estimate = cached_global(estimate_steps_slot);
    return estimate != nullptr && is_this_function(estimate);
}

// -- the body ------------------------------------------------------------------

int count_steps(PyObject* node, Known known, Count& result, uintptr_t floor) noexcept;

// `nested += estimate_steps(c)` with whatever the module global
// `estimate_steps` is bound to now; `child` is held by the caller.
int count_child(PyObject* child, Count& nested, uintptr_t floor) noexcept
{
    Ref callee = Ref::steal(load_global(names().estimate_steps, estimate_steps_slot));
    if (!callee) {
        return fail(kLineNestedCount);
    }
    if (kDirectRecursion && is_this_function(callee.get())) {
        // Still this function: count as the call would, without its frame.
        Count count;
        if (count_steps(child, Known{}, count, floor) < 0 || nested.add(count) < 0) {
            return fail(kLineNestedCount);
        }
        return 0;
    }
    Ref count = Ref::steal(PyObject_Vectorcall(callee.get(), &child, 1, nullptr));
    if (!count || nested.add(count.get()) < 0) {
        return fail(kLineNestedCount);
    }
    return 0;
}

// The loop body for one child `c`, which the caller holds; `verdict` and
// `facts` were found when `decided` was taken.
TIVOK_ALWAYS_INLINE int visit_child(PyObject* child, Verdict verdict, const TypeFacts* facts,
                                    const decisions::Stamp& decided, Count& nested,
                                    uintptr_t floor) noexcept
{
    decided.check("a verdict");
    if (verdict == Verdict::Yes && recursion_is_direct()) {
        // The nested call's own test would find the same yes.
        Count count;
        if (count_steps(child, known_from(*facts, decided), count, floor) < 0
            || nested.add(count) < 0) {
            return fail(kLineNestedCount);
        }
        return 0;
    }
    if (verdict == Verdict::Unsure) {
        int counted = test_counted(child);
        if (counted < 0) {
            return fail(kLineTestChild);
        }
        // The test may have run code: what is known now decides.
        if (known_facts(Py_TYPE(child)) == nullptr) {
            learn_type(Py_TYPE(child));
        }
        if (counted == 0) {
            return 0;
        }
    }
    return count_child(child, nested, floor);
}

// One item of an exact list or tuple, stored in `c` as the loop stores it.
// The store lets the child before go, whose end may run any code (empty the
// list, rebind the names, fill the facts cache): when `c` holds one, the item
// is bound first and decided after.  When `c` holds nothing the store runs
// nothing, so the item is decided first; a child known not to be counted,
// which something else keeps alive, is then left unheld (`unheld`): nothing
// runs before the next store, and holding it would change nothing.
TIVOK_ALWAYS_INLINE int visit_item(PyObject* item, Ref& c, PyObject*& unheld,
                                   decisions::Stamp& unheld_since, Count& nested,
                                   uintptr_t floor) noexcept
{
    if (c) {
        c = Ref::borrow(item);
        item = c.get();
    }
    decisions::Stamp decided;
    const TypeFacts* facts;
    Verdict verdict = known_verdict(Py_TYPE(item), facts);
    if (verdict == Verdict::No) {
        if (!c) {
            unheld = item;
            unheld_since = decided;
        }
        else if (Py_REFCNT(item) > 1) {
            c.drop_not_last();
            unheld = item;
            unheld_since = decided;
        }
        return 0;
    }
    unheld = nullptr;
    if (!c) {
        c = Ref::borrow(item);  // lets nothing go
    }
    return visit_child(item, verdict, facts, decided, nested, floor);
}

// The items of an exact list or tuple, by index against its current length.
template <PyObject* (*item_at)(PyObject*, Py_ssize_t)>
int walk_items(PyObject* children, Ref& c, Count& nested, uintptr_t floor) noexcept
{
    PyObject* unheld = nullptr;
    decisions::Stamp unheld_since;
    for (Py_ssize_t i = 0; i < Py_SIZE(children); i++) {
        if (visit_item(item_at(children, i), c, unheld, unheld_since, nested, floor) < 0) {
            return -1;
        }
    }
    if (unheld != nullptr) {
        unheld_since.check("an unheld item");
        c = Ref::borrow(unheld);  // still an item: nothing ran since its visit
    }
    return 0;
}

PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept
{
    return PyList_GET_ITEM(list, i);
}

PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) noexcept
{
    return PyTuple_GET_ITEM(tuple, i);
}

// `for c in children`, the loop of line 45, for `children` held by the
// caller: an exact list or tuple by index against its current length (as a
// `for` statement walks it), anything else through its iterator.  `c` holds
// each child from its visit until the next one is stored there, as the local
// of that name does, so that a child dropped from its container meanwhile
// ends when it would end under Python.
int walk_children(PyObject* children, Ref& c, Count& nested, uintptr_t floor) noexcept
{
    if (PyList_CheckExact(children)) {
        return walk_items<list_item>(children, c, nested, floor);
    }
    if (PyTuple_CheckExact(children)) {
        return walk_items<tuple_item>(children, c, nested, floor);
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
        c = std::move(child);
        decisions::Stamp decided;
        const TypeFacts* facts;
        Verdict verdict = known_verdict(Py_TYPE(c.get()), facts);
        if (verdict != Verdict::No
            && visit_child(c.get(), verdict, facts, decided, nested, floor) < 0) {
            return -1;
        }
    }
}

// Lines 44 to 48 for a node with `direct` children in `children`, which is
// let go when the loop is over, as the `for` statement lets it go; the last
// child stays in `c` until the body returns.
int sum_children(Ref children, Py_ssize_t direct, Count& result, uintptr_t floor) noexcept
{
    Count nested;
    Ref c;
    if (walk_children(children.get(), c, nested, floor) < 0) {
        children.reset();  // before `c`, as the exception leaves the loop first
        return -1;
    }
    children.reset();
    if (result.set_sum(direct, nested) < 0) {
        return fail(kLineSum);
    }
    return 0;
}

// Lines 41 to 48 read literally, for a counted node held by the caller.
int count_read(PyObject* node, Count& result, uintptr_t floor) noexcept
{
    PyObject* const name = names()._children;
    Ref children = Ref::steal(PyObject_GetAttr(node, name));
    if (!children) {
        return fail(kLineTruthOfChildren);
    }
    Py_ssize_t direct;
    if (reads_would_repeat(node, children.get())) {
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
        // Each value is let go once its statement is done with it, as
        // Python lets a temporary go: its end may run code.
        children.reset();
        children = Ref::steal(PyObject_GetAttr(node, name));
        if (!children) {
            return fail(kLineLength);
        }
        direct = PyObject_Size(children.get());
        if (direct < 0) {
            return fail(kLineLength);
        }
        children.reset();
        children = Ref::steal(PyObject_GetAttr(node, name));
        if (!children) {
            return fail(kLineWalk);
        }
    }
    return sum_children(std::move(children), direct, result, floor);
}

// The function's body for a node held by the caller; `result` holds 0 until
// a count is made.
int count_node(PyObject* node, Known known, Count& result, uintptr_t floor) noexcept
{
    if (known.counted) {
        known.decided.check("a known yes");
    }
    else {
        decisions::Stamp decided;
        const TypeFacts* facts;
        Verdict verdict = known_verdict(Py_TYPE(node), facts);
        if (verdict == Verdict::No) {
            return 0;
        }
        if (verdict == Verdict::Yes) {
            known = known_from(*facts, decided);
        }
        else {
            int counted = test_counted(node);
            if (counted < 0) {
                return fail(kLineTestNode);
            }
            if (known_facts(Py_TYPE(node)) == nullptr) {
                learn_type(Py_TYPE(node));
            }
            if (counted == 0) {
                return 0;
            }
        }
    }
    PyObject* listed = children_from_slot(node, known);
    if (listed != nullptr) {
        if (Py_SIZE(listed) == 0) {
            return 0;
        }
        Py_ssize_t direct = Py_SIZE(listed);
        return sum_children(Ref::borrow(listed), direct, result, floor);
    }
    return count_read(node, result, floor);
}

int count_steps(PyObject* node, Known known, Count& result, uintptr_t floor) noexcept
{
    if (enter_level(floor) < 0) {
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
