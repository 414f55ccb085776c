// `estimate_steps(node)`: the number of render steps of a component tree.
#pragma once

#include "../module/function.h"

namespace tivok {

extern const FunctionDef estimate_steps_def;

}  // namespace tivok
