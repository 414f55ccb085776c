// The Windows branch of the stack bounds in src/module/platform.{h,cpp},
// run as a program (under wine here; tests/test_portability.py builds and
// runs it).  It checks what the module relies on: the stack bounds of the
// main thread and of threads of several reservations lie inside the
// reservation that Windows reports for the stack, and recursion down to the
// module's floor stays inside them.  Prints one line per check, "ok WHERE:
// WHAT" or "FAILED WHERE: WHAT: WHY", and exits with 1 if any failed.
//
// Usage: platform-check.exe RESERVE      (the module's reserve, in bytes)
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "../src/module/platform.h"

namespace {

uintptr_t reserve = 0;
int failures = 0;

void report(const char* where, const char* what, bool passed, const char* why)
{
    if (passed) {
        std::printf("ok %s: %s\n", where, what);
    }
    else {
        std::printf("FAILED %s: %s: %s\n", where, what, why);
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
void check_this_thread(const char* where, size_t requested)
{
    tivok::platform::StackBounds bounds;
    bool found = tivok::platform::current_stack_bounds(bounds);
    report(where, "bounds found", found, "current_stack_bounds returned false");
    if (!found) {
        return;
    }
    uintptr_t here = tivok::platform::stack_address();
    uintptr_t base, end;
    reservation_of(here, base, end);
    report(where, "inside the reservation",
           base <= bounds.low && bounds.low < here && here < bounds.high && bounds.high <= end,
           "the bounds are not inside the stack's reservation around the current frame");
    if (requested != 0) {
        report(where, "at least the requested size", bounds.high - bounds.low >= requested,
               "the bounds are smaller than the reservation asked for");
    }
    // The floor as the module computes it (src/estimate/estimate_steps.cpp).
    uintptr_t size = bounds.high - bounds.low;
    uintptr_t floor = bounds.low + (reserve < size / 2 ? reserve : size / 2);
    report(where, "recursion to the floor",
           descend(floor, 0) > 0 && tivok::platform::stack_address() > floor,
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
        // Started suspended, so that its line comes before its checks.
        HANDLE handle =
            CreateThread(nullptr, thread.reservation, thread_main, const_cast<ThreadCase*>(&thread),
                         STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, nullptr);
        report(thread.name, "started", handle != nullptr, "CreateThread failed");
        if (handle != nullptr) {
            ResumeThread(handle);
            WaitForSingleObject(handle, INFINITE);
            CloseHandle(handle);
        }
    }
    return failures == 0 ? 0 : 1;
}
