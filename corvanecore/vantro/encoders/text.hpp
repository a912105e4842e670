// Text making for the payload encoders: str() with exact fast paths, and a
// builder that joins ASCII runs and texts of any width into one new text.
#pragma once

#include <cassert>
#include <cstddef>

#include "runtime/ref.hpp"

namespace vantro {

struct ModuleState;

/// str(value).  Exact str, int, bool and float (and None) take paths that
/// give the same text as the interpreter's str() without calling it; anything
/// else calls str().  Null Ref with the error set on failure.
Ref to_text(const ModuleState& st, PyObject* value) noexcept;

/// Joins ASCII runs and texts into one new text.  ASCII goes into one
/// buffer; a wider text is kept by reference and copied once at the end, so
/// the result has exactly the width that its widest character needs.  Every
/// step that can fail returns -1 with the error (a MemoryError) set.
class TextBuilder {
public:
    TextBuilder() noexcept = default;
    ~TextBuilder();
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    [[nodiscard]] int put(char c) noexcept {
        if (size_ == capacity_ && grow(1) < 0) {
            return -1;
        }
        assert(size_ < capacity_);
        data_[size_++] = c;
        return 0;
    }
    /// Appends a text (any str instance); takes its own reference when it
    /// has to keep it.
    [[nodiscard]] int put_text(PyObject* s) noexcept;
    /// Appends the rendering of one value the way str() renders it.
    [[nodiscard]] int put_value(PyObject* value) noexcept;
    /// The joined text; the builder is spent afterwards.
    Ref finish() noexcept;

private:
    static constexpr std::size_t kInline = 256;
    static constexpr std::size_t kInlinePieces = 8;
    struct Piece {
        std::size_t ascii_end;  // ASCII bytes before this piece
        PyObject* text;         // a strong reference
    };
    /// Makes room for `n` more ASCII bytes.
    [[nodiscard]] int grow(std::size_t n) noexcept;
    /// Room for `n` more ASCII bytes at the end, or null with MemoryError.
    char* reserve(std::size_t n) noexcept {
        if (capacity_ - size_ < n && grow(n) < 0) {
            return nullptr;
        }
        assert(capacity_ - size_ >= n);
        return data_ + size_;
    }
    /// Keeps `text` (a new reference, stolen) as the next piece.
    [[nodiscard]] int add_piece(PyObject* text) noexcept;

    char inline_[kInline];
    char* data_ = inline_;  // inline_ or a PyMem block of capacity_ bytes
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
    Piece inline_pieces_[kInlinePieces];
    Piece* pieces_ = inline_pieces_;  // inline_pieces_ or a PyMem block
    std::size_t piece_count_ = 0;
    std::size_t piece_capacity_ = kInlinePieces;
    Py_ssize_t piece_length_ = 0;
    Py_UCS4 max_char_ = 127;
};

}  // namespace vantro
