// File-system steps of a download that need no interpreter (see
// file_system.hpp): random bits, the temporary file, flushes to storage, and
// the identity-keeping commit.
#include "model_client/file_system.hpp"

#include <Python.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

namespace vantro::file_system {

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {  // GCOVR_EXCL_BR_LINE: every caller resets a descriptor it does not hold
        ::close(fd_);
    }
    fd_ = fd;
}

int Fd::close() noexcept {
    if (fd_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close fails (EINTR too): it
    // is never closed twice.  An interrupted close has still released it,
    // and what was written was flushed before: as os.close, EINTR is no
    // failure.
    return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR ? 0 : errno;
}

namespace {

constexpr std::size_t kCopyBufferSize = 1 << 20;

/// Whether a failed flush only says that this file cannot be flushed.
bool refused_flush(int error) noexcept {
#if EOPNOTSUPP != ENOTSUP
    if (error == EOPNOTSUPP) {
        return true;
    }
#endif
    return error == EINVAL || error == ENOTSUP || error == EROFS;
}

/// open(path, flags, mode), made again when a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// A writable copy of a text, freed on scope exit; `data` null when no
/// memory was left.
struct PathCopy {
    explicit PathCopy(const char* path) noexcept
        : size(std::strlen(path)), data(static_cast<char*>(PyMem_RawMalloc(size + 1))) {
        if (data != nullptr) {
            std::memcpy(data, path, size + 1);
        }
    }
    PathCopy(const PathCopy&) = delete;
    PathCopy& operator=(const PathCopy&) = delete;
    ~PathCopy() { PyMem_RawFree(data); }
    /// Cuts the last component off the absolute, normalised path (as
    /// os.path.abspath gives it); false at "/".
    bool cut_last() noexcept {
        const char* slash = std::strrchr(data, '/');
        // A relative path ends where its last component does.
        if (slash == nullptr || size == 1) {  // GCOVR_EXCL_BR_LINE: the paths are absolute
            return false;
        }
        size = slash == data ? 1 : static_cast<std::size_t>(slash - data);
        data[size] = '\0';
        return true;
    }

    std::size_t size;
    char* data;
};

/// Whether renaming `temporary` over the existing `target` keeps the
/// target's identity: a regular file with a single link, whose owner, group
/// and mode the temporary file has been given.  0 with the answer in
/// `keeps`, or the errno of a failed step (whose path goes to `failed`).
int rename_keeps_identity(const char* target, const char* temporary, bool& keeps,
                          const char*& failed) noexcept {
    keeps = false;
    struct stat old_file;
    if (::stat(target, &old_file) != 0) {
        failed = target;
        return errno;
    }
    if (old_file.st_nlink != 1 || !S_ISREG(old_file.st_mode)) {
        return 0;
    }
    struct stat new_file;
    failed = temporary;
    if (::stat(temporary, &new_file) != 0) {
        return errno;
    }
    if ((new_file.st_uid != old_file.st_uid || new_file.st_gid != old_file.st_gid) &&
        ::chown(temporary, old_file.st_uid, old_file.st_gid) != 0) {
        return 0;  // an owner this process cannot give
    }
    // After chown, which may clear the set-id bits.
    if (::chmod(temporary, old_file.st_mode & 07777) != 0 || ::stat(temporary, &new_file) != 0) {
        return errno;
    }
    keeps = new_file.st_uid == old_file.st_uid && new_file.st_gid == old_file.st_gid &&
            (new_file.st_mode & 07777) == (old_file.st_mode & 07777);
    return 0;
}

/// Reserves room for `size` bytes from the start of `fd` without changing
/// its content or size, where the file system can.  0, or the errno that
/// says the room is not there (a full disk, a quota, the size limit).
int reserve(int fd, off_t size) noexcept {
#ifdef FALLOC_FL_KEEP_SIZE
    int result = 0;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return errno;
    }
#else
    (void)fd;
    (void)size;
#endif
    return 0;  // reserved, or not a thing this file system does
}

/// Copies every byte of `from` into the existing file `to`, overwriting it
/// from its start and cutting it to the new length.  The room the copy
/// needs is reserved first, so that on a full disk the copy fails before
/// the target has changed; the copy is flushed to storage before it counts.
/// 0, or the errno of the failed step, with `failed` set when it was
/// opening a file.
int copy_into(const char* from, const char* to, const char*& failed) noexcept {
    Fd in(open_retrying(from, O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (in.get() < 0 || ::fstat(in.get(), &status) != 0) {
        failed = from;
        return errno;
    }
    // Without waiting: a target that became a pipe with no reader since it
    // was looked at fails here (ENXIO) rather than blocking the download.
    Fd out(open_retrying(to, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (out.get() < 0) {
        failed = to;
        return errno;
    }
    if (const int error = reserve(out.get(), status.st_size); error != 0) {
        return error;
    }
    struct Buffer {
        char* data = static_cast<char*>(PyMem_RawMalloc(kCopyBufferSize));
        ~Buffer() { PyMem_RawFree(data); }
    } buffer;
    if (buffer.data == nullptr) {
        return kNoMemory;  // before the first write: the target as it was
    }
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data, kCopyBufferSize);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data + done, n - done);
            if (w < 0 && errno != EINTR) {
                return errno;
            }
            done += w > 0 ? w : 0;
        }
    }
    int cut = 0;
    do {
        cut = ::ftruncate(out.get(), status.st_size);
    } while (cut != 0 && errno == EINTR);
    if (cut != 0) {
        return errno;
    }
    // The target stays this file: its data is what must reach storage.
    if (const int error = flush(out.get(), true); error != 0) {
        return error;
    }
    return out.close();
}

}  // namespace

