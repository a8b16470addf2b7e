// The floor: the least a run of bytepatch's design can cost. Read the whole
// file into one block with one read, write FILE.bak and make it durable,
// then truncate the file and write the block back. No scan, no questions,
// no stdio on the data path. What bytepatch takes beyond this is what its
// scan, its checks and its stdio cost.
//
// usage: floor FILE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

const char BACKUP_SUFFIX[] = ".bak";

static int fail(const char *what, const char *path)
{
    fprintf(stderr, "\nfloor: %s %s failed\n\n", what, path);
    return 1;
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
    // The same advice bytepatch gives its block, so that both pay the same
    // page-fault cost while the block fills.
    advise_large_block(data, size);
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
    if (!sync_parent_directory(backup))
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
