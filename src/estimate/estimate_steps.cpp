// The body of `estimate_steps`, statement by statement.  As Python, from the
// function's first line (35; the docstring takes lines 36 to 39):
//
//     def estimate_steps(node: "Component") -> "int":
//         if is_counted(node):                        # 40
//             if not node._children:                  # 41
//                 return 0                            # 42
//             direct = len(node._children)            # 43
//             nested = 0                              # 44
//             for c in node._children:                # 45
//                 if is_counted(c):                   # 46
//                     nested += estimate_steps(c)     # 47
//             return direct + nested                  # 48
//         return 0                                    # 49
//
// where `is_counted(x)` reads the ten counted names and tests `x` against
// each in turn (counted_classes.h), and the sum at line 48 must be an exact
// int or None.  Every lookup, test, read and call is made in that order, with
// what it uses held; where a fast path (fast_reads.h) answers instead, the
// steps it stands for would have run no code and found that answer.
#include "estimate_steps.h"

// First, so that the code of every header below is counted as well: the
// checking build's count of the calls that may run code.
#include "../module/checked_calls.h"

#include <cstdint>
#include <utility>

#include "../module/globals.h"
#include "../module/ref.h"
#include "../module/state.h"
#include "../module/traceback.h"
#include "count.h"
#include "counted_classes.h"
#include "fast_reads.h"
#include "levels.h"

