/*
 * Fills the static `state` with the Python objects that the rest of the module reads. Control runs
 * in layers: `make_names` calls `make_interned_names` and then adds the source path and the small
 * integers, and `make_constants` builds tuples and code objects out of those, so it may run only
 * after `make_names` has succeeded. The helpers share one convention: a slot that is already
 * filled is left alone, and -1 means that a Python call failed. A run that stops halfway can
 * therefore be repeated and goes on from the first empty slot.
 */
#include "state.h"

#include "../estimate/estimate_steps.h"
#include "../lazy/lazy_init.h"
#include "../lazy/on_finished.h"
#include "internals.h"
#include "ref.h"

namespace tivok {

ModuleState state;

namespace {

// Both docstrings are kept exactly as written, leading line feed and
// indentation included; every accented letter is precomposed (NFC).
constexpr const char kEstimateStepsDoc[] =
    "\n"
    "    - Box, Scrollbar: mỗi child -> 1 step trong job của nó.\n"
    "    - Nếu child cũng là Box/Scrollbar -> đệ quy.\n"
    "    ";

constexpr const char kLazyDoc[] =
    "\n"
    "    RenderReact-style:\n"
    "    - Khi vừa chuyển sang page:\n"
    "        + Thấy placeholder: \"Loading...\" + progress bar.\n"
    "        + Nội dung thật được build dần dần nhưng đang ẩn.\n"
    "    - Khi build xong (done == total):\n"
    "        + Ẩn placeholder, show toàn bộ nội dung fully rendered.\n"
    "    ";

// The file name of the code objects and of every traceback entry.
constexpr const char kSourcePath[] = "dist\\tivok\\lazy.py";

// Neither CO_VARARGS nor CO_VARKEYWORDS is set, so the described signatures take no *args or
// **kwargs.
constexpr int kCodeFlags = CO_OPTIMIZED | CO_NEWLOCALS;

// The slot owns the new reference. On failure it stays null, so a later call tries again.
int make_string(PyObject** slot, const char* text) noexcept
{
    if (*slot == nullptr) {
        *slot = PyUnicode_FromString(text);
    }
    return *slot == nullptr ? -1 : 0;
}

int make_int(PyObject** slot, long value) noexcept
{
    if (*slot == nullptr) {
        *slot = PyLong_FromLong(value);
    }
    return *slot == nullptr ? -1 : 0;
}

// Packs borrowed items into a new tuple held by `slot`.
template <typename... Items>
int make_tuple(PyObject** slot, Items... items) noexcept
{
    // PyTuple_Pack takes its own reference to each item, so the same object may fill several
    // places, as `zero` does in the margins.
    if (*slot == nullptr) {
        *slot = PyTuple_Pack(sizeof...(Items), items...);
    }
    return *slot == nullptr ? -1 : 0;
}

// A code object that only describes a signature: no bytecode, no constants.
// Its argument count and first local names are the parameters of the
// function it stands for; the names of the body's locals follow.
template <typename... Locals>
int make_code(PyObject** slot, PyObject* name, const Parameters& parameters, int firstlineno,
              Locals... locals) noexcept
{
    // Checked before anything is allocated, so a repeated call costs nothing.
    if (*slot != nullptr) {
        return 0;
    }
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) {
        return -1;
    }
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    if (!empty_tuple) {
        return -1;
    }
    // The closing nullptr keeps the array from having length zero when no locals are passed, as
    // for `on_finished`; it is never copied into the tuple.
    PyObject* const local_names[] = {locals..., nullptr};
    int nlocals = parameters.count + static_cast<int>(sizeof...(Locals));
    Ref varname_tuple = Ref::steal(PyTuple_New(nlocals));
    if (!varname_tuple) {
        return -1;
    }
    // PyTuple_SET_ITEM steals a reference, hence Py_NewRef. `names` holds pointers to the name
    // slots, which are read only here, so the interned names must exist by now.
    for (int i = 0; i < parameters.count; i++) {
        PyTuple_SET_ITEM(varname_tuple.get(), i, Py_NewRef(*parameters.names[i]));
    }
    // Locals follow the parameters: with 2 parameters and 3 locals, `nlocals` is 5 and index 2
    // takes `local_names[0]`.
    for (int i = parameters.count; i < nlocals; i++) {
        PyTuple_SET_ITEM(varname_tuple.get(), i, Py_NewRef(local_names[i - parameters.count]));
    }
    PyObject* empty = empty_tuple.get();
    // The short name also serves as the qualified name, so a nested function's code object does
    // not carry its enclosing path.
    PyCodeObject* code = internals::new_code({
        .argcount = parameters.count,
        .posonlyargcount = 0,
        .nlocals = nlocals,
        .flags = kCodeFlags,
        .bytecode = empty_bytes.get(),
        .empty_tuple = empty,
        .varnames = varname_tuple.get(),
        .filename = state.source_path,
        .name = name,
        .qualname = name,
        .firstlineno = firstlineno,
        .linetable = empty_bytes.get(),
        .exceptiontable = empty_bytes.get(),
    });
    *slot = reinterpret_cast<PyObject*>(code);
    return code == nullptr ? -1 : 0;
}

}  // namespace

