// The floor: the least I/O that a safe in-place edit of FILE can cost, with
// no scan at all. It makes FILE.bak a byte-exact copy (copy_file_range, so
// that a file system that can share extents does so; read and write where
// the kernel cannot copy), gives it the file's times and makes it and its
// name durable, then reads FILE once in 1 MiB chunks. Given REPLACE and a
// list of offsets, it puts REPLACE at each offset while the chunk holding it
// is in memory and writes back only the 4 KiB blocks that changed, then
// gives FILE its old times again. A whole run of bytepatch costs this plus
// its scan, its checks and its dialogue.
//
// usage: floor FILE [REPLACE OFFSETS]
//   OFFSETS is a text file of decimal byte offsets, one a line, ascending,
//   where REPLACE goes; the offsets come from whoever made FILE, so that
//   the floor needs no scan to make the same edit as the tools it is
//   measured against.
//
// Deliberately self-contained: it must keep building while the program's
// own sources change under it.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t CHUNK = size_t{1} << 20;
const size_t BLOCK = 4096;

[[noreturn]] void fail(const char *what, const std::string &path)
{
    int error = errno;
    fprintf(stderr, "floor: %s %s: %s\n", what, path.c_str(), error != 0 ? strerror(error) : "failed");
    exit(1);
}

int open_without_atime(const char *path, int flags)
{
    // Only the owner may read without moving the access time, as in the
    // program; anyone else reads the ordinary way.
    int descriptor = open(path, flags | O_NOATIME);
    if (descriptor < 0 && errno == EPERM)
        descriptor = open(path, flags);
    return descriptor;
}

bool read_at(int descriptor, unsigned char *data, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t done = pread(descriptor, data, size, at);
        if (done <= 0) {
            if (done == 0)
                errno = 0;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
        at += done;
    }
    return true;
}

bool write_at(int descriptor, const unsigned char *data, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t done = pwrite(descriptor, data, size, at);
        if (done <= 0) {
            if (done == 0)
                errno = 0;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
        at += done;
    }
    return true;
}

// The kernel copies (or shares extents) where it can; where it refuses the
// call outright, a plain copy through one chunk of memory does the same.
void copy_file(int from, int to, off_t size, unsigned char *buffer, const std::string &path)
{
    off_t copied = 0;
    bool kernel_copies = true;
    while (copied < size) {
        if (kernel_copies) {
            off_t from_at = copied;
            off_t to_at = copied;
            ssize_t done = copy_file_range(from, &from_at, to, &to_at, static_cast<size_t>(size - copied), 0);
            if (done > 0) {
                copied += done;
                continue;
            }
            bool refused = done < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                                        errno == EOPNOTSUPP || errno == EPERM);
            if (!refused || copied != 0) {
                if (done == 0)
                    errno = 0;
                fail("copy to", path);
            }
            kernel_copies = false;
        }
        size_t step = static_cast<size_t>(size - copied) < CHUNK ? static_cast<size_t>(size - copied) : CHUNK;
        if (!read_at(from, buffer, step, copied) || !write_at(to, buffer, step, copied))
            fail("copy to", path);
        copied += static_cast<off_t>(step);
    }
}

