#include <string.h>

#include "bytepatch.h"

bool copy_piece(const unsigned char *bytes, size_t size, int64_t offset)
{
    // The copy is a new file: what is never written reads as zeros, and is
    // a hole where the file system has them. Zeros at either end are left
    // out, so that the few a search reads around data stay holes too, and
    // holes stay holes where the file system of the original could not
    // tell them (Windows under Wine, say).
    size_t first = 0;
    while (first < size && bytes[first] == 0)
        first++;
    size_t end = size;
    while (end > first && bytes[end - 1] == 0)
        end--;
    if (first == end)
        return true;
    return write_at(state.copy.file, bytes + first, end - first, offset + static_cast<int64_t>(first));
}

// The target from copied up to end, through the chunk buffer: what the
// kernel did not copy, or what the search read before the first occurrence.
// Holes are left out, and stay holes in the copy.
static int copy_by_hand(int64_t copied, int64_t end)
{
    while (copied < end) {
        int64_t data_end = end;
        copied = next_data(state.target, copied, end, &data_end);
        if (copied < 0)
            return 0;
        while (copied < data_end) {
            int64_t left = data_end - copied;
            size_t step = left < state.chunk_capacity ? static_cast<size_t>(left) : state.chunk_capacity;
            int64_t count = read_at(state.target, state.chunk, step, copied);
            if (count < 0)
                return read_failed();
            if (count == 0)
                return target_ended_early();
            if (!copy_piece(state.chunk, static_cast<size_t>(count), copied))
                return write_failed(state.backup_path);
            copied += count;
        }
    }
    return 0;
}

int check_backup_name()
{
    // The driver refused target paths that leave no room for the suffix.
    snprintf(state.backup_path, state.buffer_size, "%s%s", state.target_path, BACKUP_SUFFIX);
    // A backup under a name that leads to the target itself would be the
    // target, edited: no copy of the original at all.
    file_status backup;
    status_result result = path_status(state.backup_path, &backup);
    if (result == STATUS_TAKEN && backup.device == state.seen.device && backup.inode == state.seen.inode) {
        say(stderr, "\n%s: backup %s is the file %s itself, exiting\n\n", program_name(), state.backup_path,
            state.target_path);
        return EXIT_OPEN_BACKUP;
    }
    if (result == STATUS_BAD_NAME) {
        say_failed(failure_cause(), "open %s for write failed", state.backup_path);
        return EXIT_OPEN_BACKUP;
    }
    if (result == STATUS_UNKNOWN) {
        say_failed(failure_cause(), "cannot tell whether backup %s is the file %s itself, exiting",
                   state.backup_path, state.target_path);
        return EXIT_OPEN_BACKUP;
    }
    // Anything at that name may be the only copy of an earlier original, even
    // when it cannot be read (or is a link, dangling or not): always ask.
    state.backup_exists = path_exists(state.backup_path, &state.backup_is_directory);
    return 0;
}

int ask_before_overwriting()
{
    if (!state.backup_exists)
        return 0;
    say(stderr, "\n%s: backup %s exists - overwrite? (not recommended) (yes/N): ", program_name(),
        state.backup_path);
    if (confirm_yes())
        return 0;
    say(stderr, "backup %s will not be overwritten, exiting\n\n", state.backup_path);
    state.declined = true;
    return EXIT_DECLINED;
}

int check_backup_place()
{
    // A directory cannot be replaced by a file: told before a byte is copied.
    if (state.backup_is_directory) {
        say_failed(describe_error(directory_error()), "open %s for write failed", state.backup_path);
        return EXIT_OPEN_BACKUP;
    }
    return 0;
}

// The copy that is to be the backup, made beside it.
static int create_copy()
{
    if (begin_copy(&state.copy, state.backup_path, state.seen.permissions))
        return 0;
    say_failed(failure_cause(), "open %s for write failed", state.backup_path);
    return EXIT_OPEN_BACKUP;
}

void remove_copy()
{
    if (!discard_copy(&state.copy))
        say_failed(failure_cause(), "cannot remove %s", state.copy.temporary_path);
    clear_copy(&state.copy);
}

// The first occurrence is known. Where the kernel shares extents or copies
// on a server, the copy costs nothing and the other occurrences are found
// first. Elsewhere the kernel would move every byte itself, so the copy is
// made by hand: what comes before the first occurrence again from the page
// cache, the rest from the very reads that find the other occurrences.
static int copy_target()
{
    if (!kernel_copy_pays(state.target)) {
        // From the start of the block that holds the first occurrence, so
        // that every piece of the copy begins where the page cache's pages
        // do; no occurrence begins before the first.
        int64_t start = state.first_at / WRITE_BLOCK * WRITE_BLOCK;
        int code = create_copy();
        if (code == 0) {
            allow_holes(state.copy.file);
            code = copy_by_hand(0, start);
        }
        return code != 0 ? code : scan_target(PASS_COPY, start);
    }
    int code = scan_target(PASS_FIND, state.first_at);
    if (code != 0 || state.occurrences == 0)
        return code;
    code = create_copy();
    if (code != 0)
        return code;
    int64_t copied = 0;
    kernel_copy_result result = copy_in_kernel(state.target, state.copy.file, state.file_size, &copied);
    if (result == KERNEL_COPY_SHORT)
        return target_ended_early();
    if (result == KERNEL_COPY_DONE)
        return 0;
    return copy_by_hand(copied, state.file_size);
}

// The complete copy, with its times, on stable storage, then under the
// backup's name in one step, and that name on stable storage too.
static int publish_backup()
{
    // A hole at the end was never written, and the size must be the file's.
    // Times that cannot be set are a failed write: the copy would no longer
    // tell when the original was made.
    if (!set_file_size(state.copy.file, state.file_size) || !set_file_times(state.copy.file, &state.seen) ||
        !sync_file(state.copy.file))
        return write_failed(state.backup_path);
    // What was copied must still be what was read.
    file_status now;
    int code = check_unchanged(&now, path_status(state.target_path, &now));
    if (code != 0)
        return code;
    rename_result renamed = publish_copy(&state.copy, state.backup_path, state.backup_exists);
    if (renamed == RENAME_FAILED)
        return write_failed(state.backup_path);
    if (renamed == RENAME_REFUSED) {
        say_failed(failure_cause(), "open %s for write failed", state.backup_path);
        return EXIT_OPEN_BACKUP;
    }
    if (!sync_parent_directory(state.backup_path))
        return write_failed(state.backup_path);
    return 0;
}

int make_backup()
{
    if (state.first_at < 0)
        return 0;
    // The questions may have waited for minutes: what is copied now must
    // still be what was read.
    file_status now;
    int code = check_unchanged(&now, path_status(state.target_path, &now));
    if (code == 0)
        code = copy_target();
    if (code != 0)
        return code;
    // Nothing to change: no backup, and an earlier one stays as it was.
    if (state.occurrences == 0) {
        remove_copy();
        return 0;
    }
    return publish_backup();
}
