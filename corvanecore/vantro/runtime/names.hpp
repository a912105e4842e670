// The module's texts: every name it looks up in its namespace, every
// attribute and method it reads or calls, every keyword it passes and every
// fixed text it hands to Python code, each written once, in one table.
//
// `Name::x` and `KwNames::x` are slots known when the library is compiled.
// Each module state interns the whole table when it is made (state.hpp), so
// every load of the module, in every interpreter, has texts of its own; the
// code reads a slot from the state it was given: `st[Name::requests]`.
#pragma once

#include <cstddef>
#include <cstdint>

// clang-format off
/// X(slot, text): one line per text.
#define VANTRO_NAMES(X)                                                          \
    /* Module globals, looked up in the namespace at each use */                 \
    X(requests, "requests")                                                      \
    X(time, "time")                                                              \
    X(logging, "logging")                                                        \
    X(os, "os")                                                                  \
    X(json, "json")                                                              \
    X(random, "random")                                                          \
    X(config, "config")                                                          \
    X(VantroProgress, "VantroProgress")                                          \
    X(NewConnectionError, "NewConnectionError")                                  \
    X(InvalidDataError, "InvalidDataError")                                      \
    X(VantroClientException, "VantroClientException")                            \
    X(prepare_data_payload, "prepare_data_payload")                              \
    X(list_to_str, "list_to_str")                                                \
    X(prepare_data_payload_proxy, "prepare_data_payload_proxy")                  \
    /* Loading: the imports, the classes, the built-ins fixed at load */         \
    X(Dict, "Dict")                                                              \
    X(typing, "typing")                                                          \
    X(systemutils_module, "corvanecore.systemutils")                             \
    X(messages_module, "corvanecore.messages")                                   \
    X(urllib3_exceptions_module, "urllib3.exceptions")                           \
    X(builtins_module, "builtins")                                               \
    X(Response, "Response")                                                      \
    X(VantroClient, "VantroClient")                                              \
    X(ProxyClient, "ProxyClient")                                                \
    X(dunder_module, "__module__")                                               \
    X(dunder_qualname, "__qualname__")                                           \
    X(dunder_doc, "__doc__")                                                     \
    X(dunder_builtins, "__builtins__")                                           \
    X(dunder_path, "__path__")                                                   \
    X(staticmethod, "staticmethod")                                              \
    X(open, "open")                                                              \
    X(OSError, "OSError")                                                        \
    X(IOError, "IOError")                                                        \
    /* Annotations and signatures */                                             \
    X(str, "str")                                                                \
    X(dict, "dict")                                                              \
    X(list, "list")                                                              \
    X(inspect, "inspect")                                                        \
    X(Parameter, "Parameter")                                                    \
    X(Signature, "Signature")                                                    \
    X(empty, "empty")                                                            \
    X(POSITIONAL_ONLY, "POSITIONAL_ONLY")                                        \
    X(POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD")                            \
    X(default_, "default")                                                       \
    X(annotation, "annotation")                                                  \
    /* Payload encoding */                                                       \
    X(meta, "__meta")                                                            \
    X(schema_name, "schema_name")                                                \
    X(name, "name")                                                              \
    X(endswith, "endswith")                                                      \
    X(KeyV3, "KeyV3")                                                            \
    X(params, "params")                                                          \
    X(items, "items")                                                            \
    X(true_text, "True")                                                         \
    X(false_text, "False")                                                       \
    /* Requests and answers */                                                   \
    X(address, "address")                                                        \
    X(status_code, "status_code")                                                \
    X(codes, "codes")                                                            \
    X(ok, "ok")                                                                  \
    X(text, "text")                                                              \
    X(get, "get")                                                                \
    X(post, "post")                                                              \
    X(delete_, "delete")                                                         \
    X(handle, "_handle")                                                         \
    X(dumps, "dumps")                                                            \
    X(data, "data")                                                              \
    X(slash, "/")                                                                \
    X(stacktrace, "stacktrace")                                                  \
    X(msg, "msg")                                                                \
    X(strip, "strip")                                                            \
    X(error, "error")                                                            \
    X(constant_response, "Response cannot be constant")                          \
    X(constant_response_message, "Cannot pass in constant response column to MLI") \
    X(not_enough_data, "Not enough data to create")                              \
    X(not_enough_data_message, "Not enough data to create nfold CV for MLI")     \
    /* Job tracking */                                                           \
    X(job, "job")                                                                \
    X(key, "key")                                                                \
    X(jobs, "jobs")                                                              \
    X(status, "status")                                                          \
    X(progress, "progress")                                                      \
    X(exception, "exception")                                                    \
    X(sleep, "sleep")                                                            \
    X(get_method, "_get")                                                        \
    X(info, "info")                                                              \
    X(format, "format")                                                          \
    X(dump, "dump")                                                              \
    X(sync, "sync")                                                              \
    X(type, "type")                                                              \
    X(vantro, "vantro")                                                          \
    X(done, "done")                                                              \
    X(jobs_prefix, "3/Jobs/")                                                    \
    X(created_status, "CREATED")                                                 \
    X(running_status, "RUNNING")                                                 \
    X(done_status, "DONE")                                                       \
    X(job_failed, "Job failed: ")                                                \
    X(line_feed, "\n")                                                           \
    X(preparing, "Preparing model interpretation... ")                           \
    X(progress_line, "Vantro process is {0:.0f}% done...")                       \
    /* Downloads */                                                              \
    X(path, "path")                                                              \
    X(stream, "stream")                                                          \
    X(iter_content, "iter_content")                                              \
    X(chunk_size, "chunk_size")                                                  \
    X(expanduser, "expanduser")                                                  \
    X(isdir, "isdir")                                                            \
    X(isfile, "isfile")                                                          \
    X(exists, "exists")                                                          \
    X(islink, "islink")                                                          \
    X(sep, "sep")                                                                \
    X(abspath, "abspath")                                                        \
    X(realpath, "realpath")                                                      \
    X(split, "split")                                                            \
    X(dirname, "dirname")                                                        \
    X(join, "join")                                                              \
    X(makedirs, "makedirs")                                                      \
    X(replace, "replace")                                                        \
    X(remove, "remove")                                                          \
    X(headers, "headers")                                                        \
    X(content_length, "Content-Length")                                          \
    X(content_encoding, "Content-Encoding")                                      \
    X(write, "write")                                                            \
    X(close, "close")                                                            \
    X(flush, "flush")                                                            \
    X(closefd, "closefd")                                                        \
    X(saved_to, "saved_to")                                                      \
    X(tilde, "~")                                                                \
    X(mode_write, "wb")                                                          \
    X(full_path_needed, "Must have full path to save to")                        \
    /* The proxy client */                                                       \
    X(java_launcher, "$JAVA_HOME/bin/java")                                      \
    X(expandvars, "expandvars")                                                  \
    X(colon, ":")                                                                \
    X(class_path_option, "-cp")                                                  \
    X(jar_option, "-jar")                                                        \
    X(empty_text, "")                                                            \
    X(getenv, "getenv")                                                          \
    X(environ, "environ")                                                        \
    X(make_command_args, "make_command_args")                                    \
    X(make_command_args_hdfs, "make_command_args_hdfs")                          \
    X(method, "method")                                                          \
    X(query, "query")                                                            \
    X(command, "command")                                                        \
    X(input, "input")                                                            \
    X(message, "message")                                                        \
    X(reason, "reason")                                                          \
    X(args, "args")                                                              \
    X(plotdata_jvm_args, "PLOTDATA_SERVER_JVM_ARGS")                             \
    X(plotdata_classpath, "PLOTDATA_SERVER_CLASSPATH")                           \
    X(plotdata_jar, "plotdata-server.jar")                                       \
    X(plotdata_main, "corvane.vis.pipe.PipeWrapper")                             \
    X(mli_jvm_args, "MLI_JVM_ARGS")                                              \
    X(mli_classpath, "MLI_CLASSPATH")                                            \
    X(scorer_jar, "vantro.jar")                                                  \
    X(scorer_main, "vantro.mli.utils.ScoringWrapper")                            \
    X(hdfs_app_jvm_args, "hdfs_app_jvm_args")                                    \
    X(hdfs_app_classpath, "hdfs_app_classpath")                                  \
    X(connector_jar, "corvane-lab-connectors.jar")                               \
    X(connector_returned_none, "HDFS Java Connector returned None")              \
    X(unable_to_connect, "Unable to connect to kintra")

/// X(slot, names...): the keyword names of one outward call, in order, for
/// vectorcall's keyword-names tuple.
#define VANTRO_KWNAMES(X)                                                        \
    X(params, Name::params)                                                      \
    X(data, Name::data)                                                          \
    X(json, Name::json)                                                          \
    X(params_stream, Name::params, Name::stream)                                 \
    X(chunk_size, Name::chunk_size)                                              \
    X(closefd, Name::closefd)                                                    \
    X(progress_msg_done, Name::progress, Name::msg, Name::done)                  \
    X(key_progress, Name::key, Name::progress)                                   \
    X(default_annotation, Name::default_, Name::annotation)
// clang-format on

namespace vantro {

/// A slot of the name table.
enum class Name : std::uint16_t {
// Keeps the slot and drops the text, so each table line becomes one enumerator. The slot must
// therefore be a valid C++ identifier, which is why "delete" and "default" sit under delete_ and
// default_, and "3/Jobs/" under jobs_prefix. Two lines with the same slot do not compile, since an
// enumerator cannot be declared twice.
#define VANTRO_NAME_SLOT(slot, text) slot,
    // Enumerators are numbered from 0 in table order: requests is 0, time 1, logging 2. kTexts is
    // expanded from the same table, so a slot's number is also the index of its text, and
    // inserting a line renumbers the slots after it in both places at once. Notes inside the table
    // have to be block comments: its lines are joined by backslashes before comments are removed,
    // so a line comment would swallow the rest of the table.
    VANTRO_NAMES(VANTRO_NAME_SLOT)
#undef VANTRO_NAME_SLOT
};

/// A slot of the keyword-names table.
enum class KwNames : std::uint16_t {
// The variadic part takes in the names of the call and discards them; X(params_stream,
// Name::params, Name::stream) leaves just params_stream here. The names themselves are used when
// kKeywords is built from the same table.
#define VANTRO_KWNAMES_SLOT(slot, ...) slot,
    // Numbered from 0 in table order, params being 0 and default_annotation 8, to match the
    // positions in kKeywords. Slots such as params, data and json exist in Name as well; both
    // enums are scoped, so the equal spellings do not clash.
    VANTRO_KWNAMES(VANTRO_KWNAMES_SLOT)
#undef VANTRO_KWNAMES_SLOT
};

namespace names {

/// The texts, in slot order.
inline constexpr const char* kTexts[] = {
#define VANTRO_NAME_TEXT(slot, text) text,
    VANTRO_NAMES(VANTRO_NAME_TEXT)
#undef VANTRO_NAME_TEXT
};
// Number of texts, and one more than the highest Name slot. It follows the table by itself: a new
// line adds an enumerator, an array element and one to this count. The division works because
// kTexts is a true array; on a plain pointer the same expression would give a wrong number.
inline constexpr std::size_t kCount = sizeof kTexts / sizeof kTexts[0];

/// The keyword names of one call.
struct Keywords {
    // Upper limit on the names of one call. The longest entry at present, progress_msg_done, has
    // three. A call with five keywords needs this raised first, and since each entry reserves room
    // for kMax names whatever it uses, raising it enlarges the whole kKeywords array.
    static constexpr std::size_t kMax = 4;
    // How many leading elements of names are in use, for example 2 for params_stream. Readers must
    // stop here: the unused elements are zero, and zero is not an empty mark but the valid slot
    // Name::requests, so reading on would yield extra "requests" keywords.
    std::size_t count;
    // Order matters. Vectorcall matches keyword values to names by position, so a caller using
    // progress_msg_done has to pass the values for progress, msg and done in exactly that
    // sequence. Swapping two names in the table without swapping the values at the call would hand
    // each value to the wrong keyword, with no compile error. Slots are stored, not texts, so the
    // spelling stays in the name table alone: Name::default_ stands for the keyword "default".
    Name names[kMax];
};

// Turns the argument list of one table line into a fixed-size entry and counts the names on the
// way, so no line has to state its own length. For key_progress the call is keywords(Name::key,
// Name::progress), which gives count 2 and the names key, progress and two zero fillers. It is
// constexpr because kKeywords is a compile-time constant.
template <typename... N>
constexpr Keywords keywords(N... n) {
    // Checked while compiling, for each entry of the table: one to four names pass, while a line
    // that gives a slot and no names, or five names, stops the build. An entry with count 0 would
    // describe a call without keywords, which needs no names tuple.
    static_assert(sizeof...(n) > 0 && sizeof...(n) <= Keywords::kMax);
    // Elements of names beyond the given ones are zero-initialised by the aggregate rules, which
    // is where the fillers come from. The braces also check the types: a scoped enum has no
    // implicit conversions, so an integer or a KwNames slot in the list does not compile.
    return Keywords{sizeof...(n), {n...}};
}

/// The keyword names, in slot order.
inline constexpr Keywords kKeywords[] = {
#define VANTRO_KWNAMES_ENTRY(slot, ...) keywords(__VA_ARGS__),
    VANTRO_KWNAMES(VANTRO_KWNAMES_ENTRY)
#undef VANTRO_KWNAMES_ENTRY
};
// Number of keyword entries, nine with the present table, and one more than the highest KwNames
// slot. Like kCount it is derived from the array, so a new line in VANTRO_KWNAMES needs no change
// here.
inline constexpr std::size_t kKeywordsCount = sizeof kKeywords / sizeof kKeywords[0];

// Compares the characters, not the pointers: whether two equal string literals share one address
// is left to the compiler, so an address test could miss a repeated text. The loop is written out
// because std::strcmp cannot be used portably in a constant expression. Both arguments must be
// non-null and end in a null character.
constexpr bool same_text(const char* a, const char* b) {
    // Testing only a for its end is enough. If b ends first, its null character differs from the
    // character in a and the second condition stops the loop, so neither pointer runs past its
    // terminator.
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // The loop stops at a difference or at the end of a, and this tells the two apart: the
    // characters are equal here only when both texts ended together. With "job" and "jobs" three
    // characters match, then the null character meets 's' and the result is false, so a text that
    // is a prefix of another counts as different.
    return *a == *b;
}

/// Whether every text of the table is written once.
constexpr bool each_text_once() {
    // Takes each text in turn as the first of a pair; for the last one the inner loop has nothing
    // left to do. The work grows with the square of the table's size, and all of it is done by the
    // compiler, which limits the steps of a constant evaluation, so a very much larger table could
    // reach that limit.
    for (std::size_t i = 0; i < kCount; ++i) {
        // Starts after i because a text compared with itself would match at once and fail the
        // check, and because the pairs with smaller indices were compared in earlier rounds. For i
        // = 0, "requests" is compared with "time" and everything after it.
        for (std::size_t j = i + 1; j < kCount; ++j) {
            // Looks at the texts alone, since repeated slots are already refused by the enum. Case
            // counts: "Dict" and "dict", or "DONE" and "done", are different Python strings and
            // may both be in the table.
            if (same_text(kTexts[i], kTexts[j])) {
                // One match settles the answer, but which pair matched is lost, so the build error
                // cannot name it; the text added last is the place to look.
                return false;
            }
        }
    }
    return true;
}
// A text needed in a second role has to reuse its existing slot instead of getting a line of its
// own. Name::json, for example, is listed with the module globals and also serves as a keyword
// name in KwNames::json. The check runs at compile time and costs nothing when the library is
// loaded.
static_assert(each_text_once(), "a text is in the name table twice");

}  // namespace names

// A scoped enum does not convert to an integer by itself, so this is the explicit step from a slot
// to an array index: slot(Name::time) is 1, and kTexts[1] is "time". For every slot named in the
// table the result is below kCount.
constexpr std::size_t slot(Name n) noexcept { return static_cast<std::size_t>(n); }
// Index into kKeywords, not kTexts. The same spelling gives different numbers in the two enums:
// slot(KwNames::json) is 2, slot(Name::json) is 4. Both overloads return a plain std::size_t, so
// once converted the compiler can no longer tell them apart; convert at the point of indexing and
// check it against kKeywordsCount, not kCount.
constexpr std::size_t slot(KwNames k) noexcept { return static_cast<std::size_t>(k); }

}  // namespace vantro
