#include <stdlib.h>

#include "bytepatch.h"

static void say_where_the_original_is()
{
    if (state.target_written)
        say(stderr, "the original is in %s\n\n", state.backup_path);
}

int read_failed()
{
    say_failed(failure_cause(), "error reading %s", state.target_path);
    say_where_the_original_is();
    return EXIT_READ;
}

// No call failed: the file gave fewer bytes than its status promised (a
// sysfs attribute, say).
static int read_ended_early()
{
    say(stderr, "\n%s: error reading %s: ended before its size of %lld bytes\n\n", program_name(),
        state.target_path, static_cast<long long>(state.seen.size));
    say_where_the_original_is();
    return EXIT_READ;
}

int write_failed(const char *path)
{
    say_failed(failure_cause(), "error writing %s (disk full?)", path);
    say_where_the_original_is();
    return EXIT_WRITE;
}

// The file of a real run is held, for writing where it may be, from here to
// the end of the run, and another run on it is kept out; a dry run only reads.
static int open_target()
{
    edit_open how = EDIT_READ_ONLY;
    if (state.dry_run) {
        state.target = open_for_reading(state.target_path);
        how = state.target == NO_FILE ? EDIT_FAILED : EDIT_READ_ONLY;
    } else {
        how = open_for_editing(state.target_path, &state.target, &state.write_refusal);
    }
    if (how == EDIT_BUSY) {
        say(stderr, "\n%s: %s is being edited by another program, exiting\n\n", program_name(),
            state.target_path);
        return EXIT_CHANGED;
    }
    if (how == EDIT_FAILED) {
        say_failed(failure_cause(), "open %s for read failed", state.target_path);
        return EXIT_OPEN_READ;
    }
    state.target_writable = how == EDIT_WRITABLE;
    return 0;
}

int load_target()
{
    int code = open_target();
    if (code != 0)
        return code;
    // The status of the open file is the one every later check compares
    // with: without it no change by someone else could be noticed.
    if (!handle_status(state.target, &state.seen)) {
        say_failed(failure_cause(), "get size of %s failed", state.target_path);
        return EXIT_SIZE;
    }
    // A directory, a FIFO or a socket has no bytes to edit in place: told
    // as opening it for editing would tell it.
    if (state.seen.kind != KIND_REGULAR) {
        os_error cause = state.seen.kind == KIND_DIRECTORY ? directory_error() : not_regular_error();
        say_failed(describe_error(cause), "open %s for read failed", state.target_path);
        return EXIT_OPEN_READ;
    }
    // Only a size that the system cannot tell is refused: the file is read
    // a chunk at a time, whatever its size.
    if (state.seen.size < 0) {
        say(stderr, "\n%s: get size of %s failed\n\n", program_name(), state.target_path);
        return EXIT_SIZE;
    }
    state.file_size = state.seen.size;

    // One chunk and room for the longest find string, which may straddle
    // two chunks; a small file needs no more than itself.
    uint32_t chunk = state.file_size < CHUNK_SIZE ? static_cast<uint32_t>(state.file_size) : CHUNK_SIZE;
    state.chunk_capacity = chunk + MAX_TEXT_LENGTH + 1;
    state.chunk = static_cast<unsigned char *>(malloc(state.chunk_capacity));
    state.found_capacity =
        state.file_size < FOUND_CAPACITY ? static_cast<uint32_t>(state.file_size) + 1 : FOUND_CAPACITY;
    state.found = static_cast<int64_t *>(malloc(state.found_capacity * sizeof *state.found));
    if (state.chunk == nullptr || state.found == nullptr) {
        say_failed(describe_error(memory_error()), "allocate buffer for %s failed", state.target_path);
        return EXIT_ALLOCATE;
    }

    uint32_t head = state.file_size < 4 ? static_cast<uint32_t>(state.file_size) : 4;
    int64_t got = read_at(state.target, state.chunk, head, 0);
    if (got < 0)
        return read_failed();
    if (got < static_cast<int64_t>(head))
        return target_ended_early();
    state.signature = signature_of(state.chunk, head);
    return 0;
}

static bool same_time(const file_time &one, const file_time &other)
{
    return one.seconds == other.seconds && one.nanoseconds == other.nanoseconds;
}

// The target may be written only while it is the very file that was read,
// with the content that was read: the same identity, size, modification
// and status change time. A status that cannot be taken proves nothing and
// refuses as well.
int check_unchanged(const file_status *now, status_result result)
{
    const file_status &seen = state.seen;
    if (result == STATUS_TAKEN && now->device == seen.device && now->inode == seen.inode &&
        now->size == seen.size && same_time(now->modification, seen.modification) &&
        same_time(now->change, seen.change))
        return 0;
    // A target that is gone altogether (nothing at its name) has changed.
    if (result == STATUS_UNKNOWN)
        say_failed(failure_cause(), "cannot tell whether %s changed, not written", state.target_path);
    else
        say(stderr, "\n%s: %s changed while bytepatch was running, not written\n\n", program_name(),
            state.target_path);
    // A change found in the middle of the write pass: blocks before it are
    // already written.
    say_where_the_original_is();
    return EXIT_CHANGED;
}

// The target ended before its size: it was cut short by someone else, which
// the status shows; when it does not, the read is what failed.
int target_ended_early()
{
    file_status now;
    status_result result = handle_status(state.target, &now) ? STATUS_TAKEN : STATUS_UNKNOWN;
    if (result == STATUS_TAKEN && now.size == state.seen.size)
        return read_ended_early();
    return check_unchanged(&now, result);
}

// Right before the first byte is written: the name must still lead to the
// file that was read and copied, and that file must be as it was.
int check_unchanged_before_writing()
{
    file_status now;
    int code = check_unchanged(&now, path_status(state.target_path, &now));
    if (code == 0)
        code = check_unchanged(&now, handle_status(state.target, &now) ? STATUS_TAKEN : STATUS_UNKNOWN);
    return code;
}

// Told once the questions are answered, before anything is made.
int require_writable_target()
{
    if (state.target_writable)
        return 0;
    say_failed(describe_error(state.write_refusal), "open %s for write failed", state.target_path);
    return EXIT_OPEN_TARGET;
}

int check_writable()
{
    // What the opens of a real run would meet, asked without opening
    // anything for writing: the target in place, then the directory that
    // the backup is made in, and its name.
    if (!may_write(state.target_path, false)) {
        say_failed(failure_cause(), "open %s for write failed", state.target_path);
        return EXIT_OPEN_TARGET;
    }
    if (!may_write(state.backup_path, true)) {
        say_failed(failure_cause(), "open %s for write failed", state.backup_path);
        return EXIT_OPEN_BACKUP;
    }
    return check_backup_place();
}
