// What differs between Linux and Windows: opening files by name, their
// status and times, positioned reads and writes, copying in the kernel,
// syncing, and text on the console. platform_posix.cpp and
// platform_windows.cpp implement it; the rest of the program is the same on
// every build and sees paths, arguments and typed lines as byte strings
// (UTF-8 on Windows, where this unit converts them to and from UTF-16).
#ifndef BYTEPATCH_PLATFORM_H
#define BYTEPATCH_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// A time at the precision the platform keeps: nanoseconds on Linux, 100 ns
// on Windows. 64-bit seconds on every build, so late dates survive the
// 32-bit ones.
struct file_time {
    int64_t seconds;
    uint32_t nanoseconds;
};

enum file_kind {
    KIND_REGULAR,  // and whatever else may be read like one (devices)
    KIND_DIRECTORY,
    KIND_OTHER,  // FIFO, socket, console: nothing with bytes to edit in place
};

// What tells whether a file is still the one that was read.
struct file_status {
    file_kind kind;
    uint64_t device;  // volume serial number on Windows
    uint64_t inode;   // file index on Windows
    int64_t size;
    file_time access;
    file_time modification;
    file_time change;  // status change
    uint32_t permissions;  // the mode's permission bits (0 on Windows, which has none)
};

// Why a call failed, as the system tells it: errno on Linux, the last
// error on Windows. Every call of this unit that fails keeps it at once,
// before any other call can change it, and a message then names it.
typedef uint32_t os_error;

// The cause kept by the last call of this unit that failed.
os_error last_failure();

// The system's own description of error, as UTF-8 without a final period
// or line end; valid until the next call.
const char *describe_error(os_error error);

// What opening a directory, or running out of memory, would have said; and
// the program's own word for a FIFO, a socket or a console, which have no
// bytes to edit in place.
os_error directory_error();
os_error memory_error();
os_error not_regular_error();

// An open file: a descriptor on Linux, a HANDLE on Windows.
typedef intptr_t os_file;
const os_file NO_FILE = -1;

// Status of the file at path, following symbolic links: taken, nothing
// there (not even where a link leads), a name longer than the file system
// allows, or unknown because the call failed.
enum status_result { STATUS_TAKEN, STATUS_NOTHING, STATUS_BAD_NAME, STATUS_UNKNOWN };
status_result path_status(const char *path, file_status *status);

// Status of an open file; false on failure.
bool handle_status(os_file file, file_status *status);

// Where the last component of path begins: after its last separator ('/'
// on Linux; '/', '\\' or a drive's ':' on Windows), else 0.
size_t name_start_of(const char *path);

// True when anything at all is at path, a dangling symbolic link included,
// and when that cannot be ruled out; *directory tells whether the entry
// itself (not where a link leads) is a directory.
bool path_exists(const char *path, bool *directory);

// Whether this process may write the file at path, or with in_directory
// create a file in the directory that would hold it; asked, not tried.
bool may_write(const char *path, bool in_directory);

// Opens an existing file for reading without moving its access time where
// the platform allows that, and without waiting on a FIFO. NO_FILE on failure.
os_file open_for_reading(const char *path);

// How the file of a real run was opened: for reading and writing in place
// (never created, never truncated), for reading only because this process
// may not write it, not at all because another program is editing it, or
// not at all.
enum edit_open { EDIT_WRITABLE, EDIT_READ_ONLY, EDIT_BUSY, EDIT_FAILED };

// Opens an existing file for a real run, as open_for_reading does but for
// writing too where it may, and keeps other editors out until it is closed:
// an exclusive lock that does not wait on Linux (where the file system can
// lock at all), a share mode that lets others read but neither write nor
// delete on Windows.
// With EDIT_READ_ONLY, *refusal is why it could not be opened for writing.
edit_open open_for_editing(const char *path, os_file *file, os_error *refusal);

// Creates a new file with the permission bits given (less the umask),
// never through anything already at path; NO_FILE on failure, with *taken
// set when something was there.
os_file create_exclusive(const char *path, uint32_t permissions, bool *taken);

// Creates a file with no name in the directory that would hold path, with
// the permission bits given (less the umask), where the file system can: a
// copy that never gets a name goes with the process, however it ends (a
// kill, a crash). NO_FILE where it cannot (Windows, a file system without
// unnamed files); the caller then makes a named one.
os_file create_unnamed(const char *path, uint32_t permissions);

// Gives a file from create_unnamed the name path, never replacing anything
// there (*taken set when something was). Refused or failed as a rename is.
enum rename_result { RENAME_DONE, RENAME_REFUSED, RENAME_FAILED };
rename_result name_unnamed(os_file file, const char *path, bool *taken);

