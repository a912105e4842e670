// The recursion guard of nested encoding.
#pragma once

#include "runtime/ref.hpp"

namespace vantro {

/// Py_EnterRecursiveCall / Py_LeaveRecursiveCall as a scope, for one level
/// of nested encoding.  Besides the interpreter's limit it has a fixed depth
/// bound of its own and a check of the thread's remaining C stack, so that
/// neither a raised recursion limit nor a thread with a small stack (nor
/// Python code between the levels) can exhaust the C stack.  The depth and
/// the stack's bounds are the one state the module keeps per thread: they
/// describe the thread's own C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) noexcept;
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    /// False when the limit was reached; RecursionError is then set.
    bool ok() const noexcept { return entered_; }

private:
    bool entered_ = false;
};

}  // namespace vantro
