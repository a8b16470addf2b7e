#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

static os_error kept_error;

// Keeps errno as the cause of the failure that the caller reports next.
static bool failed()
{
    kept_error = static_cast<os_error>(errno);
    return false;
}

os_error last_failure()
{
    return kept_error;
}

// No errno has this value.
const os_error NOT_REGULAR = 0x7FFF0001;

const char *describe_error(os_error error)
{
    if (error == NOT_REGULAR)
        return "Not a regular file";
    // The program never sets a locale: the C locale's standard English text.
    return strerror(static_cast<int>(error));
}

os_error not_regular_error()
{
    return NOT_REGULAR;
}

os_error directory_error()
{
    return EISDIR;
}

os_error memory_error()
{
    return ENOMEM;
}

static file_time time_of(const struct timespec &stamp)
{
    file_time time;
    time.seconds = static_cast<int64_t>(stamp.tv_sec);
    time.nanoseconds = static_cast<uint32_t>(stamp.tv_nsec);
    return time;
}

static void fill_status(const struct stat &raw, file_status *status)
{
    if (S_ISDIR(raw.st_mode))
        status->kind = KIND_DIRECTORY;
    else if (S_ISFIFO(raw.st_mode) || S_ISSOCK(raw.st_mode))
        status->kind = KIND_OTHER;
    else
        status->kind = KIND_REGULAR;
    status->device = static_cast<uint64_t>(raw.st_dev);
    status->inode = static_cast<uint64_t>(raw.st_ino);
    status->size = static_cast<int64_t>(raw.st_size);
    status->access = time_of(raw.st_atim);
    status->modification = time_of(raw.st_mtim);
    status->change = time_of(raw.st_ctim);
    status->permissions = static_cast<uint32_t>(raw.st_mode & 0777);
}

size_t name_start_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// The directory part of path, "." when it has none; false when it does not fit.
static bool directory_of(const char *path, char *directory, size_t size)
{
    size_t start = name_start_of(path);
    if (start == 0) {
        snprintf(directory, size, ".");
        return true;
    }
    size_t length = start == 1 ? 1 : start - 1;
    if (length >= size)
        return false;
    memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

status_result path_status(const char *path, file_status *status)
{
    struct stat raw;
    if (stat(path, &raw) != 0) {
        failed();
        if (errno == ENAMETOOLONG)
            return STATUS_BAD_NAME;
        return errno == ENOENT || errno == ENOTDIR ? STATUS_NOTHING : STATUS_UNKNOWN;
    }
    fill_status(raw, status);
    return STATUS_TAKEN;
}

bool handle_status(os_file file, file_status *status)
{
    struct stat raw;
    if (fstat(static_cast<int>(file), &raw) != 0)
        return failed();
    fill_status(raw, status);
    return true;
}

bool path_exists(const char *path, bool *directory)
{
    // Only a clear "not there" counts as free: any other failure may hide
    // an earlier backup.
    struct stat status;
    *directory = false;
    if (lstat(path, &status) == 0) {
        *directory = S_ISDIR(status.st_mode);
        return true;
    }
    failed();
    return errno != ENOENT && errno != ENOTDIR;
}

os_file open_for_reading(const char *path)
{
    // Only the owner (or a privileged user) may read without touching the
    // access time; anyone else reads the ordinary way. O_NONBLOCK keeps a
    // FIFO from waiting for a writer; it changes nothing for a regular file.
    int descriptor = open(path, O_RDONLY | O_NOATIME | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0 && errno == EPERM)
        descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        failed();
        // A socket cannot be opened at all, and says so as a missing device.
        struct stat status;
        if (errno == ENXIO && stat(path, &status) == 0 && S_ISSOCK(status.st_mode))
            kept_error = NOT_REGULAR;
    }
    return descriptor < 0 ? NO_FILE : descriptor;
}

