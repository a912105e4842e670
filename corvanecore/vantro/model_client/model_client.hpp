// VantroClient: the bodies of its methods (declared in surface.cpp), and
// what the files that hold them share.
#pragma once

#include "runtime/ref.hpp"

namespace vantro::model_client {

/// self.address + "/" + uri, the interpreter's `+` twice.
Ref request_url(PyObject* self, PyObject* uri) noexcept;

/// The two data problems that the server names in recognisable words: when
/// `haystack` contains one of the phrases, raises InvalidDataError with its
/// message and returns 1; 0 when neither occurs; -1 on error.
[[nodiscard]] int raise_data_problem(PyObject* haystack) noexcept;

// Requests and the response check (model_client.cpp).
[[nodiscard]] PyObject* handle(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* get(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* delete_(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* get_empty(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_form(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_empty(PyObject* const* args) noexcept;

// Job tracking (jobs.cpp).
[[nodiscard]] PyObject* track_job(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* track_job_progress(PyObject* const* args) noexcept;

// Streamed download (download.cpp).
[[nodiscard]] PyObject* get_stream(PyObject* const* args) noexcept;

}  // namespace vantro::model_client
