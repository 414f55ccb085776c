// Completion and reveal: `on_finished`, which hides the placeholder and the
// fallback and schedules the reveal, and the reveal lambda that shows the
// content 100 ms later.
#pragma once

#include "../module/function.h"

namespace tivok {

// The definition of `on_finished`; its code object takes the parameters from here.
extern const FunctionDef on_finished_def;

// `on_finished` over a `Lazy.__init__` call's closure record (borrowed);
// a new reference, or NULL with an exception set.
PyObject* make_on_finished(PyObject* record) noexcept;

}  // namespace tivok
