#include "platform.h"

#if defined(TIVOK_GENERIC_PLATFORM)
#define TIVOK_STACK_UNKNOWN 1
#elif defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <sys/auxv.h>

#include <cstring>
#endif
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#define TIVOK_STACK_UNKNOWN 1
#endif

namespace tivok::platform {

#if defined(TIVOK_STACK_UNKNOWN)

bool current_stack_bounds(StackBounds&) noexcept
{
    return false;
}

#elif defined(__linux__)

namespace {

// A thread that the C library started: its descriptor records the stack it
// allocated, which pthread_getattr_np reports without reading a file.
bool started_thread_bounds(StackBounds& bounds) noexcept
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return false;
    }
    void* low = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0 || size == 0) {
        return false;
    }
    bounds.low = reinterpret_cast<uintptr_t>(low);
    bounds.high = bounds.low + size;
    return true;
}

#if defined(__GLIBC__)

// For the process's initial thread glibc's pthread_getattr_np reads
// /proc/self/maps.  The same bounds follow from what the kernel left at exec:
// the path of the executable (AT_EXECFN) is the first thing copied to the
// new stack, right below its top, and the kernel lets the stack grow to
// RLIMIT_STACK bytes below that top.  False when this is not the initial
// thread, and then `unknown` is false too; `unknown` is set when it is, but
// its stack has no fixed limit.
bool initial_thread_bounds(StackBounds& bounds, bool& unknown) noexcept
{
    unknown = false;
    if (static_cast<pid_t>(syscall(SYS_gettid)) != getpid()) {
        return false;
    }
    auto path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    long page = sysconf(_SC_PAGESIZE);
    if (path == nullptr || page <= 0) {
        return false;
    }
    // The kernel keeps one pointer's width free above the path.
    uintptr_t end = reinterpret_cast<uintptr_t>(path) + std::strlen(path) + 1 + sizeof(void*);
    uintptr_t top = (end + page - 1) / page * page;
    uintptr_t here = stack_address();
    if (here >= top) {
        return false;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        unknown = true;
        return false;
    }
    // After a fork from another thread the child's only thread has the
    // process's id but keeps that thread's stack, below the initial one.
    if (limit.rlim_cur >= top || here < top - limit.rlim_cur) {
        return false;
    }
    bounds.low = top - limit.rlim_cur;
    bounds.high = top;
    return true;
}

#endif

}  // namespace

bool current_stack_bounds(StackBounds& bounds) noexcept
{
#if defined(__GLIBC__)
    bool unknown;
    if (initial_thread_bounds(bounds, unknown)) {
        return true;
    }
    if (unknown) {
        return false;
    }
#endif
    return started_thread_bounds(bounds);
}

#elif defined(__APPLE__)

bool current_stack_bounds(StackBounds& bounds) noexcept
{
    pthread_t self = pthread_self();
    // The address is the stack's top, for the main thread as for others.
    uintptr_t high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
    size_t size = pthread_get_stacksize_np(self);
    if (high == 0 || size == 0 || size > high) {
        return false;
    }
    bounds.low = high - size;
    bounds.high = high;
    return true;
}

#elif defined(_WIN32)

bool current_stack_bounds(StackBounds& bounds) noexcept
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    // The whole reservation, including the guard pages at its low end.
    GetCurrentThreadStackLimits(&low, &high);
    if (low == 0 || high <= low) {
        return false;
    }
    bounds.low = static_cast<uintptr_t>(low);
    bounds.high = static_cast<uintptr_t>(high);
    return true;
}

#endif

}  // namespace tivok::platform
