// The Windows branch of src/module/platform.{h,cpp}, run as a program (under
// wine here; tests/test_portability.py builds and runs it).  It checks what
// the module relies on: the stack bounds of the main thread and of threads
// of several reservations lie inside the reservation that Windows reports
// for the stack, recursion down to the module's floor stays inside them,
// and the checked addition.  Prints one line per check, "ok NAME" or
// "FAILED NAME: why", and exits with 1 if any failed.
//
// Usage: platform-check.exe RESERVE      (the module's reserve, in bytes)
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "../src/module/platform.h"

namespace {

using tivok::platform::StackBounds;

uintptr_t reserve = 0;
int failures = 0;

void report(const char* name, bool passed, const char* why)
{
    if (passed) {
        std::printf("ok %s\n", name);
    }
    else {
        std::printf("FAILED %s: %s\n", name, why);
        ++failures;
    }
    std::fflush(stdout);
}

// The reservation that holds the given address, as the memory manager
// reports it: from its allocation base up to the end of its last region.
void reservation_of(uintptr_t address, uintptr_t& base, uintptr_t& end)
{
    MEMORY_BASIC_INFORMATION region;
    VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region);
    base = reinterpret_cast<uintptr_t>(region.AllocationBase);
    end = base;
    while (VirtualQuery(reinterpret_cast<void*>(end), &region, sizeof region) == sizeof region
           && reinterpret_cast<uintptr_t>(region.AllocationBase) == base) {
        end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
}

// Frames of about 4 KiB each, down to `floor`: the deepest the module lets
// a walk go.  Touching each frame commits the stack page by page.
TIVOK_NOINLINE int descend(uintptr_t floor, int depth)
{
    volatile char frame[4000];
    frame[0] = static_cast<char>(depth);
    if (tivok::platform::stack_address() < floor + sizeof frame) {
        return depth;
    }
    return descend(floor, depth + 1) + frame[0] * 0;
}

// The checks for the calling thread; `requested` is its reservation (0 for
// the main thread, whose reservation the executable's header sets).
void check_this_thread(const char* name, size_t requested)
{
    char label[128];
    StackBounds bounds;
    bool found = tivok::platform::current_stack_bounds(bounds);
    std::snprintf(label, sizeof label, "%s: bounds found", name);
    report(label, found, "current_stack_bounds returned false");
    if (!found) {
        return;
    }
    uintptr_t here = tivok::platform::stack_address();
    uintptr_t base, end;
    reservation_of(here, base, end);
    std::snprintf(label, sizeof label, "%s: inside the reservation", name);
    report(label,
           base <= bounds.low && bounds.low < here && here < bounds.high && bounds.high <= end,
           "the bounds are not inside the stack's reservation around the current frame");
    if (requested != 0) {
        std::snprintf(label, sizeof label, "%s: at least the requested size", name);
        report(label, bounds.high - bounds.low >= requested,
               "the bounds are smaller than the reservation asked for");
    }
    // The floor as the module computes it (src/estimate/estimate_steps.cpp).
    uintptr_t size = bounds.high - bounds.low;
    uintptr_t floor = bounds.low + (reserve < size / 2 ? reserve : size / 2);
    std::snprintf(label, sizeof label, "%s: recursion to the floor", name);
    report(label, descend(floor, 0) > 0 && tivok::platform::stack_address() > floor,
           "the floor is above the current frame");
}

struct ThreadCase {
    const char* name;
    size_t reservation;
};

DWORD WINAPI thread_main(void* argument)
{
    auto thread = static_cast<const ThreadCase*>(argument);
    check_this_thread(thread->name, thread->reservation);
    return 0;
}

void check_addition()
{
    long long sum = 7;
    bool overflows = tivok::platform::add_overflows(LLONG_MAX, 1, &sum);
    report("add: LLONG_MAX + 1 overflows", overflows && sum == 7,
           "no overflow reported, or the sum was written");
    overflows = tivok::platform::add_overflows(LLONG_MIN, -1, &sum);
    report("add: LLONG_MIN - 1 overflows", overflows && sum == 7,
           "no overflow reported, or the sum was written");
    overflows = tivok::platform::add_overflows(LLONG_MAX - 1, 1, &sum);
    report("add: LLONG_MAX - 1 + 1 fits", !overflows && sum == LLONG_MAX,
           "a sum that fits was refused");
    overflows = tivok::platform::add_overflows(-5, 3, &sum);
    report("add: -5 + 3 fits", !overflows && sum == -2, "a sum that fits was refused");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || (reserve = std::strtoull(argv[1], nullptr, 10)) == 0) {
        std::fprintf(stderr, "usage: platform-check RESERVE\n");
        return 2;
    }
    check_this_thread("main thread", 0);
    static const ThreadCase threads[] = {
        {"64 KiB thread", 64 << 10},
        {"1 MiB thread", 1 << 20},
        {"8 MiB thread", 8 << 20},
    };
    for (const ThreadCase& thread : threads) {
        HANDLE handle =
            CreateThread(nullptr, thread.reservation, thread_main, const_cast<ThreadCase*>(&thread),
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        report(thread.name, handle != nullptr, "CreateThread failed");
        if (handle != nullptr) {
            WaitForSingleObject(handle, INFINITE);
            CloseHandle(handle);
        }
    }
    check_addition();
    return failures == 0 ? 0 : 1;
}
