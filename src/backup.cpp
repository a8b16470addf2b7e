#include "bytepatch.h"

// The rest of the target, from where the kernel stopped, through the chunk
// buffer.
static int copy_by_hand(int64_t copied)
{
    const int64_t size = state.file_size;
    while (copied < size) {
        int64_t left = size - copied;
        size_t step = left < state.chunk_capacity ? static_cast<size_t>(left) : state.chunk_capacity;
        int64_t count = read_at(state.target, state.chunk, step, copied);
        if (count < 0)
            return read_failed();
        if (count == 0)
            return target_ended_early();
        if (!write_at(state.backup, state.chunk, static_cast<size_t>(count), copied))
            return write_failed(state.backup_path);
        copied += count;
    }
    return 0;
}

// The edit reads the whole target in any case. Where the kernel would only
// move the same bytes again (no shared extents, no copy on a server), the
// copy is made by hand from those very reads, which also find the
// occurrences: one read of the file instead of two.
static int copy_target()
{
    if (kernel_copy_pays(state.backup)) {
        int64_t copied = 0;
        kernel_copy_result result = copy_in_kernel(state.target, state.backup, state.file_size, &copied);
        if (result == KERNEL_COPY_SHORT)
            return target_ended_early();
        if (result == KERNEL_COPY_DONE)
            return 0;
        if (copied > 0)
            return copy_by_hand(copied);
    }
    state.copied_by_hand = true;
    return scan_target(PASS_COPY, 0);
}

int check_backup_name()
{
    // The driver refused target paths that leave no room for the suffix.
    snprintf(state.backup_path, state.buffer_size, "%s%s", state.target_path, BACKUP_SUFFIX);
    // Writing the backup through a link to the target itself would leave no
    // copy of the original at all once the target is written.
    file_status backup;
    status_result result = path_status(state.backup_path, &backup);
    if (result == STATUS_TAKEN && backup.device == state.seen.device && backup.inode == state.seen.inode) {
        say(stderr, "\n%s: backup %s is the file %s itself, exiting\n\n", program_name(), state.backup_path,
            state.target_path);
        return EXIT_OPEN_BACKUP;
    }
    // Writing through a name that cannot be looked at might empty the
    // target itself.
    if (result == STATUS_UNKNOWN) {
        say(stderr, "\n%s: cannot tell whether backup %s is the file %s itself, exiting\n\n", program_name(),
            state.backup_path, state.target_path);
        return EXIT_OPEN_BACKUP;
    }
    // Anything at that name may be the only copy of an earlier original, even
    // when it cannot be read (or is a dangling link): always ask.
    state.backup_exists = path_exists(state.backup_path);
    return 0;
}

int make_backup()
{
    if (state.backup_exists) {
        say(stderr, "\n%s: backup %s exists - overwrite? (not recommended) (yes/N): ", program_name(),
            state.backup_path);
        if (!confirm_yes()) {
            say(stderr, "backup %s will not be overwritten, exiting\n\n", state.backup_path);
            return EXIT_DECLINED;
        }
    }

    // The questions may have waited for minutes: what is copied now must
    // still be what was read.
    file_status now;
    int code = check_unchanged(&now, path_status(state.target_path, &now));
    if (code != 0)
        return code;

    state.backup = create_for_writing(state.backup_path);
    if (state.backup == NO_FILE) {
        say(stderr, "\n%s: open %s for write failed\n\n", program_name(), state.backup_path);
        return EXIT_OPEN_BACKUP;
    }
    code = copy_target();
    if (code != 0)
        return code;
    // The target may be touched only once a complete copy, with its times,
    // is on stable storage under its name. Times that cannot be set are a
    // failed write: the copy would no longer tell when the original was made.
    if (!set_file_times(state.backup, &state.seen) || !sync_file(state.backup))
        return write_failed(state.backup_path);
    bool closed = close_file(state.backup);
    state.backup = NO_FILE;
    if (!closed || !sync_parent_directory(state.backup_path))
        return write_failed(state.backup_path);
    return 0;
}
