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
int raise_data_problem(PyObject* haystack) noexcept;

// Requests and the response check (model_client.cpp).
PyObject* handle(PyObject* const* args) noexcept;
PyObject* get(PyObject* const* args) noexcept;
PyObject* delete_(PyObject* const* args) noexcept;
PyObject* get_empty(PyObject* const* args) noexcept;
PyObject* post_form(PyObject* const* args) noexcept;
PyObject* post(PyObject* const* args) noexcept;
PyObject* post_empty(PyObject* const* args) noexcept;

// Job tracking (jobs.cpp).
PyObject* track_job(PyObject* const* args) noexcept;
PyObject* track_job_progress(PyObject* const* args) noexcept;

// Streamed download (download.cpp).
PyObject* get_stream(PyObject* const* args) noexcept;

}  // namespace vantro::model_client
