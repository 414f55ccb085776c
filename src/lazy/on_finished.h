// Completion and reveal: `on_finished`, which hides the placeholder and the
// fallback and schedules the reveal, and the reveal lambda that shows the
// content 100 ms later.
#pragma once

#include "../module/function.h"

namespace tivok {

// `on_finished` over a `Lazy.__init__` call's closure record (borrowed);
// a new reference, or NULL with an exception set.
PyObject* make_on_finished(PyObject* record) noexcept;

}  // namespace tivok
