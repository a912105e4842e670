// The recursion guard of nested encoding: the interpreter's recursion
// limit, a fixed depth bound of our own, and a check of the C stack left to
// the running thread.
#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "runtime/errors.hpp"
#include "runtime/recursion.hpp"

#if defined(__GLIBC__)
// The highest address of the initial thread's stack in use when the program
// started, set by the dynamic loader.
extern "C" void* __libc_stack_end;
#endif

namespace vantro {

namespace {

// Our own bound on nested encoding, below any C stack it could exhaust.
constexpr int kMaxNesting = 4000;
thread_local int t_nesting = 0;

/// The lowest address of this thread's stack, and the lowest address that
/// nested encoding may reach, which leaves a margin for the interpreter's
/// own work below it.  Stacks grow downwards on every platform built for.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t floor = 0;
};

constexpr std::uintptr_t kMaxMargin = 256 * 1024;

StackBounds bounds_of(std::uintptr_t low, std::size_t size) noexcept {
    return {low, low + std::min<std::uintptr_t>(size / 4, kMaxMargin)};
}

#if defined(__GLIBC__)
/// The initial thread's stack, when this is that thread and `at` lies on
/// it: it reaches down from where the loader left it by the stack size
/// limit.  Computed without pthread_getattr_np, which for this one thread
/// reads /proc/self/maps, a cost that grows with the number of mappings in
/// the process.  (A thread that forked is its child's initial thread but
/// runs on its own stack, which `at` tells apart.)
bool initial_thread_bounds(std::uintptr_t at, StackBounds& out) noexcept {
    rlimit limit{};
    if (__libc_stack_end == nullptr || syscall(SYS_gettid) != getpid() ||
        getrlimit(RLIMIT_STACK, &limit) != 0) {
        return false;
    }
    const auto top = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    // An unlimited stack is taken as the common default of 8 MiB: the
    // guard then judges no more stack than it can be sure of.
    std::uintptr_t size = limit.rlim_cur == RLIM_INFINITY ? 8u << 20 : limit.rlim_cur;
    size = std::min(size, top);
    if (at > top || at < top - size) {
        return false;  // another thread's stack
    }
    out = bounds_of(top - size, size);
    return true;
}
#endif

/// Looked up once per thread; all zero where the platform does not tell.
const StackBounds& stack_bounds() noexcept {
    thread_local StackBounds bounds;
    thread_local bool known = false;
    if (!known) {
        known = true;
#if defined(__linux__)
        char here = 0;
        const auto at = reinterpret_cast<std::uintptr_t>(&here);
        (void)at;  // only the initial thread's bounds need it
#if defined(__GLIBC__)
        if (initial_thread_bounds(at, bounds)) {
            return bounds;
        }
#endif
        // Any other thread: its attributes are kept with the thread.
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                bounds = bounds_of(reinterpret_cast<std::uintptr_t>(base), size);
            }
            pthread_attr_destroy(&attr);
        }
#endif
    }
    return bounds;
}

/// True when the stack is nearly used up.  Code running on a stack of its
/// own (outside the thread's) is not judged.
bool stack_low() noexcept {
    char here = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(&here);
    const StackBounds& b = stack_bounds();
    return at >= b.low && at < b.floor;
}

}  // namespace

RecursionGuard::RecursionGuard(const char* where) noexcept {
    if (t_nesting >= kMaxNesting || stack_low()) {
        raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return;
    }
    if (Py_EnterRecursiveCall(where) != 0) {
        return;
    }
    ++t_nesting;
    entered_ = true;
}

RecursionGuard::~RecursionGuard() {
    if (entered_) {
        --t_nesting;
        Py_LeaveRecursiveCall();
    }
}

}  // namespace vantro
