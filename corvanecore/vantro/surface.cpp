// The module's Python surface: every callable's name, kind, parameters,
// defaults and annotations, and its body: the declaration tables that the
// module binds when it loads.
#include "surface.hpp"

#include "encoders/payload.hpp"
#include "http/response.hpp"
#include "model_client/model_client.hpp"
#include "proxy_client/proxy_client.hpp"

namespace vantro {

namespace {

// ---------------------------------------------------------------------------
// VantroClient, in class-namespace order

namespace vantro_client {

using namespace model_client;

constexpr ParamDecl kSelf{"self"};
constexpr ParamDecl kUri{"uri", Annotation::kStr};
constexpr ParamDecl kData{"data", Annotation::kDict};

// clang-format off
constexpr FunctionDecl kMethods[] = {
    {"__init__", Kind::kMethod, response::store_address, 2,
     {kSelf, {"address", Annotation::kStr, Default::kText, "http://localhost:54321"}}},
    {"_handle", Kind::kMethod, handle, 2, {kSelf, {"r", Annotation::kResponse}}},
    {"_get", Kind::kMethod, get, 3, {kSelf, kUri, kData}},
    {"_delete", Kind::kMethod, delete_, 2, {kSelf, kUri}},
    {"_get_stream", Kind::kMethod, get_stream, 4,
     {kSelf, kUri, kData, {"save_to", Annotation::kStr}}},
    {"_get_empty", Kind::kMethod, get_empty, 2, {kSelf, kUri}},
    {"_post_form", Kind::kMethod, post_form, 3, {kSelf, kUri, kData}},
    {"_post", Kind::kMethod, post, 3, {kSelf, kUri, kData}},
    {"_post_empty", Kind::kMethod, post_empty, 2, {kSelf, kUri}},
    {"_track_job", Kind::kMethod, track_job, 2,
     {kSelf, {"entity", Annotation::kDict}}},
    {"_track_job_progress", Kind::kMethod, track_job_progress, 6,
     {kSelf,
      {"entity", Annotation::kNone, Default::kNone},
      {"task", Annotation::kNone, Default::kNone},
      {"min", Annotation::kNone, Default::kZero},
      {"max", Annotation::kNone, Default::kZero},
      {"job_key", Annotation::kNone, Default::kNone}}},
};
// clang-format on

}  // namespace vantro_client

// ---------------------------------------------------------------------------
// ProxyClient, in class-namespace order

namespace proxy {

using namespace proxy_client;

constexpr ParamDecl kSelf{"self"};
constexpr ParamDecl kData{"data", Annotation::kStr};

// clang-format off
constexpr FunctionDecl kMethods[] = {
    {"__init__", Kind::kMethod, response::store_address, 2,
     {kSelf, {"address", Annotation::kStr}}},
    {"_handle", Kind::kMethod, handle, 2, {kSelf, {"r", Annotation::kResponse}}},
    {"make_command_args", Kind::kStatic, make_command_args, 5,
     {{"jvm_args", Annotation::kStr},
      {"class_path", Annotation::kStr},
      {"jar_name", Annotation::kStr},
      {"class_name", Annotation::kStr, Default::kNone},
      {"param", Annotation::kStr, Default::kNone}}},
    {"make_command_args_hdfs", Kind::kStatic, make_command_args_hdfs, 4,
     {{"jvm_args", Annotation::kStr},
      {"class_path", Annotation::kStr},
      {"jar_name", Annotation::kStr},
      {"param", Annotation::kStr, Default::kNone}}},
    {"_post_proxy", Kind::kMethod, post_proxy, 2, {kSelf, kData}},
    {"post_modexscore_proxy", Kind::kMethod, post_modexscore_proxy, 3,
     {kSelf, {"modexPath", Annotation::kStr}, kData}},
    {"post_hdfs_connector_proxy", Kind::kMethod, post_hdfs_connector_proxy, 2,
     {kSelf, kData}},
};
// clang-format on

}  // namespace proxy

// ---------------------------------------------------------------------------
// Module functions, in binding order

// clang-format off
constexpr FunctionDecl kFunctions[] = {
    {"prepare_data_payload", Kind::kUnary, prepare_data_payload_body, 1,
     {{"data", Annotation::kDict}}},
    {"list_to_str", Kind::kUnary, list_to_str_body, 1,
     {{"arr", Annotation::kList}}},
    {"prepare_data_payload_proxy", Kind::kUnary, prepare_data_payload_proxy_body, 1,
     {{"data", Annotation::kDict}}},
};
// clang-format on

// ---------------------------------------------------------------------------
// Table consistency, checked when the tables compile

constexpr bool same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/// What the binder and the function type rely on in every declaration: a
/// name, at most kMaxParams named parameters, the required ones first, a method's
/// first parameter `self`, and one parameter for a module function.  (That
/// each has a body is asserted when it is called.)
template <std::size_t N>
constexpr bool well_formed(const FunctionDecl (&table)[N]) {
    for (const FunctionDecl& d : table) {
        if (d.nparams > kMaxParams || d.name == nullptr || d.name[0] == '\0') {
            return false;
        }
        if (d.kind == Kind::kUnary && d.nparams != 1) {
            return false;
        }
        if (d.kind == Kind::kMethod && (d.nparams == 0 || !same_name(d.params[0].name, "self"))) {
            return false;
        }
        bool defaulted = false;
        for (std::size_t i = 0; i < d.nparams; ++i) {
            if (d.params[i].name == nullptr || d.params[i].text == nullptr) {
                return false;
            }
            const bool required = d.params[i].fallback == Default::kRequired;
            if (required && defaulted) {
                return false;
            }
            defaulted = !required;
        }
    }
    return true;
}

static_assert(well_formed(vantro_client::kMethods));
static_assert(well_formed(proxy::kMethods));
static_assert(well_formed(kFunctions));

}  // namespace

std::span<const FunctionDecl> vantro_client_methods() noexcept { return vantro_client::kMethods; }
std::span<const FunctionDecl> proxy_client_methods() noexcept { return proxy::kMethods; }
std::span<const FunctionDecl> payload_functions() noexcept { return kFunctions; }

}  // namespace vantro
