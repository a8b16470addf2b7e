// What differs between Linux and Windows: file status and times, 64-bit
// sizes, syncing to stable storage, and memory advice. Everything else in
// the program is plain C stdio and the same on every platform.
#ifndef BYTEPATCH_PLATFORM_H
#define BYTEPATCH_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Access and modification time in whole seconds, 64 bits on every build so
// that late dates survive the 32-bit ones.
struct file_times {
    int64_t access;
    int64_t modification;
};

enum file_kind {
    KIND_REGULAR,  // and whatever else may be read like one (devices)
    KIND_DIRECTORY,
    KIND_FIFO_OR_SOCKET,
};

// Status of path, following symbolic links. False when it cannot be taken.
bool file_status(const char *path, file_kind *kind, file_times *times);

// True when anything at all is at path, a dangling symbolic link included,
// and when that cannot be ruled out.
bool path_exists(const char *path);

// True when both paths lead to one and the same file (a hard link, or a
// symbolic link to it). Windows cannot tell cheaply and says false.
bool same_file(const char *first, const char *second);

// Open path for reading in binary mode without moving its access time, where
// the platform allows that: a run that stops early leaves the target exactly
// as it was. Null on failure.
FILE *open_for_reading(const char *path);

// Size of an open stream, found by seeking to its end; the stream is left
// at its start. -1 when the platform cannot tell.
int64_t stream_size(FILE *stream);

// Give the file behind an open stream the times; its written data must have
// been flushed first. False on failure.
bool set_stream_times(FILE *stream, const file_times *times);

// Push the stream's file to stable storage; false on failure.
bool sync_stream(FILE *stream);

// Make the name of a just-written file durable by syncing the directory that
// holds it (nothing to do on Windows). False on failure.
bool sync_parent_directory(const char *path);

// Hint that a large block about to be filled should use huge pages.
void advise_large_block(void *block, size_t size);

#endif
