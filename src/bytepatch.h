// The one record of a run, the program's constants, and the stages that
// work on the record. Every unit of the program includes this header.
#ifndef BYTEPATCH_H
#define BYTEPATCH_H

#include <stdint.h>
#include <stdio.h>

#include "platform.h"

const uint32_t BUFFER_SIZE = 8192;  // bytes per text buffer, terminator included
const char DEFAULT_FIND[] = ".mbm";
const char DEFAULT_REPLACE[] = ".png";
const uint32_t EXPECTED_SIGNATURE = 0xFF2A0100;  // bytes FF 2A 01 00, first byte most significant
const char BACKUP_SUFFIX[] = ".bak";

// The longest argument or typed line a text buffer holds, and the longest
// target path that still leaves room for the backup suffix.
const uint32_t MAX_TEXT_LENGTH = BUFFER_SIZE - 1;
const uint32_t MAX_TARGET_LENGTH = MAX_TEXT_LENGTH - (sizeof BACKUP_SUFFIX - 1);

// The file is read this much at a time; memory stays this plus the longest
// find string, whatever the size of the file. Measured on a warm page
// cache: a chunk that stays in the processor's cache between the copy from
// the kernel and the search is 5 to 9 % faster than 1 MiB; 16 MiB is 30 %
// slower.
const uint32_t CHUNK_SIZE = 512 * 1024;
// Replacements are written back in whole aligned blocks of this size: the
// page cache's unit, so that no page is written twice for one change.
const uint32_t WRITE_BLOCK = 4096;
// Offsets of occurrences that the copy of the backup finds and keeps for
// the edit; beyond them the file is searched again.
const uint32_t FOUND_CAPACITY = 1 << 17;

// Exit codes.
const int EXIT_DONE = 0;
const int EXIT_OPEN_READ = 1;
const int EXIT_SIZE = 2;
const int EXIT_ALLOCATE = 3;
const int EXIT_READ = 4;
const int EXIT_CHANGED = 5;  // someone else changed the file during the run: nothing more was written
const int EXIT_OPEN_BACKUP = 6;
const int EXIT_DECLINED = 7;
const int EXIT_OPEN_TARGET = 7;
// The many-files form: some file failed (declined ones alone give EXIT_DECLINED).
const int EXIT_SOME_FAILED = 8;
const int EXIT_USAGE = 64;  // EX_USAGE: the run was refused, nothing was done
const int EXIT_WRITE = -2;

// One file's run: made fresh for each file and released by finish_run.
struct run_state {
    uint32_t buffer_size;
    uint32_t name_start;
    const char *program_path;  // argument 0; messages print it from name_start on
    char *target_path;
    char *backup_path;
    char *find_text;  // as given, for the messages and the report
    char *replace_text;
    char *answer;
    unsigned char *find_bytes;  // what is searched for and put in its place
    unsigned char *replace_bytes;
    uint32_t pattern_length;
    unsigned char *chunk;  // the file's bytes, a chunk at a time; also the copy buffer
    uint32_t chunk_capacity;
    int64_t *found;  // offsets of the occurrences found before the edit
    uint32_t found_capacity;
    uint32_t found_count;
    int64_t found_until;  // where the search stopped for want of room; -1: it did not
    os_file target;  // open from load_target on; for writing too in a real run where it may
    backup_copy copy;  // the backup while it is made
    bool target_writable;
    os_error write_refusal;  // why the target could not be opened for writing
    int64_t first_at;        // the first occurrence; -1: there is none
    file_status seen;  // the target as it was when it was opened
    int64_t file_size;
    uint32_t signature;
    uint64_t occurrences;
    bool target_written;  // from the first byte written to the target on
    bool hex;             // find and replace are given as hexadecimal byte pairs
    bool dry_run;         // check and count, ask nothing, write nothing
    bool skip_holes;  // the find string holds a byte other than zero: no occurrence lies in a hole
    bool backup_exists;
    bool declined;  // a question was answered no, or not at all
    bool backup_is_directory;  // the entry at the backup name itself, not where a link leads
};