edit_open open_for_editing(const char *path, os_file *file, os_error *refusal)
{
    // Opened for writing from the start, so that the lock is held on the
    // very file that is later written; a file this process may not write
    // is read all the same, and refused once the questions are answered.
    const int FLAGS = O_RDWR | O_NONBLOCK | O_NOCTTY;
    int descriptor = open(path, FLAGS | O_NOATIME);
    if (descriptor < 0 && errno == EPERM)
        descriptor = open(path, FLAGS);
    edit_open how = EDIT_WRITABLE;
    if (descriptor < 0) {
        *refusal = static_cast<os_error>(errno);
        os_file reading = open_for_reading(path);
        if (reading == NO_FILE)
            return EDIT_FAILED;
        descriptor = static_cast<int>(reading);
        how = EDIT_READ_ONLY;
    }
    // Only another holder counts: where the file system cannot lock at all,
    // the checks of the file's status still guard the run.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        failed();
        close(descriptor);
        return EDIT_BUSY;
    }
    *file = descriptor;
    return how;
}

os_file create_exclusive(const char *path, uint32_t permissions, bool *taken)
{
    // O_EXCL never follows a link: whatever is at path, nothing is opened.
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, static_cast<mode_t>(permissions));
    if (descriptor < 0)
        failed();
    *taken = descriptor < 0 && errno == EEXIST;
    return descriptor < 0 ? NO_FILE : descriptor;
}

static rename_result name_error()
{
    failed();
    return errno == ENOSPC || errno == EDQUOT || errno == EIO ? RENAME_FAILED : RENAME_REFUSED;
}

os_file create_unnamed(const char *path, uint32_t permissions)
{
    char directory[8192];
    if (!directory_of(path, directory, sizeof directory))
        return NO_FILE;
    int descriptor = open(directory, O_TMPFILE | O_WRONLY | O_NOCTTY, static_cast<mode_t>(permissions));
    if (descriptor < 0)
        failed();
    return descriptor < 0 ? NO_FILE : descriptor;
}

rename_result name_unnamed(os_file file, const char *path, bool *taken)
{
    // Through /proc any process may name its own unnamed file; the
    // descriptor itself serves only one that may search every directory,
    // which is the way left where /proc is not mounted.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(file));
    int done = linkat(AT_FDCWD, link, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
    if (done != 0 && errno == ENOENT)
        done = linkat(static_cast<int>(file), "", AT_FDCWD, path, AT_EMPTY_PATH);
    *taken = done != 0 && errno == EEXIST;
    return done == 0 ? RENAME_DONE : name_error();
}

bool doom_file(os_file)
{
    return false;
}

bool spare_file(os_file)
{
    return true;
}

rename_result rename_over(const char *from, const char *to)
{
    return rename(from, to) == 0 ? RENAME_DONE : name_error();
}

bool remove_name(const char *path)
{
    return unlink(path) == 0 || failed();
}

bool close_file(os_file file)
{
    // The descriptor is gone whatever close says; only EIO and the like mean
    // that data went missing.
    return close(static_cast<int>(file)) == 0 || errno == EINTR || failed();
}

int64_t read_at(os_file file, void *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t count = pread(static_cast<int>(file), static_cast<char *>(buffer) + done, size - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            failed();
            return -1;
        }
        if (count == 0)
            break;
        done += static_cast<size_t>(count);
    }
    return static_cast<int64_t>(done);
}

