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
        state.found[state.found_count++] = base + static_cast<int64_t>(at);
        return 0;
    }
    memcpy(state.chunk + at, state.replace_bytes, state.pattern_length);
    return add_blocks(pending, base + static_cast<int64_t>(at), base, filled);
}

// What one pass carries from stretch to stretch of the file.
struct scan_progress {
    search_plan plan;
    bool tuned;      // the bytes to skip on are chosen once, from what this file holds
    bool searching;  // false once no more offsets fit: the rest is only copied
    bool done;       // the pass has what it was for
};

// The pass over the bytes from start up to end, a chunk at a time.
static int scan_stretch(scan_pass pass, scan_progress *progress, int64_t start, int64_t end)
{
    const uint32_t length = state.pattern_length;
    const size_t tail_limit = length > 0 ? length - 1 : 0;  // bytes that may begin an unfinished occurrence
    int64_t base = start;  // file offset of the chunk's first byte
    size_t filled = 0;     // bytes of the file in the chunk
    size_t from = 0;       // where the search goes on in the chunk
    pending_blocks pending = {0, 0};
    for (;;) {
        int64_t offset = base + static_cast<int64_t>(filled);
        size_t room = state.chunk_capacity - filled;
        size_t want = end - offset < static_cast<int64_t>(room) ? static_cast<size_t>(end - offset) : room;
        if (want > 0) {
            int64_t count = read_at(state.target, state.chunk + filled, want, offset);
            if (count < 0)
                return read_failed();
            if (count < static_cast<int64_t>(want))
                return target_ended_early();
            if (pass == PASS_COPY && !copy_piece(state.chunk + filled, want, offset))
                return write_failed(state.backup_path);
            filled += want;
            if (!progress->tuned)
                tune_search(&progress->plan, state.chunk, filled);
            progress->tuned = true;
        }

        const search_plan *plan = &progress->plan;
        for (size_t at = progress->searching ? find_next(plan, state.chunk, filled, from) : filled; at < filled;
             at = find_next(plan, state.chunk, filled, from)) {
            if (pass == PASS_FIRST) {
                state.first_at = base + static_cast<int64_t>(at);
                progress->done = true;
                return 0;
            }
            if ((pass == PASS_FIND || pass == PASS_COPY) && state.found_count == state.found_capacity) {
                // No room to remember more: the rest is searched again from
                // here once the backup is safe (and only copied now).
                state.found_until = base + static_cast<int64_t>(at);
                progress->done = pass == PASS_FIND;
                if (progress->done)
                    return 0;
                progress->searching = false;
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
        if (base + static_cast<int64_t>(filled) == end)
            return 0;

        // Keep what may still begin an occurrence that the next chunk ends.
        size_t keep = filled > tail_limit ? filled - tail_limit : 0;
        if (keep < from)
            keep = from;
        if (!progress->searching)
            keep = filled;
        memmove(state.chunk, state.chunk + keep, filled - keep);
        base += static_cast<int64_t>(keep);
        filled -= keep;
        from = 0;
    }
}

// The next stretch from position on that may hold an occurrence: all the
// rest, or where holes may be skipped, the next data and the find string's
// length less one on either side of it, where an occurrence may reach into
// the zeros of a hole. Data close enough for one occurrence to reach both
// is one stretch, so that no occurrence is cut in two.
static bool next_stretch(int64_t position, int64_t *start, int64_t *end)
{
    const int64_t size = state.file_size;
    if (position >= size)
        return false;
    if (!state.skip_holes) {
        *start = position;
        *end = size;
        return true;
    }
    const int64_t pad = state.pattern_length - 1;
    int64_t data_end = 0;
    int64_t data = next_data(state.target, position, size, &data_end);
    if (data < 0)
        return false;
    *start = data - pad > position ? data - pad : position;
    while (data_end < size) {
        int64_t next_end = 0;
        int64_t next = next_data(state.target, data_end, size, &next_end);
        if (next < 0 || next - pad > data_end + pad)
            break;
        data_end = next_end;
    }
    *end = data_end + pad < size ? data_end + pad : size;
    return true;
}

int scan_target(scan_pass pass, int64_t start)
{
    scan_progress progress;
    plan_search(&progress.plan, state.find_bytes, state.pattern_length);
    progress.tuned = false;
    progress.searching = true;
    progress.done = false;
    int64_t first = 0;
    int64_t end = start;
    while (!progress.done && next_stretch(end, &first, &end)) {
        int code = scan_stretch(pass, &progress, first, end);
        if (code != 0)
            return code;
    }
    return 0;
}


static int write_stretch(const int64_t *first, uint32_t count)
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
            int64_t previous_end = state.found[index - 1] + length;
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
