#include "platform.h"

#include <errno.h>
#include <string.h>

#ifdef _WIN32

#include <io.h>
#include <sys/stat.h>
#include <sys/utime.h>
#include <windows.h>

bool file_status(const char *path, file_kind *kind, file_times *times)
{
    struct _stat64 status;
    if (_stat64(path, &status) != 0)
        return false;
    if ((status.st_mode & _S_IFMT) == _S_IFDIR)
        *kind = KIND_DIRECTORY;
    else if ((status.st_mode & _S_IFMT) == _S_IFIFO)
        *kind = KIND_FIFO_OR_SOCKET;
    else
        *kind = KIND_REGULAR;
    times->access = status.st_atime;
    times->modification = status.st_mtime;
    return true;
}

bool path_exists(const char *path)
{
    // Only a clear "not there" counts as free: any other failure may hide
    // an earlier backup.
    struct _stat64 status;
    return _stat64(path, &status) == 0 || errno != ENOENT;
}

bool same_file(const char *, const char *)
{
    return false;
}

FILE *open_for_reading(const char *path)
{
    FILE *stream = fopen(path, "rb");
    if (stream == nullptr)
        return nullptr;
    // All ones as the access time tells Windows to leave it alone for
    // whatever this handle does; where that is refused, reading goes on.
    FILETIME keep;
    keep.dwLowDateTime = 0xFFFFFFFF;
    keep.dwHighDateTime = 0xFFFFFFFF;
    SetFileTime(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), nullptr, &keep, nullptr);
    return stream;
}

int64_t stream_size(FILE *stream)
{
    if (_fseeki64(stream, 0, SEEK_END) != 0)
        return -1;
    int64_t end = _ftelli64(stream);
    if (_fseeki64(stream, 0, SEEK_SET) != 0)
        return -1;
    return end;
}

bool set_stream_times(FILE *stream, const file_times *times)
{
    struct __utimbuf64 stamp;
    stamp.actime = times->access;
    stamp.modtime = times->modification;
    return _futime64(_fileno(stream), &stamp) == 0;
}

bool sync_stream(FILE *stream)
{
    return _commit(_fileno(stream)) == 0;
}

bool sync_parent_directory(const char *)
{
    return true;
}

void advise_large_block(void *, size_t)
{
}

#else

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool file_status(const char *path, file_kind *kind, file_times *times)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    if (S_ISDIR(status.st_mode))
        *kind = KIND_DIRECTORY;
    else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        *kind = KIND_FIFO_OR_SOCKET;
    else
        *kind = KIND_REGULAR;
    times->access = status.st_atime;
    times->modification = status.st_mtime;
    return true;
}

bool path_exists(const char *path)
{
    // Only a clear "not there" counts as free: any other failure may hide
    // an earlier backup.
    struct stat status;
    return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool same_file(const char *first, const char *second)
{
    struct stat one;
    struct stat other;
    return stat(first, &one) == 0 && stat(second, &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

FILE *open_for_reading(const char *path)
{
    // Only the owner (or a privileged user) may read without touching the
    // access time; anyone else reads the ordinary way.
    int descriptor = open(path, O_RDONLY | O_NOATIME);
    if (descriptor < 0 && errno == EPERM)
        descriptor = open(path, O_RDONLY);
    if (descriptor < 0)
        return nullptr;
    FILE *stream = fdopen(descriptor, "rb");
    if (stream == nullptr)
        close(descriptor);
    return stream;
}

int64_t stream_size(FILE *stream)
{
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    int64_t end = ftello(stream);
    if (fseeko(stream, 0, SEEK_SET) != 0)
        return -1;
    return end;
}

bool set_stream_times(FILE *stream, const file_times *times)
{
    struct timespec stamps[2];
    stamps[0].tv_sec = static_cast<time_t>(times->access);
    stamps[0].tv_nsec = 0;
    stamps[1].tv_sec = static_cast<time_t>(times->modification);
    stamps[1].tv_nsec = 0;
    return futimens(fileno(stream), stamps) == 0;
}

bool sync_stream(FILE *stream)
{
    return fsync(fileno(stream)) == 0;
}

bool sync_parent_directory(const char *path)
{
    char directory[8192];
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(directory, ".");
    } else {
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= sizeof directory)
            return false;
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    int descriptor = open(directory, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return false;
    // Some file systems cannot sync a directory at all and say so with
    // EINVAL; there is nothing more to make durable on them.
    bool synced = fsync(descriptor) == 0 || errno == EINVAL;
    bool closed = close(descriptor) == 0;
    return synced && closed;
}

void advise_large_block(void *block, size_t size)
{
    // Filling a fresh block of hundreds of MiB costs more in page faults than
    // in copying; huge pages take most of that away. Only whole pages inside
    // the block may be advised.
    const uintptr_t page = 4096;
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
#ifdef MADV_HUGEPAGE
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)start;
    (void)end;
#endif
}

#endif
