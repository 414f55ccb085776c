// The ten counted component classes, read as module globals, and the
// instance test against them.
//
// The literal test, `test_counted`, reads the ten names afresh and asks
// PyObject_IsInstance of each in turn, holding every class it tests.
//
// Its fast path, `known_facts`, answers from facts about the object's type
// that were worked out without running code and that hold only while
// nothing they rest on has changed: the ten module globals (the globals
// epoch), the type's MRO (compared class by class), and the dicts along it
// (each watched, each with exact strs as its only keys, so that every type
// lookup along it compares strings and runs no code; any change to one moves
// the dicts epoch).  For most objects a test then runs no code at all: the
// classes' metaclass is `type` and the object's `__class__` is its type, so
// the answer follows from the type alone.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../module/globals.h"
#include "../module/internals.h"

namespace tivok {

constexpr int kCountedClassCount = 10;

// What a test of any object of one type finds.  `Yes` and `No` are answers
// reached without running code; `Unsure` means the test must be made in
// full, for it may run code (a metaclass check, a `__class__` hook, a
// lookup in a dict with other keys than strs).
enum class Verdict : uint8_t { Unsure, No, Yes };

struct TypeFacts {
    Verdict verdict = Verdict::Unsure;
    // For a counted type: the offset of the `_children` slot when an ordinary
    // lookup of `_children` reads that slot and runs nothing else; else 0.
    uint32_t children_offset = 0;
    // For a counted type: an ordinary lookup of `_children` finds it in the
    // instance's values only, through the generic lookup and nothing else.
    bool children_in_dict = false;
    // Then where `_children` sits among the type's shared keys, -1 if unknown.
    Py_ssize_t children_index = -1;
};

namespace detail {

// Facts about types with a longer MRO are not remembered.
constexpr int kMaxMro = 12;

struct TypeCacheEntry {
    PyTypeObject* type = nullptr;
    uint64_t globals_epoch = 0;
    uint64_t dicts_epoch = 0;
    // The type's version tag when the facts were learnt, 0 for none: while
    // the type keeps it, neither it nor its bases have changed.
    unsigned int version_tag = 0;
    Py_ssize_t mro_size = 0;
    // The classes of the MRO the facts were learnt on, compared one by one:
    // a class freed since is caught by the dicts epoch (its watched dict
    // reports its end), so an equal pointer is the same class.
    PyObject* mro[kMaxMro] = {};
    TypeFacts facts;
};

// Two ways per set, so that two types in frequent use never take turns in
// one entry.
constexpr int kTypeCacheWays = 2;
constexpr int kTypeCacheSetBits = 8;

struct TypeCacheSet {
    TypeCacheEntry ways[kTypeCacheWays];
};

extern TypeCacheSet type_cache[1 << kTypeCacheSetBits];

inline TypeCacheSet& type_cache_set(PyTypeObject* type) noexcept
{
    uint64_t bits = reinterpret_cast<uintptr_t>(type);
    return type_cache[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kTypeCacheSetBits)];
}

inline bool same_mro(const TypeCacheEntry& entry, PyTypeObject* type) noexcept
{
    PyObject* mro = internals::type_mro(type);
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

// Whether the facts of `entry` hold for `type`, a type that is alive.  For a
// type that had a version tag, an unchanged tag stands for the MRO
// comparison, and a changed one ends the facts: any change to the class or
// to one of its bases resets the tags of the class and of every subclass,
// and a tag is never given out twice.  (So a change made through the class
// is seen even after other code removed the watch from its dict.)
inline bool still_holds(const TypeCacheEntry& entry, PyTypeObject* type) noexcept
{
    if (entry.type != type || entry.globals_epoch != globals_epoch
        || entry.dicts_epoch != dicts_epoch) {
        return false;
    }
    if (entry.version_tag != 0) {
        return internals::version_tag(type) == entry.version_tag;
    }
    return same_mro(entry, type);
}

}  // namespace detail

// The facts about `type` while they still hold, else NULL (always NULL
// without fast paths).  Reading them runs no code; they stay valid only until
// Python code next runs.
inline const TypeFacts* known_facts(PyTypeObject* type) noexcept
{
    if (!kTypeFacts) {
        return nullptr;
    }
    for (const detail::TypeCacheEntry& entry : detail::type_cache_set(type).ways) {
        if (detail::still_holds(entry, type)) {
            return &entry.facts;
        }
    }
    return nullptr;
}

// The literal test: reads the ten names (NameError if one is missing), then
// tests `object` (which the caller holds) against them in order, stopping at
// the first yes.  1, 0, or -1 with the error set.
int test_counted(PyObject* object) noexcept;

// Works out the facts about `type` for later tests, when that is possible
// without running code, and remembers them.  Runs no code.
void learn_type(PyTypeObject* type) noexcept;

}  // namespace tivok
