#include <stdlib.h>

#include "bytepatch.h"

// Sizes are 32-bit counts; a file of this many bytes or more is never loaded.
const int64_t SIZE_LIMIT = INT64_C(1) << 32;

int load_target()
{
    file_kind kind = KIND_REGULAR;
    state.times_known = file_status(state.target_path, &kind, &state.times);
    // Opening a FIFO would wait for a writer, and a directory opens on some
    // platforms and not on others; neither can be edited.
    if (state.times_known && kind != KIND_REGULAR) {
        fprintf(stderr, "\n%s: open %s for read failed\n\n", program_name(), state.target_path);
        return EXIT_OPEN_READ;
    }

    state.stream = open_for_reading(state.target_path);
    if (state.stream == nullptr) {
        fprintf(stderr, "\n%s: open %s for read failed\n\n", program_name(), state.target_path);
        return EXIT_OPEN_READ;
    }

    int64_t end = stream_size(state.stream);
    if (end >= SIZE_LIMIT) {
        fprintf(stderr, "\n%s: %s is 4 GiB or larger, too large to edit\n\n", program_name(),
                state.target_path);
        return EXIT_SIZE;
    }
    // One more than the size; an unknown size (-1) and a size of 4 GiB - 1
    // both come out as 0.
    state.file_size = end < 0 ? 0 : static_cast<uint32_t>(end + 1);
    if (state.file_size == 0) {
        fprintf(stderr, "\n%s: get size of %s failed\n\n", program_name(), state.target_path);
        return EXIT_SIZE;
    }

    state.data = static_cast<unsigned char *>(malloc(state.file_size));
    if (state.data == nullptr) {
        fprintf(stderr, "\n%s: allocate buffer for %s failed\n\n", program_name(), state.target_path);
        return EXIT_ALLOCATE;
    }
    state.file_size--;
    advise_large_block(state.data, state.file_size);

    if (fread(state.data, 1, state.file_size, state.stream) != state.file_size) {
        fprintf(stderr, "\n%s: error reading %s\n\n", program_name(), state.target_path);
        return EXIT_READ;
    }
    fclose(state.stream);
    state.stream = nullptr;
    return 0;
}

static int write_failed(const char *path)
{
    fprintf(stderr, "\n%s: error writing %s (disk full?)\n\n", program_name(), path);
    return EXIT_WRITE;
}

// A durable write (the backup) also carries its data, times and name to
// stable storage before it returns: the target may only be touched once a
// complete copy is safe. Times that cannot be set are a failed write, since
// the file then no longer tells when the original was made.
int write_file(const char *path, int open_failure_code, bool durable)
{
    state.stream = fopen(path, "wb");
    if (state.stream == nullptr) {
        fprintf(stderr, "\n%s: open %s for write failed\n\n", program_name(), path);
        return open_failure_code;
    }
    if (fwrite(state.data, 1, state.file_size, state.stream) != state.file_size)
        return write_failed(path);
    // Flush before the times are set, so that no later write moves them.
    if (fflush(state.stream) != 0)
        return write_failed(path);
    if (state.times_known && !set_stream_times(state.stream, &state.times))
        return write_failed(path);
    if (durable && !sync_stream(state.stream))
        return write_failed(path);
    int closed = fclose(state.stream);
    state.stream = nullptr;
    if (closed != 0)
        return write_failed(path);
    if (durable && !sync_parent_directory(path))
        return write_failed(path);
    return 0;
}
