// VantroClient: the bodies of its methods (declared in surface.cpp), and
// what the files that hold them share.
#pragma once

#include "runtime/state.hpp"

namespace vantro::model_client {

/// self.address + "/" + uri, the interpreter's `+` twice.
Ref request_url(const ModuleState& st, PyObject* self, PyObject* uri) noexcept;

/// The two data problems that the server names in recognisable words: when
/// `haystack` contains one of the phrases, raises InvalidDataError with its
/// message and returns 1; 0 when neither occurs; -1 on error.
[[nodiscard]] int raise_data_problem(const ModuleState& st, PyObject* haystack) noexcept;

// Requests and the response check (model_client.cpp).
[[nodiscard]] PyObject* handle(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* get(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* delete_(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* get_empty(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_form(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_empty(const ModuleState& st, PyObject* const* args) noexcept;

// Job tracking (jobs.cpp).
[[nodiscard]] PyObject* track_job(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* track_job_progress(const ModuleState& st, PyObject* const* args) noexcept;

// Streamed download (download.cpp).
[[nodiscard]] PyObject* get_stream(const ModuleState& st, PyObject* const* args) noexcept;

}  // namespace vantro::model_client
