// The fast paths of `estimate_steps`: each answers exactly, running no code,
// or hands over to the literal statements (estimate_steps.cpp).
//
// Where one answers, the steps it stands for would have run no code and
// found that same answer:
//   - the instance test from the type's facts (counted_classes.h);
//   - the three reads of `_children` as one, for an exact list or tuple read
//     from a slot or from the values kept in the object (at the index of the
//     name in the type's shared keys, while it still is that name's): the
//     lookups compare strs only, and the truth and length of such a value
//     run nothing;
//   - a nested count made directly while the module global `estimate_steps`
//     is this function, found in the globals cache: the call would run this
//     body on the same argument.
// Each answer holds only until Python code next runs: it is taken where it
// is used, after the store that may run code, and carries the stamp that
// the checking build verifies (src/module/decisions.h).
#pragma once

#include <Python.h>

#include <cstdint>

#include "../module/decisions.h"
#include "../module/fast_paths.h"
#include "../module/function.h"
#include "../module/globals.h"
#include "../module/platform.h"
#include "counted_classes.h"
#include "estimate_steps.h"

namespace tivok::estimate {

// The module global `estimate_steps`, as the body reads it.
inline GlobalSlot estimate_steps_slot;

// What the caller knows about a node it is about to count: that its test
// would answer yes without running code, and the slot its `_children` is
// read from (the type's facts), as decided when `decided` was taken.
struct Known {
    bool counted = false;
    uint32_t children_offset = 0;
    bool children_in_dict = false;
    Py_ssize_t children_index = -1;
    decisions::Stamp decided;
};

inline Known known_from(const TypeFacts& facts, const decisions::Stamp& decided) noexcept
{
    return {facts.verdict == Verdict::Yes, facts.children_offset, facts.children_in_dict,
            facts.children_index, decided};
}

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

inline int stop_at_value(PyObject* value, void* wanted) noexcept
{
    return value == wanted;
}

// Whether `children`, just read from `node` by the first read, would be what
// the second and third reads find, with no code run by the truth test, the
// length or those reads: an exact list or tuple read from the values that
// the object keeps in itself, as the type's facts known now (after that
// read) say.  Those values sit under the type's shared keys, which are all
// exact strs, so that the lookup of `_children` compares no key by calling
// code.  (Once the values move out to a dict of their own, that dict may hold
// any key, and the visit sees only the dict.)  A value read from a slot is
// taken by `children_from_slot` before any read.
inline bool reads_would_repeat(PyObject* node, PyObject* children) noexcept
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

// `node._children` for a node whose facts say that the generic lookup finds
// it in the values kept in the object, while they still are: that lookup
// compares exact strs only and runs no code, and finds what the second and
// third reads would find, when it is an exact list or tuple.  A new
// reference, or NULL with the lookup's error (AttributeError); `read` is
// false, with nothing read, when the value may come from anywhere else.
inline PyObject* children_from_values(PyObject* node, const Known& known, PyObject* name,
                                      bool& read) noexcept
{
    read = false;
    if (!kSingleRead || !known.children_in_dict) {
        return nullptr;
    }
    known.decided.check("the values of a type's facts");
    if (!internals::values_kept_inline(node)) {
        return nullptr;
    }
    read = true;
    // The lookup's own answer, read where it would find it.
    PyObject* value = internals::inline_value(node, known.children_index, name);
    if (value != nullptr) {
        return Py_NewRef(value);
    }
    return PyObject_GenericGetAttr(node, name);
}

inline bool is_this_function(PyObject* object) noexcept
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

}  // namespace tivok::estimate
