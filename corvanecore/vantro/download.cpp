// VantroClient streamed download: _get_stream.
#include "model_client.hpp"

namespace vantro::model_client {

PyObject* get_stream(PyObject* const*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "_get_stream");
    return nullptr;
}

}  // namespace vantro::model_client
