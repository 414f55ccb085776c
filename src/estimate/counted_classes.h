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
};

// The facts about `type` while they still hold, else NULL (always NULL
// without fast paths).  Reading them runs no code; they stay valid only until
// Python code next runs.
const TypeFacts* known_facts(PyTypeObject* type) noexcept;

// The literal test: reads the ten names (NameError if one is missing), then
// tests `object` (which the caller holds) against them in order, stopping at
// the first yes.  1, 0, or -1 with the error set.
int test_counted(PyObject* object) noexcept;

// Works out the facts about `type` for later tests, when that is possible
// without running code, and remembers them.  Runs no code.
void learn_type(PyTypeObject* type) noexcept;

}  // namespace tivok
