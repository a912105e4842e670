// The two libraries' meeting point: the core's entry point and capsule,
// and the frame's loading of the core at the first call.
#include "core.hpp"

#include <array>
#include <string_view>

#include "compat.hpp"
#include "surface.hpp"

namespace vantro::core {

Tables own_tables() noexcept {
    return {vantro_client_methods(), proxy_client_methods(), payload_functions()};
}

namespace {

/// Two libraries' tables side by side, owner by owner.
struct TablePair {
    std::span<const FunctionDecl> a;
    std::span<const FunctionDecl> b;
};
using TablePairs = std::array<TablePair, 3>;

TablePairs paired(const Tables& a, const Tables& b) noexcept {
    return {{{a.vantro_client, b.vantro_client},
             {a.proxy_client, b.proxy_client},
             {a.payload, b.payload}}};
}

}  // namespace

const FunctionDecl* translate(const FunctionDecl* decl, const Tables& from,
                              const Tables& to) noexcept {
    if (decl == nullptr) {
        return nullptr;
    }
    for (const TablePair& pair : paired(from, to)) {
        const std::span<const FunctionDecl> f = pair.a;
        const std::span<const FunctionDecl> t = pair.b;
        if (!f.empty() && decl >= f.data() && decl < f.data() + f.size()) {
            const auto index = static_cast<std::size_t>(decl - f.data());
            return index < t.size() ? &t[index] : nullptr;
        }
    }
    return nullptr;
}

#if defined(VANTRO_FRAME)

namespace {

Name n_core{kModuleName};
Name n_api{"_api"};
Name n_file{"__file__"};

// A release frame needs nothing of the C library, and so loads without that
// dependency.  Texts are compared here with every byte looked at and no
// early exit, so that the compiler does not make the loops calls to bcmp.

/// Whether two texts are the same.
bool same_bytes(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

/// Whether two texts of a declaration are the same.  Both fields are
/// zero-filled past their end, so they are compared whole.
template <std::size_t N>
bool same_text(const char (&a)[N], const char (&b)[N]) noexcept {
    return same_bytes({a, N}, {b, N});
}

/// Whether two parameter declarations are the same.
bool same_param(const ParamDecl& a, const ParamDecl& b) noexcept {
    return same_text(a.name, b.name) && a.annotation == b.annotation && a.fallback == b.fallback &&
           same_text(a.text, b.text);
}

/// Whether two libraries' tables declare the same functions, with the same
/// kinds and parameters, in the same order.
bool same_tables(const Tables& a, const Tables& b) noexcept {
    for (const TablePair& pair : paired(a, b)) {
        if (pair.a.size() != pair.b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < pair.a.size(); ++i) {
            const FunctionDecl& x = pair.a[i];
            const FunctionDecl& y = pair.b[i];
            if (!same_text(x.name, y.name) || x.kind != y.kind || x.nparams != y.nparams ||
                x.nparams > kMaxParams) {
                return false;
            }
            for (std::size_t p = 0; p < x.nparams; ++p) {
                if (!same_param(x.params[p], y.params[p])) {
                    return false;
                }
            }
        }
    }
    return true;
}

/// The directory part of a module's __file__ (up to its last '/'), or an
/// empty view when it has none.  The view lives as long as the text.
std::string_view directory_of(PyObject* file) noexcept {
    if (file == nullptr || !PyUnicode_Check(file)) {
        return {};
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(file, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    const std::string_view path(text, static_cast<std::size_t>(size));
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

/// Whether the core was loaded from the frame's own directory: another
/// build's core found elsewhere on the import path is refused.  A frame
/// whose __file__ a program removed cannot tell, and takes the core found.
bool beside_the_frame(PyObject* core_module) noexcept {
    // Held: reading the core's __file__ may run code that rebinds ours.
    Ref mine = Ref::borrow(PyDict_GetItemWithError(module_namespace(), n_file.get()));
    PyErr_Clear();  // no __file__ of ours: cannot tell
    Ref theirs = getattr(core_module, n_file);
    PyErr_Clear();  // none of theirs: refused below, unless ours is missing too
    const std::string_view frame_dir = directory_of(mine.get());
    return frame_dir.empty() || same_bytes(directory_of(theirs.get()), frame_dir);
}

// The started core, kept for the process.
const Api* g_api = nullptr;

/// Imports the core, checks that it matches and starts it.
const Api* load() noexcept {
    Ref module = Ref::steal(PyImport_Import(n_core.get()));
    Ref capsule = module ? getattr(module.get(), n_api) : Ref();
    if (!capsule) {
        return nullptr;
    }
    const auto* api = static_cast<const Api*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
    if (api == nullptr) {
        return nullptr;
    }
    const Tables mine = own_tables();
    if (api->abi != kAbi || !beside_the_frame(module.get()) || !same_tables(mine, api->tables)) {
        PyErr_Format(PyExc_ImportError, "%s does not match corvanecore.vantro", kModuleName);
        return nullptr;
    }
    const Context context{module_namespace(), builtins_namespace(), builtins(), mine,
                          function_decl_of};
    if (!api->start(context)) {
        return nullptr;
    }
    return api;
}

}  // namespace

Body body_of(const FunctionDecl& decl) noexcept {
    if (g_api == nullptr) {
        // Code run by the import may have loaded it meanwhile: both are the same.
        const Api* api = load();
        if (api == nullptr) {
            return nullptr;
        }
        g_api = api;
    }
    const FunctionDecl* theirs = translate(&decl, own_tables(), g_api->tables);
    if (theirs == nullptr || theirs->body == nullptr) {
        PyErr_Format(PyExc_SystemError, "%s has no body for %s()", kModuleName, decl.name);
        return nullptr;
    }
    return theirs->body;
}

#else  // the core

namespace {

Context g_context{};
bool g_started = false;

bool start(const Context& context) noexcept {
    if (g_started) {
        return true;
    }
    set_namespace(context.module_dict, context.builtins_dict);
    adopt_builtins(context.builtins);
    g_context = context;
    if (!runtime_ready()) {
        return false;
    }
    g_started = true;
    return true;
}

Api g_api{};

PyModuleDef module_def = single_phase_module(kModuleName);

PyObject* g_module = nullptr;

PyObject* init() noexcept {
    if (g_module != nullptr) {
        return Py_NewRef(g_module);
    }
    g_api = Api{kAbi, own_tables(), start};
    Ref module = Ref::steal(PyModule_Create(&module_def));
    Ref capsule = Ref::steal(PyCapsule_New(&g_api, kCapsuleName, nullptr));
    if (!module || !capsule ||
        PyDict_SetItemString(PyModule_GetDict(module.get()), "_api", capsule.get()) < 0) {
        return nullptr;
    }
    g_module = Py_NewRef(module.get());  // kept for the process
    return module.release();
}

}  // namespace

const FunctionDecl* decl_of(PyObject* obj) noexcept {
    if (!g_started) {
        return nullptr;
    }
    const FunctionDecl* frames = g_context.decl_of(obj);
    if (frames == nullptr) {
        return nullptr;
    }
    // The encoders ask this for every nested list: the last answer is kept.
    static const FunctionDecl* last_asked = nullptr;
    static const FunctionDecl* last_answer = nullptr;
    if (frames != last_asked) {
        last_answer = translate(frames, g_context.tables, own_tables());
        last_asked = frames;
    }
    return last_answer;
}

#endif

}  // namespace vantro::core

#if !defined(VANTRO_FRAME)
// The core's entry point, exported explicitly like the frame's.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vantro_core(void) {
    return vantro::core::init();
}
#endif
