// The edit itself, streamed: the target is read a chunk at a time and every
// occurrence is found, also one that straddles two chunks. Only what holds
// a replacement is written back, at its own offset: the file never changes
// size and keeps its holes and shared extents everywhere else.
//
// Before the backup is safe the occurrences are only found: their offsets
// are kept (up to FOUND_CAPACITY of them) and patched once it is, so the file
// is read once, not twice. Where the backup is copied by hand, it is copied
// from those same reads.
#include <string.h>

#include "bytepatch.h"

// Blocks waiting to be written, as file offsets; empty when both are equal.
struct pending_blocks {
    int64_t start;
    int64_t end;
};

// Writes the pending blocks, cut to the bytes the chunk holds: the rest of
// a block is not changed by any replacement in this chunk.
static int write_pending(pending_blocks *pending, int64_t base, size_t filled)
{
    int64_t start = pending->start > base ? pending->start : base;
    int64_t end = pending->end < base + static_cast<int64_t>(filled) ? pending->end
                                                                     : base + static_cast<int64_t>(filled);
    pending->start = pending->end = 0;
    if (end <= start)
        return 0;
    state.target_written = true;
    if (!write_at(state.target, state.chunk + (start - base), static_cast<size_t>(end - start), start))
        return write_failed(state.target_path);
    return 0;
}

// Adds the blocks of the occurrence at offset; a gap since the last one
// writes what was pending first.
static int add_blocks(pending_blocks *pending, int64_t offset, int64_t base, size_t filled)
{
    int64_t start = offset / WRITE_BLOCK * WRITE_BLOCK;
    int64_t end = (offset + state.pattern_length + WRITE_BLOCK - 1) / WRITE_BLOCK * WRITE_BLOCK;
    if (pending->end > pending->start && start <= pending->end) {
        if (end > pending->end)
            pending->end = end;
        return 0;
    }
    int code = write_pending(pending, base, filled);
    pending->start = start;
    pending->end = end;
    return code;
}

// What one chunk's occurrences are for in each pass.
static int take_occurrence(scan_pass pass, size_t at, int64_t base, size_t filled, pending_blocks *pending)
{
    if (pass == PASS_COUNT)
        return 0;
    if (pass == PASS_FIND || pass == PASS_COPY) {
        state.found[state.found_count++] = static_cast<uint32_t>(base + static_cast<int64_t>(at));
        return 0;
    }
    memcpy(state.chunk + at, state.replace_bytes, state.pattern_length);
    return add_blocks(pending, base + static_cast<int64_t>(at), base, filled);
}

int scan_target(scan_pass pass, int64_t start)
{
    search_plan plan;
    plan_search(&plan, state.find_bytes, state.pattern_length);
    const uint32_t length = state.pattern_length;
    const size_t tail_limit = length > 0 ? length - 1 : 0;  // bytes that may begin an unfinished occurrence
    const int64_t size = state.file_size;
    int64_t base = start;  // file offset of the chunk's first byte
    size_t filled = 0;     // bytes of the file in the chunk
    size_t from = 0;       // where the search goes on in the chunk
    bool searching = true;
    pending_blocks pending = {0, 0};
    for (;;) {
        int64_t offset = base + static_cast<int64_t>(filled);
        size_t room = state.chunk_capacity - filled;
        size_t want = size - offset < static_cast<int64_t>(room) ? static_cast<size_t>(size - offset) : room;
        if (want > 0) {
            int64_t count = read_at(state.target, state.chunk + filled, want, offset);
            if (count < 0)
                return read_failed();
            if (count < static_cast<int64_t>(want))
                return target_ended_early();
            if (pass == PASS_COPY && !write_at(state.backup, state.chunk + filled, want, offset))
                return write_failed(state.backup_path);
            filled += want;
            // The bytes to skip on are chosen once, from what this file holds.
            if (offset == start)
                tune_search(&plan, state.chunk, filled);
        }

        for (size_t at = searching ? find_next(&plan, state.chunk, filled, from) : filled; at < filled;
             at = find_next(&plan, state.chunk, filled, from)) {
            if (pass == PASS_FIRST) {
                state.first_at = base + static_cast<int64_t>(at);
                return 0;
            }
            if ((pass == PASS_FIND || pass == PASS_COPY) && state.found_count == state.found_capacity) {
                // No room to remember more: the rest is searched again from
                // here once the backup is safe (and only copied now).
                state.found_until = base + static_cast<int64_t>(at);
                if (pass == PASS_FIND)
                    return 0;
                searching = false;
                break;
            }
            state.occurrences++;
            from = at + length;
            int code = take_occurrence(pass, at, base, filled, &pending);
            if (code != 0)
                return code;
        }
        int code = write_pending(&pending, base, filled);
        if (code != 0)
            return code;
        if (base + static_cast<int64_t>(filled) == size)
            return 0;

        // Keep what may still begin an occurrence that the next chunk ends.
        size_t keep = filled > tail_limit ? filled - tail_limit : 0;
        if (keep < from)
            keep = from;
        if (!searching)
            keep = filled;
        memmove(state.chunk, state.chunk + keep, filled - keep);
        base += static_cast<int64_t>(keep);
        filled -= keep;
        from = 0;
    }
}


