#include "levels.h"

#include <algorithm>

namespace tivok::estimate {

namespace {

// Stack kept free below the deepest level for the Python code that the tests
// and lookups may run there (at most half of a small stack).
constexpr uintptr_t kStackReserve = 256 * 1024;

uintptr_t find_stack_floor() noexcept
{
    platform::StackBounds stack;
    if (!platform::current_stack_bounds(stack)) {
        return 0;
    }
    uintptr_t size = stack.high - stack.low;
    return stack.low + std::min<uintptr_t>(kStackReserve, size / 2);
}

}  // namespace

// The interpreter bounds C recursion by a count that assumes a large stack;
// a thread with a small one would overflow first, so the walk also checks
// the stack it really has.
uintptr_t stack_floor() noexcept
{
    thread_local uintptr_t floor = 0;
    thread_local bool found = false;
    if (!found) {
        floor = find_stack_floor();
        found = true;
    }
    return floor;
}

}  // namespace tivok::estimate
