// `Lazy.__init__`: builds the widget's layouts, placeholder and hidden
// content frame, has the root component render into it and wires completion
// and progress to the render context.
#pragma once

#include "../module/function.h"

namespace tivok {

extern const FunctionDef lazy_init_def;

}  // namespace tivok
