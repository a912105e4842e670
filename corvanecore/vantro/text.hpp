// Text making for the payload encoders: str() with exact fast paths, and a
// builder that joins ASCII runs and texts of any width into one new text.
#pragma once

#include <string>
#include <vector>

#include "ref.hpp"

namespace vantro {

/// str(value).  Exact str, int, bool and float take paths that give the same
/// text as the interpreter's str() without calling it; anything else calls
/// str().  Null Ref with the error set on failure.
Ref to_text(PyObject* value) noexcept;

/// Writes the decimal text of an exact int that fits in a long long; false
/// (no error) when it does not fit, so the caller falls back to str().
bool format_int(PyObject* value, std::string& out);

/// Joins ASCII runs and texts into one new text.  ASCII is copied into one
/// buffer; a wider text is kept by reference and copied once at the end, so
/// the result has exactly the width that its widest character needs.
/// May throw std::bad_alloc; callers convert it at their boundary.
class TextBuilder {
public:
    void put(char c) { ascii_.push_back(c); }
    void put(const char* s, std::size_t n) { ascii_.append(s, n); }
    std::string& ascii() { return ascii_; }
    /// Appends a text (any str instance); takes its own reference when it
    /// has to keep it.  -1 with an error set on failure.
    int put_text(PyObject* s);
    /// Appends the rendering of one value the way str() renders it.
    int put_value(PyObject* value);
    /// The joined text; the builder is spent afterwards.
    Ref finish();

private:
    struct Piece {
        std::size_t ascii_end;  // ASCII bytes before this piece
        Ref text;
    };
    std::string ascii_;
    std::vector<Piece> pieces_;
    Py_ssize_t piece_length_ = 0;
    Py_UCS4 max_char_ = 127;
};

}  // namespace vantro
