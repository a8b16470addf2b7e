// Yardsticks for editing a large sparse file, against which bytepatch is
// measured by sparse_run.sh, and the check of what an edit left behind.
//
//   sparse_yardsticks data FILE
//       reads only the data ranges of FILE (SEEK_DATA / SEEK_HOLE), 1 MiB at
//       a time: the least reading that can find every occurrence of a find
//       string holding a byte other than zero.
//   sparse_yardsticks whole FILE
//       reads every byte of FILE, holes included, 1 MiB at a time: what a
//       tool that knows nothing of holes has to read.
//   sparse_yardsticks clone-edit FILE REPLACE OFFSET...
//       the least safe edit: FILE.bak made as a reflink of FILE (FICLONE,
//       created exclusively), then REPLACE written at each OFFSET, with no
//       sync, no times kept and no search (the offsets are given).
//   sparse_yardsticks digest FILE
//       prints "size allocated digest": the size, the bytes in data ranges,
//       and a digest of the content that a hole and written zeros give
//       alike, taken from the data ranges alone, so that a 16 GiB file is
//       checked in the time of its data.
//
// Self-contained, like the floor: it must measure the same thing before and
// after the program's sources change.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t CHUNK = size_t{1} << 20;

[[noreturn]] void fail(const char *what, const std::string &path)
{
    int error = errno;
    fprintf(stderr, "sparse_yardsticks: %s %s: %s\n", what, path.c_str(), error != 0 ? strerror(error) : "failed");
    exit(1);
}

struct data_range {
    off_t start;
    off_t end;
};

// The data ranges of the file in order; a file system that cannot tell
// holes reports the whole file as one range, as lseek promises.
std::vector<data_range> data_ranges(int descriptor, off_t size, const std::string &path)
{
    std::vector<data_range> ranges;
    off_t at = 0;
    while (at < size) {
        off_t start = lseek(descriptor, at, SEEK_DATA);
        if (start < 0) {
            if (errno == ENXIO)
                break;
            fail("find the data of", path);
        }
        off_t end = lseek(descriptor, start, SEEK_HOLE);
        if (end < 0)
            fail("find the holes of", path);
        ranges.push_back({start, end});
        at = end;
    }
    return ranges;
}

off_t size_of(int descriptor, const std::string &path)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        fail("stat", path);
    return status.st_size;
}

// Reads [start, end) in chunks, handing each to use(data, length, offset).
template <typename Use>
void read_range(int descriptor, off_t start, off_t end, std::vector<unsigned char> &buffer, const std::string &path,
                Use use)
{
    for (off_t at = start; at < end;) {
        size_t want = static_cast<size_t>(end - at) < buffer.size() ? static_cast<size_t>(end - at) : buffer.size();
        ssize_t done = pread(descriptor, buffer.data(), want, at);
        if (done <= 0) {
            if (done == 0)
                errno = 0;
            fail("read", path);
        }
        use(buffer.data(), static_cast<size_t>(done), at);
        at += done;
    }
}

int open_for_reading(const std::string &path)
{
    int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0)
        fail("open", path);
    return descriptor;
}

int read_data(const std::string &path)
{
    int descriptor = open_for_reading(path);
    std::vector<unsigned char> buffer(CHUNK);
    for (const data_range &range : data_ranges(descriptor, size_of(descriptor, path), path))
        read_range(descriptor, range.start, range.end, buffer, path, [](const unsigned char *, size_t, off_t) {});
    close(descriptor);
    return 0;
}

int read_whole(const std::string &path)
{
    int descriptor = open_for_reading(path);
    std::vector<unsigned char> buffer(CHUNK);
    read_range(descriptor, 0, size_of(descriptor, path), buffer, path, [](const unsigned char *, size_t, off_t) {});
    close(descriptor);
    return 0;
}

int clone_edit(const std::string &path, const std::string &replace, char **offsets, int count)
{
    int source = open(path.c_str(), O_RDWR);
    if (source < 0)
        fail("open", path);
    const std::string backup = path + ".bak";
    int copy = open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (copy < 0)
        fail("create", backup);
    if (ioctl(copy, FICLONE, source) != 0)
        fail("reflink", backup);
    close(copy);
    for (int i = 0; i < count; ++i) {
        char *end = nullptr;
        errno = 0;
        long long at = strtoll(offsets[i], &end, 10);
        if (errno != 0 || end == offsets[i] || *end != '\0' || at < 0) {
            fprintf(stderr, "sparse_yardsticks: bad offset %s\n", offsets[i]);
            return 64;
        }
        if (pwrite(source, replace.data(), replace.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(replace.size()))
            fail("write", path);
    }
    if (close(source) != 0)
        fail("close", path);
    return 0;
}

// Each byte other than zero adds a mix of its offset and value; zeros add
// nothing, so the digest cannot tell a hole from written zeros, which is
// what lets it skip the holes.
uint64_t mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

int digest(const std::string &path)
{
    int descriptor = open_for_reading(path);
    const off_t size = size_of(descriptor, path);
    std::vector<unsigned char> buffer(CHUNK);
    uint64_t total = 0;
    unsigned long long allocated = 0;
    for (const data_range &range : data_ranges(descriptor, size, path)) {
        allocated += static_cast<unsigned long long>(range.end - range.start);
        read_range(descriptor, range.start, range.end, buffer, path,
                   [&](const unsigned char *data, size_t length, off_t at) {
                       for (size_t i = 0; i < length; ++i)
                           if (data[i] != 0)
                               total += mix((static_cast<uint64_t>(at) + i) << 8 | data[i]);
                   });
    }
    close(descriptor);
    printf("%lld %llu %016llx\n", static_cast<long long>(size), allocated, static_cast<unsigned long long>(total));
    return 0;
}

void usage()
{
    fprintf(stderr,
            "usage: sparse_yardsticks data FILE | whole FILE | digest FILE\n"
            "       sparse_yardsticks clone-edit FILE REPLACE OFFSET...\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        usage();
        return 64;
    }
    const std::string mode = argv[1];
    const std::string path = argv[2];
    if (mode == "data" && argc == 3)
        return read_data(path);
    if (mode == "whole" && argc == 3)
        return read_whole(path);
    if (mode == "digest" && argc == 3)
        return digest(path);
    if (mode == "clone-edit" && argc >= 5)
        return clone_edit(path, argv[3], argv + 4, argc - 4);
    usage();
    return 64;
}