std::vector<off_t> read_offsets(const char *path, off_t file_size, size_t length)
{
    FILE *stream = fopen(path, "r");
    if (stream == nullptr)
        fail("open", path);
    std::vector<off_t> offsets;
    unsigned long long value = 0;
    int got;
    while ((got = fscanf(stream, "%llu", &value)) == 1) {
        // Ascending and apart, as a leftmost scan finds them, and inside the
        // file: anything else is a broken list, not an edit to make.
        off_t at = static_cast<off_t>(value);
        bool inside = value <= static_cast<unsigned long long>(file_size) &&
                      static_cast<off_t>(length) <= file_size - at;
        bool apart = offsets.empty() || at >= offsets.back() + static_cast<off_t>(length);
        if (!inside || !apart) {
            errno = 0;
            fail("bad offset in", path);
        }
        offsets.push_back(at);
    }
    if (got != EOF || ferror(stream)) {
        errno = 0;
        fail("read", path);
    }
    fclose(stream);
    return offsets;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: floor FILE [REPLACE OFFSETS]\n");
        return 64;
    }
    const std::string path = argv[1];
    const std::string backup = path + ".bak";
    const char *replace = argc == 4 ? argv[2] : "";
    const size_t length = strlen(replace);

    int source = open_without_atime(path.c_str(), O_RDONLY);
    if (source < 0)
        fail("open", path);
    struct stat status;
    if (fstat(source, &status) != 0)
        fail("stat", path);
    const off_t size = status.st_size;
    std::vector<off_t> offsets;
    if (argc == 4) {
        if (length == 0) {
            errno = 0;
            fail("empty replacement for", path);
        }
        offsets = read_offsets(argv[3], size, length);
    }
    unsigned char *buffer = static_cast<unsigned char *>(aligned_alloc(BLOCK, CHUNK));
    if (buffer == nullptr)
        fail("allocate a chunk for", path);

    // The backup is complete, timed and durable, name included, before the
    // file is opened for writing.
    int copy = open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (copy < 0)
        fail("create", backup);
    copy_file(source, copy, size, buffer, backup);
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(copy, times) != 0)
        fail("set the times of", backup);
    if (fsync(copy) != 0)
        fail("sync", backup);
    if (close(copy) != 0)
        fail("close", backup);
    std::string directory = ".";
    size_t slash = backup.rfind('/');
    if (slash != std::string::npos)
        directory = slash == 0 ? "/" : backup.substr(0, slash);
    int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        fail("open", directory);
    // A file system that cannot sync a directory says so with EINVAL.
    if ((fsync(folder) != 0 && errno != EINVAL) || close(folder) != 0)
        fail("sync", directory);

    int target = -1;
    if (!offsets.empty()) {
        target = open(path.c_str(), O_WRONLY);
        if (target < 0)
            fail("open for writing", path);
    }
    size_t next = 0;
    bool dirty[CHUNK / BLOCK];
    for (off_t chunk = 0; chunk < size; chunk += static_cast<off_t>(CHUNK)) {
        size_t step = static_cast<size_t>(size - chunk) < CHUNK ? static_cast<size_t>(size - chunk) : CHUNK;
        if (!read_at(source, buffer, step, chunk))
            fail("read", path);
        if (next == offsets.size())
            continue;
        // An occurrence may straddle two chunks; each chunk takes its part,
        // and the one that takes the last byte moves on to the next.
        memset(dirty, 0, sizeof dirty);
        bool any = false;
        off_t end = chunk + static_cast<off_t>(step);
        for (size_t i = next; i < offsets.size() && offsets[i] < end; ++i) {
            off_t from = offsets[i] > chunk ? offsets[i] : chunk;
            off_t to = offsets[i] + static_cast<off_t>(length) < end ? offsets[i] + static_cast<off_t>(length) : end;
            memcpy(buffer + (from - chunk), replace + (from - offsets[i]), static_cast<size_t>(to - from));
            for (off_t block = (from - chunk) / static_cast<off_t>(BLOCK);
                 block <= (to - 1 - chunk) / static_cast<off_t>(BLOCK); ++block)
                dirty[block] = true;
            any = true;
            if (offsets[i] + static_cast<off_t>(length) <= end)
                next = i + 1;
        }
        if (!any)
            continue;
        // Neighbouring changed blocks go out in one call: the least the
        // kernel can be asked to do for them.
        size_t blocks = (step + BLOCK - 1) / BLOCK;
        for (size_t first = 0; first < blocks;) {
            if (!dirty[first]) {
                ++first;
                continue;
            }
            size_t last = first;
            while (last + 1 < blocks && dirty[last + 1])
                ++last;
            size_t bytes = (last + 1) * BLOCK < step ? (last + 1 - first) * BLOCK : step - first * BLOCK;
            if (!write_at(target, buffer + first * BLOCK, bytes, chunk + static_cast<off_t>(first * BLOCK)))
                fail("write", path);
            first = last + 1;
        }
    }
    if (target >= 0) {
        if (futimens(target, times) != 0)
            fail("set the times of", path);
        if (close(target) != 0)
            fail("close", path);
    }
    close(source);
    free(buffer);
    return 0;
}
