// File-system steps of a download that need no interpreter: random bits
// for temporary names, and committing a complete temporary file over an
// existing target without changing which file the target is.  Nothing here
// touches Python objects, so these run with the interpreter's lock released.
#pragma once

#include <cstdint>

namespace vantro::file_system {

/// 64 bits from the system's random source; where /dev/urandom cannot be
/// read, bits mixed from the clock, the process and a counter (the
/// exclusive creation of a temporary file still catches any collision).
uint64_t random_bits() noexcept;

/// Commits the complete file `from` over the existing file `to`: renaming
/// is left to the caller when that keeps the target's identity (`keeps`
/// set: a single link, and the owner, group and mode given to `from`);
/// otherwise the body is copied into `to` in place and `from` removed.
/// 0, or the errno of the failed step, whose path (`from` or `to`) goes to
/// `failed` when the step concerned one file.
[[nodiscard]] int commit_existing(const char* from, const char* to, bool& keeps,
                                  const char*& failed) noexcept;

}  // namespace vantro::file_system
