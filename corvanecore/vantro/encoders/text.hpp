// Text making for the payload encoders: str() with exact fast paths, and a
// builder that joins ASCII runs and texts of any width into one new text.
#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

#include "runtime/ref.hpp"

namespace vantro {

/// str(value).  Exact str, int, bool and float (and None) take paths that
/// give the same text as the interpreter's str() without calling it; anything
/// else calls str().  Null Ref with the error set on failure.
Ref to_text(PyObject* value) noexcept;

/// Joins ASCII runs and texts into one new text.  ASCII goes into one
/// buffer; a wider text is kept by reference and copied once at the end, so
/// the result has exactly the width that its widest character needs.
/// May throw std::bad_alloc; callers convert it at their boundary.
class TextBuilder {
public:
    TextBuilder() noexcept = default;
    ~TextBuilder();
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    void put(char c) {
        if (size_ == capacity_) {
            grow(1);
        }
        assert(size_ < capacity_);
        data_[size_++] = c;
    }
    /// Appends a text (any str instance); takes its own reference when it
    /// has to keep it.  -1 with an error set on failure.
    [[nodiscard]] int put_text(PyObject* s);
    /// Appends the rendering of one value the way str() renders it.
    [[nodiscard]] int put_value(PyObject* value);
    /// The joined text; the builder is spent afterwards.
    Ref finish();

private:
    static constexpr std::size_t kInline = 256;
    struct Piece {
        std::size_t ascii_end;  // ASCII bytes before this piece
        Ref text;
    };
    /// Makes room for `n` more ASCII bytes.
    void grow(std::size_t n);
    char* reserve(std::size_t n) {
        if (capacity_ - size_ < n) {
            grow(n);
        }
        assert(capacity_ - size_ >= n);
        return data_ + size_;
    }

    char inline_[kInline];
    char* data_ = inline_;  // inline_ or a PyMem block of capacity_ bytes
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
    std::vector<Piece> pieces_;
    Py_ssize_t piece_length_ = 0;
    Py_UCS4 max_char_ = 127;
};

}  // namespace vantro