extern run_state state;

// Driver.
int run_bytepatch(int argc, char **argv);
int finish_run(int code);
void print_report();
void print_dry_run_report();
void print_nothing_report();

// Console: the program's name, its messages and the lines typed at it.
const char *program_name();
void say(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// An error message that ends with its cause: "\n<name>: <text>: <cause>\n\n".
void say_failed(const char *cause, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The system's description of the last failure the platform kept.
const char *failure_cause();
void read_line(char *buffer, uint32_t size);

// The target: opened and measured, watched for changes by others, opened
// again for writing in place.
int load_target();
int check_unchanged(const file_status *now, status_result result);
int check_unchanged_before_writing();
int require_writable_target();
int check_writable();
int read_failed();
int target_ended_early();
int write_failed(const char *path);

// Search: leftmost, non-overlapping occurrences, linear for any find string.
// plan_search chooses the bytes to skip on by a table of the bytes typical
// of programs and text; tune_search, optional and allowed between any two
// find_next calls, chooses them again from a sample of the data itself (of
// which the first 64 KiB count), for example the first chunk read.
struct search_plan {
    const unsigned char *find;
    uint32_t length;
    uint32_t split;   // critical position
    uint32_t period;  // the find string's period, or a safe shift when it is not periodic
    bool periodic;
    uint32_t skip;     // position of the rarest byte, which the search skips to
    uint32_t check;    // position of the byte tested next: the rarest of the others
    bool common_skip;  // the rarest byte is still too frequent for memchr to pay
};
void plan_search(search_plan *plan, const unsigned char *find, uint32_t length);
void tune_search(search_plan *plan, const unsigned char *sample, size_t size);
size_t find_next(const search_plan *plan, const unsigned char *data, size_t size, size_t from);
uint32_t scan_replace(unsigned char *data, uint32_t size, const unsigned char *find,
                      const unsigned char *replace, uint32_t length);

// Patch: one pass over the target from start, a chunk at a time, that stops
// at the first occurrence, or only counts the occurrences, or keeps their
// offsets (and also copies each chunk to the backup), or replaces them and
// writes back only the blocks that changed. Where the find string holds a
// byte other than zero, the holes of a sparse file are skipped. write_back
// edits the target in place from the kept offsets (searching again past
// them), restores its times and syncs it.
enum scan_pass { PASS_FIRST, PASS_COUNT, PASS_FIND, PASS_COPY, PASS_PATCH };
int scan_target(scan_pass pass, int64_t start);
// Sets first_at: where the first occurrence is, -1 for none.
int find_first();
int write_back();

// Hexadecimal byte pairs, as in "ff 2a 00".
enum hex_error {
    HEX_OK,
    HEX_BAD_DIGIT,   // error_at: the byte that is no hexadecimal digit
    HEX_ODD_DIGITS,  // error_at: the last digit, which has no partner
    HEX_SPLIT_PAIR,  // error_at: the space inside a pair
    HEX_TOO_LONG,    // more bytes than capacity
};
hex_error parse_hex(const char *text, unsigned char *bytes, uint32_t capacity, uint32_t *length,
                    uint32_t *error_at);

// Yes/N confirmation.
bool confirm_yes();

// Signature check.
uint32_t signature_of(const unsigned char *data, uint32_t size);
int check_signature();

// Backup copy. check_backup_name names the backup and refuses a name that
// leads to the target itself; ask_before_overwriting asks about an existing
// one; check_backup_place refuses a name that no file can take; make_backup
// writes the copy under a temporary name while finding the occurrences, and
// gives it the backup's name only when there is something to change;
// remove_copy takes away a copy that was not given that name.
int check_backup_name();
int ask_before_overwriting();
int check_backup_place();
int make_backup();
void remove_copy();
// Writes bytes of the target at offset to the copy, leaving zeros out.
bool copy_piece(const unsigned char *bytes, size_t size, int64_t offset);

#endif
