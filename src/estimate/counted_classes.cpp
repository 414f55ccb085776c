#include "counted_classes.h"

#include "../module/state.h"

namespace tivok {

detail::TypeCacheSet detail::type_cache[1 << kTypeCacheSetBits];

namespace {

// Types without a version tag.  A change to such a type or to one of its
// bases is a change to a dict along its MRO, or a new MRO: facts learnt
// about it hold while the MRO has the same classes and no dict along it has
// changed since (each is watched from the time the facts are learnt; a freed
// class's dict reports its end).
constexpr int kMaxTaglessMro = 8;
constexpr int kTaglessCacheBits = 6;

struct TaglessEntry {
    PyTypeObject* type = nullptr;
    uint64_t epoch = 0;
    uint64_t dicts_epoch = 0;
    Py_ssize_t mro_size = 0;
    PyObject* mro[kMaxTaglessMro] = {};
    TypeFacts facts;
};

// Two places for each type: its own and the next, so that two tagless types
// in use at once rarely take turns.
TaglessEntry tagless_cache[(1 << kTaglessCacheBits) + 1];

TaglessEntry* tagless_places(PyTypeObject* type) noexcept
{
    uint64_t bits = reinterpret_cast<uintptr_t>(type);
    return &tagless_cache[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kTaglessCacheBits)];
}

bool same_mro(const TaglessEntry& entry, PyTypeObject* type) noexcept
{
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) != entry.mro_size) {
        return false;
    }
    for (Py_ssize_t i = 0; i < entry.mro_size; i++) {
        if (PyTuple_GET_ITEM(mro, i) != entry.mro[i]) {
            return false;
        }
    }
    return true;
}

// Whether the facts of a filled entry still hold.  The epochs come first:
// once they match, no class of the MRO has been freed since.
bool still_holds(const TaglessEntry& entry) noexcept
{
    return entry.epoch == detail::globals_epoch && entry.dicts_epoch == detail::dicts_epoch
           && same_mro(entry, entry.type);
}

// The place for new facts about `type`: its own, else a free one, else one
// that no longer holds, else the first.
TaglessEntry& tagless_place_for(PyTypeObject* type) noexcept
{
    TaglessEntry* places = tagless_places(type);
    for (int i = 0; i < 2; i++) {
        if (places[i].type == type || places[i].type == nullptr) {
            return places[i];
        }
    }
    return still_holds(places[0]) && !still_holds(places[1]) ? places[1] : places[0];
}

// Remembers facts about a tagless type, if its MRO is short enough and every
// dict along it can be watched.
void remember_tagless(PyTypeObject* type, const TypeFacts& facts) noexcept
{
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) > kMaxTaglessMro || detail::globals_epoch == 0) {
        return;
    }
    TaglessEntry& entry = tagless_place_for(type);
    entry.type = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // Static types have no dict of their own here, and are immutable.
        if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && !watch_dict(base->tp_dict)) {
            return;
        }
        entry.mro[i] = reinterpret_cast<PyObject*>(base);
    }
    entry.type = type;
    entry.epoch = detail::globals_epoch;
    entry.dicts_epoch = detail::dicts_epoch;
    entry.mro_size = PyTuple_GET_SIZE(mro);
    entry.facts = facts;
}

}  // namespace

const TypeFacts* detail::tagless_facts(PyTypeObject* type) noexcept
{
    TaglessEntry* places = tagless_places(type);
    for (int i = 0; i < 2; i++) {
        if (places[i].type == type && still_holds(places[i])) {
            return &places[i].facts;
        }
    }
    return nullptr;
}

namespace {

PyObject* Names::*const kCountedNames[kCountedClassCount] = {
    &Names::Container, &Names::Scrollbar, &Names::Box,  &Names::Stack, &Names::Masonry,
    &Names::Grid,      &Names::Section,   &Names::Paper, &Names::Tabs,  &Names::Tab,
};

GlobalSlot counted_slots[kCountedClassCount];

// object's own `__class__` descriptor; found on first use, and object's dict
// keeps it for the life of the process.
PyObject* object_class_descriptor = nullptr;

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
    PyObject* getattribute = _PyType_Lookup(type, names().dunder_getattribute);
    return getattribute != nullptr && Py_IS_TYPE(getattribute, &PyWrapperDescr_Type)
           && reinterpret_cast<PyWrapperDescrObject*>(getattribute)->d_wrapped
                  == reinterpret_cast<void*>(PyObject_GenericGetAttr);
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
    if (object_class_descriptor == nullptr) {
        object_class_descriptor = _PyType_Lookup(&PyBaseObject_Type, names().dunder_class);
    }
    return _PyType_Lookup(type, names().dunder_class) == object_class_descriptor;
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
    PyObject* descriptor = _PyType_Lookup(type, names()._children);
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return 0;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & ~Py_READONLY) != 0
        || member->offset <= 0) {
        return 0;
    }
    // A descriptor copied from an unrelated class raises instead of reading.
    if (!PyType_IsSubtype(type, PyDescr_TYPE(descriptor)) || member->offset > UINT32_MAX) {
        return 0;
    }
    return member->offset;
}

