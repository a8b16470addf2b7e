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

// Exit codes.
const int EXIT_DONE = 0;
const int EXIT_OPEN_READ = 1;
const int EXIT_SIZE = 2;
const int EXIT_ALLOCATE = 3;
const int EXIT_READ = 4;
const int EXIT_OPEN_BACKUP = 6;
const int EXIT_DECLINED = 7;
const int EXIT_OPEN_TARGET = 7;
const int EXIT_USAGE = 64;  // EX_USAGE: the run was refused, nothing was done
const int EXIT_WRITE = -2;

struct run_state {
    uint32_t buffer_size;
    uint32_t name_start;
    const char *program_path;  // argument 0; messages print it from name_start on
    char *target_path;
    char *backup_path;
    char *find_text;
    char *replace_text;
    char *answer;
    unsigned char *data;
    FILE *stream;
    uint32_t file_size;
    file_times times;
    bool times_known;  // false when the target's times could not be read: then none are set
    uint32_t signature;
    uint32_t position;
    uint32_t matched;
    uint32_t last_index;
    uint32_t occurrences;
};

extern run_state state;

// Driver.
int run_bytepatch(int argc, char **argv);
int finish_run(int code);
void read_line(char *buffer, uint32_t size);
void print_report();
const char *program_name();

// File load and write-back.
int load_target();
int write_file(const char *path, int open_failure_code, bool durable);

// Replace scan. scan_replace is the whole algorithm over plain memory;
// replace_all applies it to the loaded bytes.
uint32_t scan_replace(unsigned char *data, uint32_t size, const unsigned char *find,
                      const unsigned char *replace, uint32_t length);
void replace_all();

// Yes/N confirmation.
bool confirm_yes();

// Signature check.
uint32_t signature_of(const unsigned char *data, uint32_t size);
int check_signature();

// Backup copy.
int make_backup();

#endif