// Marks a file just made by create_exclusive (and open for writing only by
// this process) so that it goes when the process ends, however it ends,
// unless spare_file comes first: a copy under a name that a kill cannot
// leave behind. False where that cannot be had (Linux, where
// create_unnamed serves instead; a file system that refuses).
bool doom_file(os_file file);

// Keeps a file that doom_file marked; false when it would still go.
bool spare_file(os_file file);

// Gives the file at from the name to in one step, replacing whatever entry
// is there (a link itself, not where it leads), durably on Windows. Refused
// when the entry cannot be replaced (a directory, no right), failed when
// the file system could not write (full, an I/O error).
rename_result rename_over(const char *from, const char *to);

// Removes the name; false on failure.
bool remove_name(const char *path);

// False when the close reports that written data was lost.
bool close_file(os_file file);

// Reads up to size bytes at offset, going on after short counts; returns the
// count read (less than size only at the end of the file), -1 on failure.
int64_t read_at(os_file file, void *buffer, size_t size, int64_t offset);

// Writes all size bytes at offset; false on failure.
bool write_at(os_file file, const void *buffer, size_t size, int64_t offset);

// Where the next data of the file lies at or after offset: returns its
// start and sets *end to where the hole after it begins (or size), or
// returns -1 when only a hole is left before size. Where the file system
// tells no holes, everything up to size is data.
int64_t next_data(os_file file, int64_t offset, int64_t size, int64_t *end);

// Lets the parts of a new file that are never written stay holes (on
// Windows, where a file must be marked sparse for that); nothing is lost
// where that cannot be had.
void allow_holes(os_file file);

// Gives a file its size, which a copy that leaves a hole at its end lacks.
bool set_file_size(os_file file, int64_t size);

enum kernel_copy_result {
    KERNEL_COPY_DONE,
    // The kernel refused or failed: the rest is copied by hand, which also
    // tells a failed read from a failed write.
    KERNEL_COPY_BY_HAND,
    KERNEL_COPY_SHORT,  // the source ended early
};

// Whether a copy inside the kernel beats one by hand from reads that the
// edit makes anyway: where the file system shares extents or copies on its
// server, but not where it moves every byte itself (tmpfs, ext4).
bool kernel_copy_pays(os_file to);

// Copies the bytes from *copied up to size from one file to the same offsets
// of another inside the kernel (reflinking where the file system can),
// advancing *copied as it goes.
kernel_copy_result copy_in_kernel(os_file from, os_file to, int64_t size, int64_t *copied);

// Gives an open file the access and modification times of status, exactly.
bool set_file_times(os_file file, const file_status *status);

// Pushes an open file's data and times to stable storage; false on failure.
bool sync_file(os_file file);

// Makes the name of a just-written file durable by syncing the directory
// that holds it (nothing to do on Windows). False on failure.
bool sync_parent_directory(const char *path);

// The backup's copy while it is made. Until publish_copy gives it the
// backup's name it goes with the process however the run ends: it has no
// name at all where the file system allows (Linux), or a name of its own
// with a delete disposition (Windows); elsewhere under a name of its own
// that discard_copy removes.
// Room for the copy's own name: the backup's (at most a text buffer of the
// program's), a dot, ten more characters and the terminator.
const size_t COPY_NAME_SIZE = 8192 + 11;
struct backup_copy {
    os_file file;
    char temporary_path[COPY_NAME_SIZE];  // the copy's own name; empty while it has none
    bool unnamed;
    bool doomed;
};

// Nothing held yet: what a fresh run record starts with.
void clear_copy(backup_copy *copy);

// Creates the copy beside backup_path, with the permission bits given;
// false on failure (the cause kept).
bool begin_copy(backup_copy *copy, const char *backup_path, uint32_t permissions);

// Gives the complete, synced copy the name backup_path, replacing whatever
// is there when backup_exists (or something came there meanwhile), and
// closes it. Refused or failed as a rename is.
rename_result publish_copy(backup_copy *copy, const char *backup_path, bool backup_exists);

// Closes a copy that is not to be the backup and takes it away; false when
// its name could not be removed (it stays in temporary_path until
// clear_copy).
bool discard_copy(backup_copy *copy);

// Formatted text to standard output or standard error: as UTF-16 on a
// Windows console, as bytes everywhere else.
void print_console(FILE *stream, const char *format, va_list arguments);

// One line of standard input as fgets reads it (typed as UTF-16 on a
// Windows console); false at the end of input or on an error.
bool read_console_line(char *buffer, int size);

// The bytes a find or replace argument stands for: on Windows the ANSI code
// page bytes that the C runtime would have given for it, elsewhere the
// argument itself. bytes has room for capacity bytes, at least the length
// of text plus one; returns the count.
uint32_t argument_bytes(const char *text, unsigned char *bytes, uint32_t capacity);

#endif
