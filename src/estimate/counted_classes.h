// The ten counted component classes, read as module globals, and the
// instance test against them.
//
// The test reads the ten names afresh and asks PyObject_IsInstance of each in
// turn.  For most objects that runs no code at all: the classes' metaclass is
// `type` and the object's `__class__` is its type, so the answer follows from
// the type alone.  Such answers are remembered per type and reused while the
// type is unchanged (its version tag) and no module global has changed (the
// globals epoch), which is exactly when a fresh test would find the same.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../module/globals.h"

namespace tivok {

constexpr int kCountedClassCount = 10;

// What a test of any object of one type finds.  `Yes` and `No` are answers
// reached without running code; `Unsure` means the test must be made in
// full, for it may run code (a metaclass check, a `__class__` hook).
enum class Verdict : uint8_t { Unsure, No, Yes };

struct TypeFacts {
    Verdict verdict = Verdict::Unsure;
    // For a counted type: the offset of the `_children` slot when an ordinary
    // lookup of `_children` reads that slot and runs nothing else; else 0.
    uint32_t children_offset = 0;
    // For a counted type: an ordinary lookup of `_children` finds it in the
    // instance dict only, through the generic lookup and nothing else.
    bool children_in_dict = false;
};

namespace detail {

struct TypeCacheEntry {
    PyTypeObject* type = nullptr;
    uint64_t epoch = 0;
    unsigned int version = 0;  // never 0 for a filled entry
    TypeFacts facts;
};

// Two ways per set, so that two types in frequent use never take turns in
// one entry; a set fills one cache line.
constexpr int kTypeCacheWays = 2;
constexpr int kTypeCacheSetBits = 8;

struct alignas(64) TypeCacheSet {
    TypeCacheEntry ways[kTypeCacheWays];
};

static_assert(sizeof(TypeCacheSet) == 64);

extern TypeCacheSet type_cache[1 << kTypeCacheSetBits];

// The facts about a type that gets no more version tags (one changed too
// often), valid while its MRO and every dict along it are unchanged.
const TypeFacts* tagless_facts(PyTypeObject* type) noexcept;

inline TypeCacheSet& type_cache_set(PyTypeObject* type) noexcept
{
    uint64_t bits = reinterpret_cast<uintptr_t>(type);
    return type_cache[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kTypeCacheSetBits)];
}

}  // namespace detail

// The facts about `type` while they still hold, else NULL.  Reading them runs
// no code; they stay valid only until Python code next runs.
inline const TypeFacts* known_facts(PyTypeObject* type) noexcept
{
    for (const detail::TypeCacheEntry& entry : detail::type_cache_set(type).ways) {
        if (entry.type == type && entry.version == type->tp_version_tag
            && entry.epoch == detail::globals_epoch) {
            return &entry.facts;
        }
    }
    if (type->tp_version_tag == 0) [[unlikely]] {
        return detail::tagless_facts(type);
    }
    return nullptr;
}

// The full test: reads the ten names (NameError if one is missing), then
// tests `object` against them in order, stopping at the first yes.  1, 0, or
// -1 with the error set.  With `learn`, the facts about the object's type are
// worked out afterwards for later tests.
int test_counted(PyObject* object, bool learn) noexcept;

}  // namespace tivok
