// The floor: the least work that a safe in-place edit of FILE can cost,
// against which whole runs of bytepatch and of other tools are measured.
// It does what such an edit cannot skip and nothing more: a byte-exact,
// timed and durable backup, one read of the file that also finds every
// occurrence, and a write per change, with the file's times kept.
//
//   1. FILE.bak is made under a temporary name beside FILE, created
//      exclusively. Where the file system shares extents (XFS, Btrfs),
//      copy_file_range reflinks it and the file is then read once to find
//      the occurrences; elsewhere each 1 MiB chunk that is read is written
//      to the backup and searched in the same pass.
//   2. The backup gets FILE's times, is synced, renamed to FILE.bak, and the
//      directory is synced, all before the first write to FILE.
//   3. REPLACE goes to each occurrence with one pwrite; occurrences in the
//      same or neighbouring 4 KiB blocks are one change, read back and
//      written as one stretch, since thousands of writes of a few bytes
//      cost more than the pages they touch. FILE gets its times back and
//      is synced.
//
// The search skips with memchr to the find string's rarest byte (rarest in
// the first 64 KiB of the file) and compares the whole string only there:
// fast on any ordinary file, with no guarantee for a contrived one, which
// is all a floor needs. Occurrences are leftmost and never overlap, as
// bytepatch finds them. No checks, no questions, no messages.
//
// usage: floor FILE FIND REPLACE   (FIND and REPLACE of the same length)
//
// Deliberately self-contained: it must keep building, and keep measuring
// the same thing, while the program's own sources change.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t CHUNK = size_t{1} << 20;
const size_t SAMPLE = size_t{64} << 10;
const unsigned long XFS_MAGIC = 0x58465342;
const unsigned long BTRFS_MAGIC = 0x9123683E;

// Set while the temporary backup exists, so that a failure takes it away
// and the next run finds the directory as it left it.
std::string temporary;

