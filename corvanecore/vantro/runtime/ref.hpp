// Ref: the one owner of a strong Python reference in this module.
//
// A Ref is made only by Ref::steal (adopt a new reference) or Ref::borrow
// (take a new reference to a borrowed pointer).  It moves freely, never
// copies implicitly, and drops its reference when it goes out of scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vantro {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    /// Adopts a new reference (which may be null after a failed call).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Takes a new reference to a borrowed pointer (which may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    /// Lends the pointer; the Ref keeps its reference.
    PyObject* get() const noexcept { return ptr_; }
    /// Hands the reference (or null) to the caller; the Ref is empty
    /// afterwards.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    /// A second strong reference to the same object.
    Ref dup() const noexcept { return borrow(ptr_); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept { Py_CLEAR(ptr_); }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace vantro