static int write_stretch(const uint32_t *first, uint32_t count)
{
    const uint32_t length = state.pattern_length;
    state.target_written = true;
    if (count == 1) {
        if (!write_at(state.target, state.replace_bytes, length, first[0]))
            return write_failed(state.target_path);
        return 0;
    }
    int64_t start = first[0];
    size_t size = static_cast<size_t>(first[count - 1] + length - start);
    int64_t got = read_at(state.target, state.chunk, size, start);
    if (got < 0)
        return read_failed();
    if (got < static_cast<int64_t>(size))
        return target_ended_early();
    for (uint32_t index = 0; index < count; index++)
        memcpy(state.chunk + (first[index] - start), state.replace_bytes, length);
    if (!write_at(state.target, state.chunk, size, start))
        return write_failed(state.target_path);
    return 0;
}

// The occurrences that the copy found, in stretches that fit the chunk.
static int write_found()
{
    const uint32_t length = state.pattern_length;
    uint32_t first = 0;
    for (uint32_t index = 1; index <= state.found_count; index++) {
        if (index < state.found_count) {
            int64_t start = state.found[first];
            int64_t next = state.found[index];
            int64_t previous_end = static_cast<int64_t>(state.found[index - 1]) + length;
            // Occurrences in the same or neighbouring blocks are written as
            // one stretch, read back first for the bytes between them: on
            // tmpfs a write of a few bytes costs as much as copying 16 KiB.
            // A whole block between them is never written, so that a hole or
            // a shared extent there stays as it is.
            bool neighbours = next / WRITE_BLOCK <= (previous_end - 1) / WRITE_BLOCK + 1;
            if (neighbours && next + length - start <= state.chunk_capacity)
                continue;
        }
        int code = write_stretch(state.found + first, index - first);
        if (code != 0)
            return code;
        first = index;
    }
    return 0;
}

int find_first()
{
    state.first_at = -1;
    // Nothing can be found: nothing to read.
    if (state.pattern_length == 0 || state.file_size < state.pattern_length)
        return 0;
    return scan_target(PASS_FIRST, 0);
}

int write_back()
{
    int code = check_unchanged_before_writing();
    if (code == 0)
        code = write_found();
    if (code == 0 && state.found_until >= 0)
        code = scan_target(PASS_PATCH, state.found_until);
    if (code != 0)
        return code;
    // The written blocks moved the modification time; the original one is
    // part of what is kept, and a report of success must survive a power
    // cut: fsync, since fdatasync may leave the times behind. Either failing
    // is a failed write.
    if (!set_file_times(state.target, &state.seen) || !sync_file(state.target))
        return write_failed(state.target_path);
    return 0;
}
