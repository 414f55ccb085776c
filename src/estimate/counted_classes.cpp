#include "counted_classes.h"

// First, so that the code of every header below is counted as well: the
// checking build's count of the calls that may run code.
#include "../module/checked_calls.h"

#include "../module/internals.h"
#include "../module/ref.h"
#include "../module/state.h"

namespace tivok {

detail::TypeCacheSet detail::type_cache[1 << detail::kTypeCacheSetBits];

namespace {

using detail::kTypeCacheWays;
using detail::type_cache_set;
using detail::TypeCacheEntry;

PyObject* Names::* const kCountedNames[kCountedClassCount] = {
    &Names::Container, &Names::Scrollbar, &Names::Box,   &Names::Stack, &Names::Masonry,
    &Names::Grid,      &Names::Section,   &Names::Paper, &Names::Tabs,  &Names::Tab,
};

GlobalSlot counted_slots[kCountedClassCount];

// The entry that new facts about `type` go to: its own, else one of older
// epochs, else the first way after moving it to the second.  (The type of
// another entry may be gone: only its epochs are read.)
TypeCacheEntry& entry_for(PyTypeObject* type) noexcept
{
    TypeCacheEntry* ways = type_cache_set(type).ways;
    for (int way = 0; way < kTypeCacheWays; way++) {
        const TypeCacheEntry& entry = ways[way];
        if (entry.type == type || entry.type == nullptr
            || entry.globals_epoch != detail::globals_epoch
            || entry.dicts_epoch != detail::dicts_epoch) {
            return ways[way];
        }
    }
    for (int way = kTypeCacheWays - 1; way > 0; way--) {
        ways[way] = ways[way - 1];
    }
    return ways[0];
}

// -- learning facts, which runs no code --------------------------------------

// Whether every type lookup along `mro` compares strings only, and any
// change to a dict along it will be seen: each heap type's dict is watched
// (which also reports the end of the class, whose address a new class may
// take), each dict has exact strs as its only keys.  Static types never
// change their dicts and never end.
bool lookups_run_no_code(PyObject* mro) noexcept
{
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        PyTypeObject* base_type = reinterpret_cast<PyTypeObject*>(base);
        Ref dict = Ref::steal(PyType_GetDict(base_type));
        if (!dict || !PyDict_CheckExact(dict.get())) {
            return false;
        }
        // Watched first, so that no change can slip in between.
        if (PyType_HasFeature(base_type, Py_TPFLAGS_HEAPTYPE) && !watch_dict(dict.get())) {
            return false;
        }
        if (!keys_are_exact_strs(dict.get())) {
            return false;
        }
    }
    return true;
}

// What a type lookup of `name` on `type` finds, as a new reference or NULL;
// only for a type whose MRO passed `lookups_run_no_code`, so that each dict
// lookup compares strings only.
Ref find_on_type(PyTypeObject* type, PyObject* name) noexcept
{
    PyObject* mro = internals::type_mro(type);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        Ref dict =
            Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict.get(), name, &found) != 0) {
            if (found == nullptr) {
                PyErr_Clear();
            }
            return Ref::steal(found);
        }
    }
    return Ref();
}

// object's own `__getattribute__` and `__class__` descriptors; object's dict
// keeps them for the life of the process.
PyObject* object_descriptor(PyObject* name) noexcept
{
    Ref found = find_on_type(&PyBaseObject_Type, name);
    return found.get();  // object's dict holds it
}

// Whether an attribute lookup on objects of `type` is the generic one, up to
// a `__getattr__` that runs only when the generic lookup fails: the type's
// own lookup is the generic one, or it is a class whose `__getattribute__` is
// object's.  (A class statement then gives it the generic lookup, or, with a
// `__getattr__`, the generic lookup followed by that hook on AttributeError.)
bool lookup_is_generic(PyTypeObject* type) noexcept
{
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        return true;
    }
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return false;
    }
    Ref getattribute = find_on_type(type, names().dunder_getattribute);
    return getattribute && getattribute.get() == object_descriptor(names().dunder_getattribute);
}

// `object.__class__` is `type(object)` without running any code when the type
// uses the generic attribute lookup and inherits object's `__class__`, a data
// descriptor that never fails (so a `__getattr__` is never reached).  Then a
// failed type check is a final "no", exactly as PyObject_IsInstance finds.
bool class_attribute_is_plain(PyTypeObject* type) noexcept
{
    if (!lookup_is_generic(type)) {
        return false;
    }
    Ref descriptor = find_on_type(type, names().dunder_class);
    return descriptor && descriptor.get() == object_descriptor(names().dunder_class);
}

