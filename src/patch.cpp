// The edit itself, streamed: the target is read a chunk at a time, every
// occurrence is replaced in the chunk, and only the aligned blocks that
// hold a replacement are written back, at their own offsets. The file never
// changes size and keeps its holes and shared extents elsewhere.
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
    if (!write_at(state.update, state.chunk + (start - base), static_cast<size_t>(end - start), start))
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

int patch_target(bool write)
{
    search_plan plan;
    plan_search(&plan, state.find_bytes, state.pattern_length);
    const uint32_t length = state.pattern_length;
    const size_t tail_limit = length > 0 ? length - 1 : 0;  // bytes that may begin an unfinished occurrence
    const int64_t size = state.file_size;
    int64_t base = 0;   // file offset of the chunk's first byte
    size_t filled = 0;  // bytes of the file in the chunk
    size_t from = 0;    // where the search goes on in the chunk
    pending_blocks pending = {0, 0};
    state.occurrences = 0;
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
            filled += want;
        }

        for (size_t at = find_next(&plan, state.chunk, filled, from); at < filled;
             at = find_next(&plan, state.chunk, filled, from)) {
            state.occurrences++;
            from = at + length;
            if (!write)
                continue;
            memcpy(state.chunk + at, state.replace_bytes, length);
            int code = add_blocks(&pending, base + static_cast<int64_t>(at), base, filled);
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
        memmove(state.chunk, state.chunk + keep, filled - keep);
        base += static_cast<int64_t>(keep);
        filled -= keep;
        from = 0;
    }
}

int write_back()
{
    int code = patch_target(true);
    if (code != 0)
        return code;
    // The written blocks moved the modification time; the original one is
    // part of what is kept. Times that cannot be set are a failed write.
    if (!set_file_times(state.update, &state.seen))
        return write_failed(state.target_path);
    bool closed = close_file(state.update);
    state.update = NO_FILE;
    if (!closed)
        return write_failed(state.target_path);
    return 0;
}
