// File-system steps of a download that need no interpreter: random bits
// for temporary names, creating the temporary file, flushing files and
// directories to storage, and committing a complete temporary file over an
// existing target without changing which file the target is.  Nothing here
// touches Python objects, so these run with the interpreter's lock released;
// their memory comes from the interpreter's raw allocator (PyMem_RawMalloc),
// which needs no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>

namespace vantro::file_system {

/// What a step returns in place of an errno when it could not allocate the
/// memory it needs (negative: no errno has this value).  A caller raises
/// MemoryError for it, as the interpreter does, not an OSError.
inline constexpr int kNoMemory = -1;

/// An owned file descriptor.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept;
    /// Closes the descriptor; 0, or the errno of a failed close.
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

/// 64 bits from the system's random source; where /dev/urandom cannot be
/// read, bits mixed from the clock, the process and a counter (the
/// exclusive creation of a temporary file still catches any collision).
uint64_t random_bits() noexcept;

/// Creates the new file `path` exclusively, open for writing: with the mode
/// open(path, "xb") gives (0666 less the umask), or with `owner_only`
/// readable and writable by its owner alone (0600, whatever the umask).
/// 0 with the descriptor in `fd`, or the errno of the failed step.  A file
/// created is still there when a later step fails (the caller removes it).
[[nodiscard]] int create_exclusive(const char* path, bool owner_only, Fd& fd) noexcept;

/// Flushes the file `fd` to its storage: its data and, unless `data_only`,
/// its metadata (fsync, or fdatasync where the system has it).  0, or the
/// errno of the failed flush; a file that cannot be flushed (EINVAL,
/// ENOTSUP, EROFS: a special file, some file systems) counts as flushed.
[[nodiscard]] int flush(int fd, bool data_only) noexcept;

/// Flushes the entries of the directory `path` (a rename or a new name in
/// it) to storage.  0, or the errno of the failed flush; a directory this
/// process may not open for reading, or that cannot be flushed, counts as
/// flushed.
[[nodiscard]] int flush_directory(const char* path) noexcept;

/// How many trailing components of the absolute directory `path` do not
/// exist yet (0 when it exists): the directories that creating it makes.
/// kNoMemory when the copy of the path it works on cannot be made.
[[nodiscard]] int missing_levels(const char* path) noexcept;

/// Flushes the parents of the `levels` trailing components of the
/// absolute directory `path`, from `path`'s parent upwards: after those
/// directories were made, their names are then on storage.  0, the errno
/// of the first failed flush, or kNoMemory.
[[nodiscard]] int flush_parents(const char* path, int levels) noexcept;

/// The file type of `path` (its st_mode & S_IFMT, symlinks followed) in
/// `type`: 0, or the errno of the failed stat.
[[nodiscard]] int file_type(const char* path, mode_t& type) noexcept;

/// Whether this process may write the existing file `path` (faccessat with
/// the effective ids): 0, ENOENT when there is no such file, or the errno
/// of the refusal.
[[nodiscard]] int check_writable(const char* path) noexcept;

/// Commits the complete file `from` over the existing file `to`: renaming
/// is left to the caller when that keeps the target's identity (`keeps`
/// set: a single link, and the owner, group and mode given to `from`);
/// otherwise the body is copied into `to` in place, flushed to storage,
/// and `from` removed.  0, or the errno of the failed step, whose path
/// (`from` or `to`) goes to `failed` when the step concerned one file, or
/// kNoMemory when the copy buffer cannot be allocated (the target as it
/// was).
[[nodiscard]] int commit_existing(const char* from, const char* to, bool& keeps,
                                  const char*& failed) noexcept;

}  // namespace vantro::file_system