// The `_children` slot that an ordinary attribute lookup on objects of `type`
// reads, with no code, no audit hook and no instance dict involved, as long
// as the slot is filled (an empty one raises AttributeError, which may reach
// a `__getattr__`); 0 if the lookup may do anything else.
Py_ssize_t children_slot_offset(PyTypeObject* type) noexcept
{
    if (!lookup_is_generic(type)) {
        return 0;
    }
    // A data descriptor found on the type wins over the instance dict.
    Ref descriptor = find_on_type(type, names()._children);
    const PyMemberDef* member = descriptor ? internals::member_of(descriptor.get()) : nullptr;
    if (member == nullptr || member->type != Py_T_OBJECT_EX || (member->flags & ~Py_READONLY) != 0
        || member->offset <= 0) {
        return 0;
    }
    // A descriptor copied from an unrelated class raises instead of reading.
    if (!PyType_IsSubtype(type, PyDescr_TYPE(descriptor.get())) || member->offset > UINT32_MAX) {
        return 0;
    }
    return member->offset;
}

// Whether `_children` of objects of `type` can only come from the instance's
// values: the generic lookup (no `__getattr__` to answer for a missing one),
// values kept in the object, and nothing of that name on the type.
bool children_in_dict(PyTypeObject* type) noexcept
{
    return type->tp_getattro == PyObject_GenericGetAttr && internals::has_inline_values(type)
           && !find_on_type(type, names()._children);
}

// `classes`: the ten cached globals, found when `found` was taken.
Verdict decide(PyTypeObject* type, PyObject* const* classes, const decisions::Stamp& found) noexcept
{
    for (int i = 0; i < kCountedClassCount; i++) {
        found.check("a cached global");
        PyObject* cls = classes[i];
        if (reinterpret_cast<PyObject*>(type) == cls) {
            return Verdict::Yes;
        }
        // Only a class whose metaclass is exactly `type` (which never changes
        // for such a class) is tested without a call of `__instancecheck__`:
        // a subtype check, then a look at `object.__class__`.
        if (!PyType_CheckExact(cls)) {
            return Verdict::Unsure;
        }
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) {
            return Verdict::Yes;
        }
        if (!class_attribute_is_plain(type)) {
            return Verdict::Unsure;
        }
    }
    return Verdict::No;
}

}  // namespace

void learn_type(PyTypeObject* type) noexcept
{
    if (!kTypeFacts || !internals::known_at_run_time()) {
        return;
    }
    decisions::Stamp found;
    PyObject* classes[kCountedClassCount];
    for (int i = 0; i < kCountedClassCount; i++) {
        classes[i] = cached_global(counted_slots[i]);
        // A value from the builtins can change without the epoch moving (the
        // builtins' class may be reassigned); tests against it stay full.
        if (classes[i] == nullptr || counted_slots[i].in_builtins) {
            return;
        }
    }
    PyObject* mro = internals::type_mro(type);
    if (mro == nullptr || PyTuple_GET_SIZE(mro) > detail::kMaxMro) {
        return;
    }
    // Watching the dicts may move the dicts epoch (a first watch does not,
    // but nothing here relies on that): the facts take the epoch after it.
    TypeFacts facts;
    if (lookups_run_no_code(mro)) {
        facts.verdict = decide(type, classes, found);
        if (facts.verdict == Verdict::Yes) {
            facts.children_offset = static_cast<uint32_t>(children_slot_offset(type));
            facts.children_in_dict = facts.children_offset == 0 && children_in_dict(type);
            if (facts.children_in_dict) {
                facts.children_index = internals::shared_key_index(type, names()._children);
            }
        }
    }
    internals::assign_version_tag(type);
    TypeCacheEntry& entry = entry_for(type);
    entry.type = type;
    entry.version_tag = internals::version_tag(type);
    entry.globals_epoch = detail::globals_epoch;
    entry.dicts_epoch = detail::dicts_epoch;
    entry.mro_size = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < entry.mro_size; i++) {
        entry.mro[i] = PyTuple_GET_ITEM(mro, i);
    }
    entry.facts = facts;
}

int test_counted(PyObject* object) noexcept
{
    const Names& n = names();
    // Owned: the instance tests may run code that rebinds or frees them.
    Ref classes[kCountedClassCount];
    for (int i = 0; i < kCountedClassCount; i++) {
        classes[i] = Ref::steal(load_global(n.*kCountedNames[i], counted_slots[i]));
        if (!classes[i]) {
            return -1;
        }
    }
    for (const Ref& cls : classes) {
        int found = PyObject_IsInstance(object, cls.get());
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

}  // namespace tivok
