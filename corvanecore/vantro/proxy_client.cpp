// ProxyClient: construction, the answer handler, the Java command lines and
// the three proxy requests.
#include "function.hpp"
#include "names.hpp"
#include "runtime.hpp"
#include "surface.hpp"

namespace vantro {

namespace {

// Raises by the C API's convention: the error is set first, then null is returned. The argument
// array is never read.
PyObject* not_yet(PyObject* const*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "ProxyClient");
    return nullptr;
}

constexpr ParamSpec kSelf{"self"};
constexpr ParamSpec kData{"data", Annotation::kStr};

// The number in each row equals the count of parameters listed after it, self included, so the two
// change together: post_modexscore_proxy has 3 (self, modexPath, data), while the static
// make_command_args has 5 and no self. Parameters with a default come last.
const FunctionSpec kMethods[] = {
    {"__init__", Kind::kMethod, not_yet, 2, {kSelf, {"address", Annotation::kStr}}},
    {"_handle", Kind::kMethod, not_yet, 2, {kSelf, {"r", Annotation::kResponse}}},
    {"make_command_args", Kind::kStatic, not_yet, 5,
     {{"jvm_args", Annotation::kStr},
      {"class_path", Annotation::kStr},
      {"jar_name", Annotation::kStr},
      {"class_name", Annotation::kStr, Default::kNone},
      {"param", Annotation::kStr, Default::kNone}}},
    {"make_command_args_hdfs", Kind::kStatic, not_yet, 4,
     {{"jvm_args", Annotation::kStr},
      {"class_path", Annotation::kStr},
      {"jar_name", Annotation::kStr},
      {"param", Annotation::kStr, Default::kNone}}},
    {"_post_proxy", Kind::kMethod, not_yet, 2, {kSelf, kData}},
    {"post_modexscore_proxy", Kind::kMethod, not_yet, 3,
     {kSelf, {"modexPath", Annotation::kStr}, kData}},
    {"post_hdfs_connector_proxy", Kind::kMethod, not_yet, 2, {kSelf, kData}},
};

}  // namespace

// The span takes its length from the array, and stays valid after the return because kMethods has
// static storage.
std::span<const FunctionSpec> proxy_client_methods() noexcept { return kMethods; }

}  // namespace vantro
