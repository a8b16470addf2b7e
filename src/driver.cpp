#include <stdlib.h>
#include <string.h>

#include "bytepatch.h"

run_state state;

const char *program_name()
{
    return state.program_path + state.name_start;
}

int finish_run(int code)
{
    if (state.stream != nullptr) {
        fclose(state.stream);
        state.stream = nullptr;
    }
    char **buffers[] = {&state.target_path, &state.backup_path, &state.find_text,
                        &state.replace_text, reinterpret_cast<char **>(&state.data),
                        &state.answer};
    for (char **buffer : buffers) {
        free(*buffer);
        *buffer = nullptr;
    }
    return code;
}

void read_line(char *buffer, uint32_t size)
{
    memset(buffer, 0, size);
    if (fgets(buffer, static_cast<int>(size), stdin) == nullptr) {
        // End of input or a read error: whatever fgets left behind is not a
        // line, so the caller sees an empty one.
        memset(buffer, 0, size);
        return;
    }
    long index = static_cast<long>(strlen(buffer));
    while (index >= 0 && static_cast<unsigned char>(buffer[index]) <= 0x20) {
        buffer[index] = '\0';
        index--;
    }
}

void print_report()
{
    const char *name = program_name();
    printf("\n%s: Report:\n"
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
    state.stream = nullptr;
    state.data = nullptr;
    char **buffers[] = {&state.target_path, &state.backup_path, &state.find_text,
                        &state.replace_text, &state.answer};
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
    if (code == 0) {
        replace_all();
        code = write_file(state.target_path, EXIT_OPEN_TARGET, false);
    }
    return code;
}

int run_bytepatch(int argc, char **argv)
{
    state.buffer_size = BUFFER_SIZE;
    if (argc < 1 || argv[0] == nullptr) {
        fprintf(stderr, "\nbytepatch: started without a program name, exiting\n\n");
        return finish_run(EXIT_USAGE);
    }
    set_program_name(argv[0]);
    int arguments = argc - 1;
    if (arguments != 0 && arguments != 1 && arguments != 3) {
        fprintf(stderr, "\nusage: %s filename [find] [replace]\nnote:  find and replace are optional\n\n",
                program_name());
        return finish_run(EXIT_USAGE);
    }
    for (int index = 1; index <= arguments; index++) {
        if (strlen(argv[index]) > MAX_TEXT_LENGTH) {
            fprintf(stderr, "\n%s: argument %d is longer than %u bytes, exiting\n\n", program_name(),
                    index, static_cast<unsigned>(MAX_TEXT_LENGTH));
            return finish_run(EXIT_USAGE);
        }
    }

    if (!allocate_text_buffers()) {
        fprintf(stderr, "\n%s: malloc buffer(s) failed\n\n", program_name());
        return finish_run(EXIT_ALLOCATE);
    }

    if (arguments == 0) {
        fputs("\nFilename: ", stdout);
        fflush(stdout);
        read_line(state.target_path, state.buffer_size);
        if (state.target_path[0] == '\0') {
            fprintf(stderr, "%s: no filename given, exiting\n\n", program_name());
            return finish_run(EXIT_USAGE);
        }
    } else {
        copy_text(state.target_path, argv[1]);
    }
    if (strlen(state.target_path) > MAX_TARGET_LENGTH) {
        fprintf(stderr, "\n%s: file name is longer than %u bytes, no room for the backup name, exiting\n\n",
                program_name(), static_cast<unsigned>(MAX_TARGET_LENGTH));
        return finish_run(EXIT_USAGE);
    }

    copy_text(state.find_text, arguments == 3 ? argv[2] : DEFAULT_FIND);
    copy_text(state.replace_text, arguments == 3 ? argv[3] : DEFAULT_REPLACE);
    size_t find_length = strlen(state.find_text);
    size_t replace_length = strlen(state.replace_text);
    if (find_length != replace_length) {
        fprintf(stderr,
                "\n%s: fatal error: strings must be the same length\n   find is %2u bytes: '%s'\n"
                "replace is %2u bytes: '%s'\n\n",
                program_name(), static_cast<unsigned>(find_length), state.find_text,
                static_cast<unsigned>(replace_length), state.replace_text);
        return finish_run(EXIT_USAGE);
    }

    int code = run_stages();
    if (code != 0)
        return finish_run(code);
    print_report();
    return finish_run(EXIT_DONE);
}