bool write_at(os_file file, const void *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t count = pwrite(static_cast<int>(file), static_cast<const char *>(buffer) + done, size - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failed();
        if (count == 0) {
            // No error, and no byte taken: the device has no room.
            kept_error = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

int64_t next_data(os_file file, int64_t offset, int64_t size, int64_t *end)
{
    *end = size;
    off_t data = lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? -1 : offset;  // ENXIO: nothing but a hole to the end
    if (data >= size)
        return -1;
    off_t hole = lseek(static_cast<int>(file), data, SEEK_HOLE);
    if (hole >= 0 && hole < size)
        *end = static_cast<int64_t>(hole);
    return static_cast<int64_t>(data);
}

void allow_holes(os_file)
{
    // A part never written is a hole already.
}

bool set_file_size(os_file file, int64_t size)
{
    return ftruncate(static_cast<int>(file), static_cast<off_t>(size)) == 0 || failed();
}

bool kernel_copy_pays(os_file to)
{
    // Measured: on these the kernel's copy costs as much as a copy by hand,
    // and the edit's own read of the file comes on top of it.
    const unsigned long TMPFS = 0x01021994;
    const unsigned long RAMFS = 0x858458F6;
    const unsigned long EXT2_3_4 = 0xEF53;
    struct statfs status;
    if (fstatfs(static_cast<int>(to), &status) != 0)
        return true;
    unsigned long type = static_cast<unsigned long>(status.f_type);
    return type != TMPFS && type != RAMFS && type != EXT2_3_4;
}

kernel_copy_result copy_in_kernel(os_file from, os_file to, int64_t size, int64_t *copied)
{
    // The kernel shares the extents (XFS, Btrfs) or copies without the data
    // passing through this process; where it cannot do either for this pair
    // of files it says so at once, and the caller copies by hand.
    const int64_t STEP = INT64_C(1) << 30;
    while (*copied < size) {
        off64_t in = static_cast<off64_t>(*copied);
        off64_t out = static_cast<off64_t>(*copied);
        int64_t left = size - *copied;
        ssize_t count = copy_file_range(static_cast<int>(from), &in, static_cast<int>(to), &out,
                                        static_cast<size_t>(left < STEP ? left : STEP), 0);
        // EXDEV, EOPNOTSUPP, ENOSYS and EINVAL say that the kernel cannot
        // copy between these two files; any other error is found again, and
        // told apart, by the copy by hand.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return KERNEL_COPY_BY_HAND;
        if (count == 0)
            return KERNEL_COPY_SHORT;
        *copied += count;
    }
    return KERNEL_COPY_DONE;
}

bool set_file_times(os_file file, const file_status *status)
{
    struct timespec stamps[2];
    stamps[0].tv_sec = static_cast<time_t>(status->access.seconds);
    stamps[0].tv_nsec = static_cast<long>(status->access.nanoseconds);
    stamps[1].tv_sec = static_cast<time_t>(status->modification.seconds);
    stamps[1].tv_nsec = static_cast<long>(status->modification.nanoseconds);
    return futimens(static_cast<int>(file), stamps) == 0 || failed();
}

bool sync_file(os_file file)
{
    return fsync(static_cast<int>(file)) == 0 || failed();
}

bool may_write(const char *path, bool in_directory)
{
    if (!in_directory)
        return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 || failed();
    char directory[8192];
    if (!directory_of(path, directory, sizeof directory)) {
        kept_error = ENAMETOOLONG;
        return false;
    }
    return faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) == 0 || failed();
}

bool sync_parent_directory(const char *path)
{
    char directory[8192];
    if (!directory_of(path, directory, sizeof directory)) {
        kept_error = ENAMETOOLONG;
        return false;
    }
    int descriptor = open(directory, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return failed();
    // Some file systems cannot sync a directory at all and say so with
    // EINVAL; there is nothing more to make durable on them.
    bool synced = fsync(descriptor) == 0 || errno == EINVAL || failed();
    bool closed = close(descriptor) == 0 || failed();
    return synced && closed;
}

void print_console(FILE *stream, const char *format, va_list arguments)
{
    vfprintf(stream, format, arguments);
}

bool read_console_line(char *buffer, int size)
{
    return fgets(buffer, size, stdin) != nullptr;
}

uint32_t argument_bytes(const char *text, unsigned char *bytes, uint32_t capacity)
{
    size_t length = strnlen(text, capacity - 1);
    memcpy(bytes, text, length);
    bytes[length] = '\0';
    return static_cast<uint32_t>(length);
}