int make_interned_names() noexcept
{
// Expands to one guarded block per listed name; names made before a failure are kept for the next
// call.
#define TIVOK_MAKE_NAME(member, text)                          \
    if (state.names.member == nullptr) {                       \
        state.names.member = PyUnicode_InternFromString(text); \
        if (state.names.member == nullptr) {                   \
            return -1;                                         \
        }                                                      \
    }
    TIVOK_INTERNED_NAMES(TIVOK_MAKE_NAME)
#undef TIVOK_MAKE_NAME
    return 0;
}

int make_names() noexcept
{
    // The flag, not the interned names, decides: those may already exist from an earlier direct
    // call to `make_interned_names` while the path and integers are still missing.
    if (state.names_ready) {
        return 0;
    }
    if (make_interned_names() < 0) {
        return -1;
    }
    // Every failure from here on gets a traceback entry in this file.
    if (make_string(&state.source_path, kSourcePath) < 0) {
        return -1;
    }
    if (make_int(&state.int_0, 0) < 0 || make_int(&state.int_2, 2) < 0
        || make_int(&state.int_8, 8) < 0 || make_int(&state.int_30, 30) < 0
        || make_int(&state.int_100, 100) < 0) {
        return -1;
    }
    // Set last, so that true means every object above exists.
    state.names_ready = true;
    return 0;
}

// Has no ready flag of its own: a repeated call walks through all the slots and skips the filled
// ones.
int make_constants() noexcept
{
    const Names& n = state.names;
    PyObject* zero = state.int_0;
    if (make_string(&state.optional_qwidget, "Optional[QWidget]") < 0
        || make_string(&state.optional_callable, "Optional[Callable]") < 0
        || make_string(&state.lazy_doc, kLazyDoc) < 0
        || make_string(&state.estimate_steps_doc, kEstimateStepsDoc) < 0) {
        return -1;
    }
    if (make_tuple(&state.margins_top_2, zero, state.int_2, zero, zero) < 0
        || make_tuple(&state.margins_zero, zero, zero, zero, zero) < 0
        || make_tuple(&state.scheduler_kwnames, n.chunk_per_tick, n.parent) < 0
        || make_tuple(&state.parent_kwnames, n.parent) < 0) {
        return -1;
    }
    // The names after the line number are the body's locals, in the order they take in the code
    // object's variable names.
    int made =
        make_code(&state.estimate_steps_code, n.estimate_steps, estimate_steps_def.parameters,
                  kEstimateStepsFirstLine, n.direct, n.nested, n.c);
    if (made < 0) {
        return -1;
    }
    made = make_code(&state.lazy_init_code, n.dunder_init, lazy_init_def.parameters,
                     kLazyInitFirstLine, n.ctx, n.scheduler, n.layout, n.placeholder, n.ph_layout,
                     n.real_container, n.real_layout, n.root_widget, n.on_finished, n.total);
    if (made < 0) {
        return -1;
    }
    made = make_code(&state.on_finished_code, n.on_finished, on_finished_def.parameters,
                     kOnFinishedFirstLine);
    if (made < 0) {
        return -1;
    }
    // Python matches defaults to the last parameters, so these four cover the final four.
    return make_tuple(&state.init_defaults, Py_None, Py_None, Py_None, Py_None);
}

}  // namespace tivok
