#include <stdlib.h>
#include <string.h>

#include "bytepatch.h"

run_state state;

int finish_run(int code)
{
    os_file *files[] = {&state.target, &state.update, &state.backup};
    for (os_file *file : files) {
        if (*file != NO_FILE)
            close_file(*file);
        *file = NO_FILE;
    }
    char **buffers[] = {&state.target_path, &state.backup_path, &state.find_text,
                        &state.replace_text, reinterpret_cast<char **>(&state.find_bytes),
                        reinterpret_cast<char **>(&state.replace_bytes), reinterpret_cast<char **>(&state.chunk),
                        &state.answer};
    for (char **buffer : buffers) {
        free(*buffer);
        *buffer = nullptr;
    }
    return code;
}

void print_report()
{
    const char *name = program_name();
    say(stdout, "\n%s: Report:\n"
           "--------------------------------------------------------\n"
           "Checked the signature of %s (%smatch) 0x%08X\n"
           "Backed up the original file %s to %s\n"
           "Changed %u occurrence%s of '%s' to '%s' in file %s\n"
           "Wrote updated file %s to disk\n\n",
           name, state.target_path, state.signature == EXPECTED_SIGNATURE ? "" : "mis",
           static_cast<unsigned>(state.signature), state.target_path, state.backup_path,
           static_cast<unsigned>(state.occurrences), state.occurrences == 1 ? "" : "s",
           state.find_text, state.replace_text, state.target_path, state.target_path);
    fflush(stdout);
}

static void set_program_name(const char *argument0)
{
    state.program_path = argument0;
    state.name_start = 0;
    for (size_t index = strlen(argument0); index > 0; index--) {
        if (argument0[index - 1] == '/' || argument0[index - 1] == '\\') {
            state.name_start = static_cast<uint32_t>(index);
            break;
        }
    }
}

static bool allocate_text_buffers()
{
    state.target = state.update = state.backup = NO_FILE;
    state.chunk = nullptr;
    state.target_written = false;
    char **buffers[] = {&state.target_path, &state.backup_path, &state.find_text,
                        &state.replace_text, &state.answer, reinterpret_cast<char **>(&state.find_bytes),
                        reinterpret_cast<char **>(&state.replace_bytes)};
    bool all = true;
    for (char **buffer : buffers) {
        *buffer = static_cast<char *>(malloc(state.buffer_size));
        if (*buffer == nullptr)
            all = false;
    }
    return all;
}

static void copy_text(char *buffer, const char *text)
{
    // Lengths were checked against MAX_TEXT_LENGTH before this is called.
    size_t length = strlen(text);
    memcpy(buffer, text, length + 1);
}

static int run_stages()
{
    int code = load_target();
    if (code == 0)
        code = check_signature();
    if (code == 0)
        code = make_backup();
    if (code == 0)
        code = open_target_for_update();
    if (code == 0)
        code = write_back();
    return code;
}

int run_bytepatch(int argc, char **argv)
{
    state.buffer_size = BUFFER_SIZE;
    if (argc < 1 || argv[0] == nullptr) {
        say(stderr, "\nbytepatch: started without a program name, exiting\n\n");
        return finish_run(EXIT_USAGE);
    }
    set_program_name(argv[0]);
    int arguments = argc - 1;
    if (arguments != 0 && arguments != 1 && arguments != 3) {
        say(stderr, "\nusage: %s filename [find] [replace]\nnote:  find and replace are optional\n\n",
                program_name());
        return finish_run(EXIT_USAGE);
    }
    for (int index = 1; index <= arguments; index++) {
        if (strlen(argv[index]) > MAX_TEXT_LENGTH) {
            say(stderr, "\n%s: argument %d is longer than %u bytes, exiting\n\n", program_name(),
                    index, static_cast<unsigned>(MAX_TEXT_LENGTH));
            return finish_run(EXIT_USAGE);
        }
    }

    if (!allocate_text_buffers()) {
        say(stderr, "\n%s: malloc buffer(s) failed\n\n", program_name());
        return finish_run(EXIT_ALLOCATE);
    }

    if (arguments == 0) {
        say(stdout, "\nFilename: ");
        read_line(state.target_path, state.buffer_size);
        if (state.target_path[0] == '\0') {
            say(stderr, "%s: no filename given, exiting\n\n", program_name());
            return finish_run(EXIT_USAGE);
        }
    } else {
        copy_text(state.target_path, argv[1]);
    }
    if (strlen(state.target_path) > MAX_TARGET_LENGTH) {
        say(stderr, "\n%s: file name is longer than %u bytes, no room for the backup name, exiting\n\n",
                program_name(), static_cast<unsigned>(MAX_TARGET_LENGTH));
        return finish_run(EXIT_USAGE);
    }

    copy_text(state.find_text, arguments == 3 ? argv[2] : DEFAULT_FIND);
    copy_text(state.replace_text, arguments == 3 ? argv[3] : DEFAULT_REPLACE);
    uint32_t find_length = argument_bytes(state.find_text, state.find_bytes, state.buffer_size);
    uint32_t replace_length = argument_bytes(state.replace_text, state.replace_bytes, state.buffer_size);
    if (find_length != replace_length) {
        say(stderr,
                "\n%s: fatal error: strings must be the same length\n   find is %2u bytes: '%s'\n"
                "replace is %2u bytes: '%s'\n\n",
                program_name(), static_cast<unsigned>(find_length), state.find_text,
                static_cast<unsigned>(replace_length), state.replace_text);
        return finish_run(EXIT_USAGE);
    }

    state.pattern_length = find_length;
    int code = run_stages();
    if (code != 0)
        return finish_run(code);
    print_report();
    return finish_run(EXIT_DONE);
}