int create_exclusive(const char* path, bool owner_only, Fd& fd) noexcept {
    const mode_t mode = owner_only ? S_IRUSR | S_IWUSR : 0666;
    fd.reset(open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        return errno;
    }
    // The umask may have taken bits that the owner needs.
    if (owner_only && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
        return errno;
    }
    return 0;
}

int flush(int fd, bool data_only) noexcept {
    int result = 0;
    do {
#if defined(__linux__)
        result = data_only ? ::fdatasync(fd) : ::fsync(fd);
#else
        (void)data_only;
        result = ::fsync(fd);
#endif
    } while (result != 0 && errno == EINTR);
    return result == 0 || refused_flush(errno) ? 0 : errno;
}

int flush_directory(const char* path) noexcept {
    Fd directory(open_retrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        // A directory that may be written but not read (mode 0300): its
        // entries cannot be flushed from here, and the download stands.
        return errno == EACCES || errno == EPERM ? 0 : errno;
    }
    if (const int error = flush(directory.get(), false); error != 0) {
        return error;
    }
    return directory.close();
}

int missing_levels(const char* path) noexcept {
    PathCopy dir(path);
    if (dir.data == nullptr) {
        return kNoMemory;
    }
    int levels = 0;
    struct stat status;
    while (::stat(dir.data, &status) != 0 && errno == ENOENT && dir.cut_last()) {
        ++levels;
    }
    return levels;
}

int flush_parents(const char* path, int levels) noexcept {
    PathCopy dir(path);
    if (dir.data == nullptr) {
        return kNoMemory;
    }
    for (int i = 0; i < levels && dir.cut_last(); ++i) {
        if (const int error = flush_directory(dir.data); error != 0) {
            return error;
        }
    }
    return 0;
}

int file_type(const char* path, mode_t& type) noexcept {
    struct stat status;
    if (::stat(path, &status) != 0) {
        return errno;
    }
    type = status.st_mode & S_IFMT;
    return 0;
}

int check_writable(const char* path) noexcept {
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int commit_existing(const char* from, const char* to, bool& keeps, const char*& failed) noexcept {
    int error = rename_keeps_identity(to, from, keeps, failed);
    if (error == ENOENT && failed == to) {
        keeps = true;  // the target went away meanwhile: nothing to keep
        return 0;
    }
    if (error != 0 || keeps) {
        return error;
    }
    error = copy_into(from, to, failed);
    if (error == 0) {
        // The body is in the target; a temporary file that cannot be
        // removed does not undo that.
        ::unlink(from);
    }
    return error;
}

uint64_t random_bits() noexcept {
    uint64_t bits = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, &bits, sizeof bits);
        ::close(fd);
        if (n == static_cast<ssize_t>(sizeof bits)) {
            return bits;
        }
    }
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    uint64_t z = static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                 (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
    // splitmix64's finaliser
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace vantro::file_system