// Whether `_children` of objects of `type` can only come from the instance
// dict: the generic lookup (no `__getattr__` to answer for a missing one),
// values kept in the object, and nothing of that name on the type.
bool children_in_dict(PyTypeObject* type) noexcept
{
    return type->tp_getattro == PyObject_GenericGetAttr
           && PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES)
           && _PyType_Lookup(type, names()._children) == nullptr;
}

// The entry that new facts about `type` go to: its own, else one that no
// longer holds (an older epoch), else the first way after moving it to the
// second (the older facts of that set are dropped).
detail::TypeCacheEntry& entry_for(PyTypeObject* type) noexcept
{
    detail::TypeCacheEntry* ways = detail::type_cache_set(type).ways;
    for (int way = 0; way < detail::kTypeCacheWays; way++) {
        if (ways[way].type == type || ways[way].epoch != detail::globals_epoch) {
            return ways[way];
        }
    }
    for (int way = detail::kTypeCacheWays - 1; way > 0; way--) {
        ways[way] = ways[way - 1];
    }
    return ways[0];
}

// Works out what a test of objects of `type` finds, if that is possible
// without running code, and remembers it.  Runs no code itself.
void learn_type(PyTypeObject* type) noexcept
{
    PyObject* classes[kCountedClassCount];
    for (int i = 0; i < kCountedClassCount; i++) {
        classes[i] = cached_global(counted_slots[i]);
        // A value from the builtins can change without the epoch moving (the
        // builtins' class may be reassigned); tests against it stay full.
        if (classes[i] == nullptr || counted_slots[i].in_builtins) {
            return;
        }
    }
    Verdict verdict = Verdict::No;
    for (PyObject* cls : classes) {
        if (reinterpret_cast<PyObject*>(type) == cls) {
            verdict = Verdict::Yes;
            break;
        }
        // Only a class whose metaclass is exactly `type` (which never changes
        // for such a class) is tested without a call of `__instancecheck__`.
        if (!PyType_CheckExact(cls)) {
            verdict = Verdict::Unsure;
            break;
        }
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) {
            verdict = Verdict::Yes;
            break;
        }
        if (!class_attribute_is_plain(type)) {
            verdict = Verdict::Unsure;
            break;
        }
    }
    Py_ssize_t children_offset = verdict == Verdict::Yes ? children_slot_offset(type) : 0;
    bool in_dict = verdict == Verdict::Yes && children_offset == 0 && children_in_dict(type);
    TypeFacts facts = {verdict, static_cast<uint32_t>(children_offset), in_dict};
    // Any change to the type or its bases gives it a new version tag, which
    // tells whether the facts still hold.
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        remember_tagless(type, facts);
        return;
    }
    detail::TypeCacheEntry& entry = entry_for(type);
    entry.type = type;
    entry.epoch = detail::globals_epoch;
    entry.version = type->tp_version_tag;
    entry.facts = facts;
}

// The classes of one full test, read from the module globals in their fixed
// order.  Values come borrowed from the global cache where they can, and are
// owned as soon as Python code might run (an instance check that is not known
// to be side-effect free, or a lookup that misses the cache).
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

int CountedClasses::load() noexcept
{
    const Names& n = names();
    for (int i = 0; i < kCountedClassCount; i++) {
        PyObject* cached = owned_ ? nullptr : cached_global(counted_slots[i]);
        if (cached != nullptr) {
            classes_[i] = cached;
            loaded_ = i + 1;
            continue;
        }
        // A lookup that misses the cache may run Python code.
        own();
        classes_[i] = load_global(n.*kCountedNames[i], counted_slots[i]);
        if (classes_[i] == nullptr) {
            return -1;
        }
        loaded_ = i + 1;
    }
    return 0;
}

int CountedClasses::match(PyObject* object) noexcept
{
    PyTypeObject* type = Py_TYPE(object);
    int plain = -1;  // not asked yet
    for (int i = 0; i < kCountedClassCount; i++) {
        PyObject* cls = classes_[i];
        if (reinterpret_cast<PyObject*>(type) == cls) {
            return 1;
        }
        // For a class whose metaclass is exactly `type`, PyObject_IsInstance
        // is a subtype check followed by a look at `object.__class__`.
        if (PyType_CheckExact(cls)) {
            if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) {
                return 1;
            }
            if (plain < 0) {
                plain = class_attribute_is_plain(type);
            }
            if (plain == 1) {
                continue;
            }
        }
        own();
        int found = PyObject_IsInstance(object, cls);
        if (found != 0) {
            return found;
        }
        // The check ran code, which may have changed the object or its type.
        type = Py_TYPE(object);
        plain = -1;
    }
    return 0;
}

void CountedClasses::own() noexcept
{
    if (owned_) {
        return;
    }
    for (int i = 0; i < loaded_; i++) {
        Py_INCREF(classes_[i]);
    }
    owned_ = true;
}

void CountedClasses::release() noexcept
{
    if (owned_) {
        for (int i = 0; i < loaded_; i++) {
            Py_DECREF(classes_[i]);
        }
    }
    loaded_ = 0;
    owned_ = false;
}

}  // namespace

int test_counted(PyObject* object, bool learn) noexcept
{
    int counted;
    {
        CountedClasses classes;
        if (classes.load() < 0) {
            return -1;
        }
        counted = classes.match(object);
    }
    if (counted >= 0 && learn) {
        learn_type(Py_TYPE(object));
    }
    return counted;
}

}  // namespace tivok
