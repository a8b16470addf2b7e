// The floor: the least a run of bytepatch's design can cost. Read the whole
// file into one block with one read, write FILE.bak and make it durable,
// then truncate the file and write the block back. No scan, no questions,
// no stdio on the data path. What bytepatch takes beyond this is what its
// scan, its checks and its stdio cost.
//
// usage: floor FILE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

const char BACKUP_SUFFIX[] = ".bak";
const uintptr_t PAGE_SIZE_BYTES = 4096;

static int fail(const char *what, const char *path)
{
    fprintf(stderr, "\nfloor: %s %s failed\n\n", what, path);
    return 1;
}

// The same advice bytepatch gives its block, so that both pay the same
// page-fault cost while the block fills.
static void advise_huge_pages(void *block, size_t size)
{
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + PAGE_SIZE_BYTES - 1) & ~(PAGE_SIZE_BYTES - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(PAGE_SIZE_BYTES - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

// One call for any size under 2 GiB; the loop only covers short transfers.
static bool read_all(int descriptor, unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t done = read(descriptor, data, size);
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

static bool write_all(int descriptor, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t done = write(descriptor, data, size);
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

static bool sync_directory_of(const char *path)
{
    char directory[8192];
    const char *slash = strrchr(path, '/');
    size_t length = slash == nullptr ? 0 : (slash == path ? 1 : static_cast<size_t>(slash - path));
    if (length >= sizeof directory)
        return false;
    if (length == 0) {
        strcpy(directory, ".");
    } else {
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    int descriptor = open(directory, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return false;
    // As in bytepatch: a file system that cannot sync a directory says EINVAL.
    bool synced = fsync(descriptor) == 0 || errno == EINVAL;
    return close(descriptor) == 0 && synced;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "\nusage: floor FILE\n\n");
        return 64;
    }
    const char *path = argv[1];
    int descriptor = open(path, O_RDONLY);
    if (descriptor < 0)
        return fail("open", path);
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return fail("stat", path);
    size_t size = static_cast<size_t>(status.st_size);
    unsigned char *data = static_cast<unsigned char *>(malloc(size + 1));
    if (data == nullptr)
        return fail("allocate for", path);
    advise_huge_pages(data, size);
    if (!read_all(descriptor, data, size))
        return fail("read", path);
    close(descriptor);

    size_t path_length = strlen(path);
    char *backup = static_cast<char *>(malloc(path_length + sizeof BACKUP_SUFFIX));
    if (backup == nullptr)
        return fail("allocate for", path);
    memcpy(backup, path, path_length);
    memcpy(backup + path_length, BACKUP_SUFFIX, sizeof BACKUP_SUFFIX);
    descriptor = open(backup, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (descriptor < 0)
        return fail("open", backup);
    if (!write_all(descriptor, data, size) || fsync(descriptor) != 0 || close(descriptor) != 0)
        return fail("write", backup);
    if (!sync_directory_of(backup))
        return fail("sync directory of", backup);

    descriptor = open(path, O_WRONLY | O_TRUNC);
    if (descriptor < 0)
        return fail("open", path);
    if (!write_all(descriptor, data, size) || close(descriptor) != 0)
        return fail("write", path);
    free(backup);
    free(data);
    return 0;
}