namespace tivok {

namespace {

using estimate::Known;
using estimate::Levels;

constexpr const char kTracebackName[] = "tivok.lazy.estimate_steps";

constexpr StatementFailure fail{kTracebackName};

int count_steps(PyObject* node, const Known& known, Count& result, const Levels& levels) noexcept;

// nested += estimate_steps(c)
constexpr int kLineNestedCount = 47;

// With whatever the module global `estimate_steps` is bound to now; `child`
// is held by the caller.
int count_child(PyObject* child, Count& nested, const Levels& levels) noexcept
{
    Ref callee = Ref::steal(load_global(names().estimate_steps, estimate::estimate_steps_slot));
    if (!callee) {
        return fail(kLineNestedCount);
    }
    if (kDirectRecursion && estimate::is_this_function(callee.get())) {
        // Still this function: count as the call would, without its frame.
        Count count;
        if (count_steps(child, Known{}, count, levels) < 0 || nested.add(count) < 0) {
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

// if is_counted(c):
//     nested += estimate_steps(c)
constexpr int kLineTestChild = 46;

// For `child`, held in `c` by the caller; `verdict` and `facts` were found
// when `decided` was taken.
TIVOK_ALWAYS_INLINE int visit_child(PyObject* child, Verdict verdict, const TypeFacts* facts,
                                    const decisions::Stamp& decided, Count& nested,
                                    const Levels& levels) noexcept
{
    decided.check("a verdict");
    if (verdict == Verdict::Yes && estimate::recursion_is_direct()) {
        // The nested call's own test would find the same yes.
        Count count;
        if (count_steps(child, estimate::known_from(*facts, decided), count, levels) < 0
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
    return count_child(child, nested, levels);
}

// for c in children:   (one item of an exact list or tuple)
//
// The store in `c` lets the child before go, whose end may run any code
// (empty the list, rebind the names, fill the facts cache): when `c` holds
// one, the item is bound first and decided after.  When `c` holds nothing
// the store runs nothing, so the item is decided first; a child known not to
// be counted, which something else keeps alive, is then left unheld: nothing
// runs before the next store, and holding it would change nothing.  While
// nothing runs, the next child of that same type is known not to be counted
// either.
struct Unheld {
    PyObject* item = nullptr;  // in `c`, were it held
    PyTypeObject* leaf_type = nullptr;
    decisions::Stamp since;  // of the verdict on `leaf_type`
};

TIVOK_ALWAYS_INLINE int visit_item(PyObject* item, Ref& c, Unheld& unheld, Count& nested,
                                   const Levels& levels) noexcept
{
    if (c) {
        c = Ref::borrow(item);
        item = c.get();
    }
    else if (Py_TYPE(item) == unheld.leaf_type) {
        unheld.since.check("a leaf's type");
        unheld.item = item;
        return 0;
    }
    decisions::Stamp decided;
    const TypeFacts* facts;
    Verdict verdict = estimate::known_verdict(Py_TYPE(item), facts);
    if (verdict == Verdict::No) {
        if (c) {
            if (Py_REFCNT(item) < 2) {
                return 0;  // `c` keeps its last reference
            }
            c.drop_not_last();
        }
        unheld.item = item;
        unheld.leaf_type = Py_TYPE(item);
        unheld.since = decided;
        return 0;
    }
    unheld.item = nullptr;
    unheld.leaf_type = nullptr;
    if (!c) {
        c = Ref::borrow(item);  // lets nothing go
    }
    return visit_child(item, verdict, facts, decided, nested, levels);
}

// The items of an exact list or tuple, by index against its current length.
template <PyObject* (*item_at)(PyObject*, Py_ssize_t)>
int walk_items(PyObject* children, Ref& c, Count& nested, const Levels& levels) noexcept
{
    Unheld unheld;
    for (Py_ssize_t i = 0; i < Py_SIZE(children); i++) {
        if (visit_item(item_at(children, i), c, unheld, nested, levels) < 0) {
            return -1;
        }
    }
    if (unheld.item != nullptr) {
        unheld.since.check("an unheld item");
        c = Ref::borrow(unheld.item);  // still an item: nothing ran since its visit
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

// for c in children:
constexpr int kLineWalk = 45;

// For `children` held by the caller: an exact list or tuple by index against
// its current length (as a `for` statement walks it), anything else through
// its iterator.  `c` holds each child from its visit until the next one is
// stored there, as the local of that name does, so that a child dropped from
// its container meanwhile ends when it would end under Python.
int walk_children(PyObject* children, Ref& c, Count& nested, const Levels& levels) noexcept
{
    if (PyList_CheckExact(children)) {
        return walk_items<list_item>(children, c, nested, levels);
    }
    if (PyTuple_CheckExact(children)) {
        return walk_items<tuple_item>(children, c, nested, levels);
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
        Verdict verdict = estimate::known_verdict(Py_TYPE(c.get()), facts);
        if (verdict != Verdict::No
            && visit_child(c.get(), verdict, facts, decided, nested, levels) < 0) {
            return -1;
        }
    }
}

// nested = 0
// for c in children:
//     ...
// return direct + nested
constexpr int kLineSum = 48;

// For a node with `direct` children in `children`, which is let go when the
// loop is over, as the `for` statement lets it go; the last child stays in
// `c` until the body returns.
int sum_children(Ref children, Py_ssize_t direct, Count& result, const Levels& levels) noexcept
{
    Count nested;
    Ref c;
    if (walk_children(children.get(), c, nested, levels) < 0) {
        children.reset();  // before `c`, as the exception leaves the loop first
        return -1;
    }
    children.reset();
    if (result.set_sum(direct, nested) < 0) {
        return fail(kLineSum);
    }
    return 0;
}

// if not node._children:
//     return 0
// direct = len(node._children)
// for c in node._children: ...
constexpr int kLineTruthOfChildren = 41;
constexpr int kLineLength = 43;

// The three reads made as written, for a counted node held by the caller
// whose `known` facts hold now.
int count_read(PyObject* node, const Known& known, Count& result, const Levels& levels) noexcept
{
    PyObject* const name = names()._children;
    bool read;
    Ref children = Ref::steal(estimate::children_from_values(node, known, name, read));
    bool repeats;
    if (read) {
        repeats =
            children && (PyList_CheckExact(children.get()) || PyTuple_CheckExact(children.get()));
    }
    else {
        children = Ref::steal(PyObject_GetAttr(node, name));
        repeats = children && estimate::reads_would_repeat(node, children.get());
    }
    if (!children) {
        return fail(kLineTruthOfChildren);
    }
    Py_ssize_t direct;
    if (repeats) {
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
    return sum_children(std::move(children), direct, result, levels);
}

// if is_counted(node):
//     ...
// return 0
constexpr int kLineTestNode = 40;

// For a counted node held by the caller, whose `known` facts hold now and
// whose `_children` is `listed` when they read it from a slot, else NULL.
int count_counted(PyObject* node, const Known& known, PyObject* listed, Count& result,
                  const Levels& levels) noexcept
{
    if (listed != nullptr) {
        return sum_children(Ref::borrow(listed), Py_SIZE(listed), result, levels);
    }
    return count_read(node, known, result, levels);
}

// For a node held by the caller that may not be counted.
int count_node(PyObject* node, Count& result, const Levels& levels) noexcept
{
    decisions::Stamp decided;
    const TypeFacts* facts;
    Verdict verdict = estimate::known_verdict(Py_TYPE(node), facts);
    if (verdict == Verdict::Yes) {
        Known known = estimate::known_from(*facts, decided);
        PyObject* listed = estimate::children_from_slot(node, known);
        if (listed != nullptr && Py_SIZE(listed) == 0) {
            return 0;
        }
        return count_counted(node, known, listed, result, levels);
    }
    if (verdict == Verdict::No) {
        return 0;
    }
    int counted = test_counted(node);
    if (counted < 0) {
        return fail(kLineTestNode);
    }
    if (known_facts(Py_TYPE(node)) == nullptr) {
        learn_type(Py_TYPE(node));
    }
    return counted == 0 ? 0 : count_counted(node, Known{}, nullptr, result, levels);
}

// One level, a call of the function or a nested count made as the call
// would make it, for a node held by the caller; `result` holds 0 until a
// count is made.  A node known to be counted whose slot holds no children
// counts 0 without running code: such a leaf is answered before a level is
// entered.
int count_steps(PyObject* node, const Known& known, Count& result, const Levels& levels) noexcept
{
    PyObject* listed = nullptr;
    if (known.counted) {
        known.decided.check("a known yes");
        listed = estimate::children_from_slot(node, known);
        if (listed != nullptr && Py_SIZE(listed) == 0) {
            return 0;
        }
    }
    if (estimate::enter_level(levels) < 0) {
        return -1;
    }
    int status = known.counted ? count_counted(node, known, listed, result, levels)
                               : count_node(node, result, levels);
    estimate::leave_level(levels);
    return status;
}

PyObject* estimate_steps_body(FunctionObject*, PyObject* const* arguments) noexcept
{
    PyObject* node = arguments[0];
    // A leaf is answered before anything else is made.
    decisions::Stamp decided;
    const TypeFacts* facts;
    Verdict verdict = estimate::known_verdict(Py_TYPE(node), facts);
    if (verdict == Verdict::No) {
        return Py_NewRef(state.int_0);
    }
    Known known;
    if (verdict == Verdict::Yes) {
        known = estimate::known_from(*facts, decided);
        PyObject* listed = estimate::children_from_slot(node, known);
        if (listed != nullptr && Py_SIZE(listed) == 0) {
            return Py_NewRef(state.int_0);
        }
    }
    Count count;
    Levels levels;
    if (count_steps(node, known, count, levels) < 0) {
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

// def estimate_steps(node: "Component") -> "int":   (argument errors)
const FunctionDef estimate_steps_def = {
    .parameters = {Parameters::Kind::Named, "estimate_steps", 1, {&state.names.node}},
    .body = estimate_steps_body,
    .traceback_name = kTracebackName,
    .argument_error_line = kEstimateStepsFirstLine,
    .vectorcall = estimate_steps_vectorcall,
};

}  // namespace tivok