[[noreturn]] void fail(const char *what, const std::string &path)
{
    int error = errno;
    fprintf(stderr, "floor: %s %s: %s\n", what, path.c_str(), error != 0 ? strerror(error) : "failed");
    if (!temporary.empty())
        unlink(temporary.c_str());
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

struct search {
    const unsigned char *find;
    size_t length;
    unsigned char rare;  // the byte memchr looks for
    size_t rare_at;      // where it stands in find
    off_t next;          // no occurrence may start before this (they never overlap)
    std::vector<off_t> found;
};

// The byte of find that occurs least often in the sample; on a tie the
// later one, whose mismatches show sooner when the whole string is compared.
void choose_rare_byte(search *s, const unsigned char *sample, size_t size)
{
    size_t counts[256] = {};
    for (size_t i = 0; i < size; ++i)
        ++counts[sample[i]];
    s->rare_at = 0;
    for (size_t i = 1; i < s->length; ++i)
        if (counts[s->find[i]] <= counts[s->find[s->rare_at]])
            s->rare_at = i;
    s->rare = s->find[s->rare_at];
}

// Finds the occurrences that lie wholly inside window, which begins at
// offset base of the file. One that runs past its end starts in the last
// length - 1 bytes, which the caller keeps as the start of the next window.
void search_window(search *s, const unsigned char *window, size_t filled, off_t base)
{
    if (filled < s->length)
        return;
    size_t from = s->next > base ? static_cast<size_t>(s->next - base) : 0;
    const size_t last_start = filled - s->length;
    while (from <= last_start) {
        const void *hit = memchr(window + from + s->rare_at, s->rare, last_start - from + 1);
        if (hit == nullptr)
            break;
        size_t start = static_cast<size_t>(static_cast<const unsigned char *>(hit) - window) - s->rare_at;
        if (memcmp(window + start, s->find, s->length) == 0) {
            s->found.push_back(base + static_cast<off_t>(start));
            s->next = base + static_cast<off_t>(start + s->length);
            from = start + s->length;
        } else {
            from = start + 1;
        }
    }
}

// Reads the file once, 1 MiB at a time, searching every chunk; with copy at
// 0 or above, also writes each chunk to it at the same offset.
void read_and_search(int source, off_t size, int copy, search *s, const std::string &path,
                     const std::string &copy_path)
{
    const size_t keep = s->length - 1;
    std::vector<unsigned char> buffer(CHUNK + keep);
    size_t carried = 0;
    for (off_t chunk = 0; chunk < size; chunk += static_cast<off_t>(CHUNK)) {
        size_t step = static_cast<size_t>(size - chunk) < CHUNK ? static_cast<size_t>(size - chunk) : CHUNK;
        unsigned char *fresh = buffer.data() + carried;
        if (!read_at(source, fresh, step, chunk))
            fail("read", path);
        if (chunk == 0)
            choose_rare_byte(s, fresh, step < SAMPLE ? step : SAMPLE);
        if (copy >= 0 && !write_at(copy, fresh, step, chunk))
            fail("write", copy_path);
        size_t filled = carried + step;
        search_window(s, buffer.data(), filled, chunk - static_cast<off_t>(carried));
        size_t next_carried = filled < keep ? filled : keep;
        memmove(buffer.data(), buffer.data() + filled - next_carried, next_carried);
        carried = next_carried;
    }
}

// Whether copy_file_range gives the backup the file's extents instead of
// moving every byte; where it would move them, a copy made from the reads
// that search the file costs one read of the file less.
bool shares_extents(int descriptor)
{
    struct statfs status;
    if (fstatfs(descriptor, &status) != 0)
        return false;
    unsigned long type = static_cast<unsigned long>(status.f_type);
    return type == XFS_MAGIC || type == BTRFS_MAGIC;
}

bool reflink(int from, int to, off_t size)
{
    off_t copied = 0;
    while (copied < size) {
        off_t from_at = copied;
        off_t to_at = copied;
        ssize_t done = copy_file_range(from, &from_at, to, &to_at, static_cast<size_t>(size - copied), 0);
        if (done <= 0)
            return false;
        copied += done;
    }
    return true;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: floor FILE FIND REPLACE   (FIND and REPLACE of the same length)\n");
        return 64;
    }
    const std::string path = argv[1];
    const std::string backup = path + ".bak";
    const unsigned char *find = reinterpret_cast<const unsigned char *>(argv[2]);
    const unsigned char *replace = reinterpret_cast<const unsigned char *>(argv[3]);
    const size_t length = strlen(argv[2]);
    if (length == 0 || strlen(argv[3]) != length) {
        fprintf(stderr, "floor: FIND must not be empty and REPLACE must be as long\n");
        return 64;
    }

    int source = open_without_atime(path.c_str(), O_RDONLY);
    if (source < 0)
        fail("open", path);
    struct stat status;
    if (fstat(source, &status) != 0)
        fail("stat", path);
    const off_t size = status.st_size;

    int copy = -1;
    for (unsigned attempt = 0; copy < 0; ++attempt) {
        temporary = backup + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        copy = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (copy < 0 && (errno != EEXIST || attempt == 99)) {
            std::string tried = temporary;
            temporary.clear();
            fail("create", tried);
        }
    }

    search s = {find, length, 0, 0, 0, {}};
    bool reflinked = shares_extents(copy) && reflink(source, copy, size);
    if (!reflinked && lseek(copy, 0, SEEK_END) != 0) {
        // A copy_file_range that failed part way left bytes behind; the copy
        // by hand starts again from an empty file.
        if (ftruncate(copy, 0) != 0)
            fail("empty", temporary);
    }
    read_and_search(source, size, reflinked ? -1 : copy, &s, path, temporary);

    // The backup is complete, timed and durable, name included, before the
    // file is opened for writing.
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(copy, times) != 0)
        fail("set the times of", temporary);
    if (fsync(copy) != 0)
        fail("sync", temporary);
    if (close(copy) != 0)
        fail("close", temporary);
    if (rename(temporary.c_str(), backup.c_str()) != 0)
        fail("rename to", backup);
    temporary.clear();
    const std::string directory = directory_of(path);
    int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        fail("open", directory);
    // A file system that cannot sync a directory says so with EINVAL.
    if ((fsync(folder) != 0 && errno != EINVAL) || close(folder) != 0)
        fail("sync", directory);

    if (!s.found.empty()) {
        int target = open(path.c_str(), O_WRONLY);
        if (target < 0)
            fail("open for writing", path);
        const off_t BLOCK = 4096;
        const off_t STRETCH = off_t{1} << 20;
        std::vector<unsigned char> stretch;
        for (size_t first = 0, next = 0; first < s.found.size(); first = next) {
            const off_t start = s.found[first];
            off_t end = start + static_cast<off_t>(length);
            for (next = first + 1; next < s.found.size(); ++next) {
                off_t at = s.found[next];
                if (at / BLOCK > (end - 1) / BLOCK + 1 || at + static_cast<off_t>(length) - start > STRETCH)
                    break;
                end = at + static_cast<off_t>(length);
            }
            if (next == first + 1) {
                if (!write_at(target, replace, length, start))
                    fail("write", path);
                continue;
            }
            stretch.resize(static_cast<size_t>(end - start));
            if (!read_at(source, stretch.data(), stretch.size(), start))
                fail("read", path);
            for (size_t index = first; index < next; ++index)
                memcpy(stretch.data() + (s.found[index] - start), replace, length);
            if (!write_at(target, stretch.data(), stretch.size(), start))
                fail("write", path);
        }
        if (futimens(target, times) != 0)
            fail("set the times of", path);
        if (fsync(target) != 0)
            fail("sync", path);
        if (close(target) != 0)
            fail("close", path);
    }
    close(source);
    return 0;
}
