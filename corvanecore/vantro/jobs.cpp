// VantroClient job tracking: _track_job and _track_job_progress.
#include "model_client.hpp"

namespace vantro::model_client {

PyObject* track_job(PyObject* const*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "_track_job");
    return nullptr;
}

PyObject* track_job_progress(PyObject* const*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "_track_job_progress");
    return nullptr;
}

}  // namespace vantro::model_client
