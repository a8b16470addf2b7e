#include <stdlib.h>
#include <string.h>

#include "bytepatch.h"

run_state state;

// The line under the title of a report and of the summary.
static const char RULE[] = "--------------------------------------------------------";

int finish_run(int code)
{
    if (state.target != NO_FILE)
        close_file(state.target);
    state.target = NO_FILE;
    // Whatever ended the run, a copy that never became the backup goes.
    remove_copy();
    char **buffers[] = {&state.target_path,
                        &state.backup_path,
                        &state.find_text,
                        &state.replace_text,
                        reinterpret_cast<char **>(&state.find_bytes),
                        reinterpret_cast<char **>(&state.replace_bytes),
                        reinterpret_cast<char **>(&state.chunk),
                        reinterpret_cast<char **>(&state.found),
                        &state.answer};
    for (char **buffer : buffers) {
        free(*buffer);
        *buffer = nullptr;
    }
    return code;
}

// The title line, the rule and the signature found, which every report
// begins with; after_signature ends the signature's line.
static void print_heading(const char *title, const char *after_signature)
{
    say(stdout,
        "\n%s: %s:\n"
        "%s\n"
        "Checked the signature of %s (%smatch) 0x%08X%s\n",
        program_name(), title, RULE, state.target_path, state.signature == EXPECTED_SIGNATURE ? "" : "mis",
        static_cast<unsigned>(state.signature), after_signature);
}

static void print_nothing_found()
{
    say(stdout, "Found no occurrence of '%s' in file %s\n", state.find_text, state.target_path);
}

void print_report()
{
    print_heading("Report", "");
    say(stdout,
        "Backed up the original file %s to %s\n"
        "Changed %llu occurrence%s of '%s' to '%s' in file %s\n"
        "Wrote updated file %s to disk\n\n",
        state.target_path, state.backup_path, static_cast<unsigned long long>(state.occurrences),
        state.occurrences == 1 ? "" : "s", state.find_text, state.replace_text, state.target_path,
        state.target_path);
    fflush(stdout);
}

void print_dry_run_report()
{
    bool match = state.signature == EXPECTED_SIGNATURE;
    print_heading("Dry run", match ? "" : ", a real run asks first");
    if (state.occurrences == 0) {
        print_nothing_found();
    } else {
        say(stdout,
            "Would back up the original file %s to %s%s\n"
            "Would change %llu occurrence%s of '%s' to '%s' in file %s\n",
            state.target_path, state.backup_path, state.backup_exists ? ", which exists: a real run asks first" : "",
            static_cast<unsigned long long>(state.occurrences), state.occurrences == 1 ? "" : "s", state.find_text,
            state.replace_text, state.target_path);
    }
    say(stdout, "Nothing was written\n\n");
    fflush(stdout);
}

// The file holds nothing to change: nothing was copied, nothing written.
void print_nothing_report()
{
    print_heading("Report", "");
    print_nothing_found();
    say(stdout, "Nothing was written\n\n");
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

static void print_usage(FILE *stream)
{
    const char *name = program_name();
    say(stream,
        "usage: %s [FILE [FIND REPLACE]]\n"
        "       %s --hex FILE FIND REPLACE\n"
        "       %s --dry-run FILE [FIND REPLACE]\n"
        "       %s --dry-run --hex FILE FIND REPLACE\n"
        "       %s [--dry-run] [--hex] --find FIND --replace REPLACE [--] FILE...\n"
        "       %s --help | --version\n"
        "\n"
        "Replaces every occurrence of FIND in FILE by REPLACE, a string of the same\n"
        "length, in place, after a byte-exact backup FILE.bak. FILE keeps its size\n"
        "and its times. Without FIND and REPLACE, .mbm becomes .png; without FILE,\n"
        "its name is asked for. With --find and --replace, each FILE in turn is\n"
        "edited as one file would be, then a summary is printed.\n"
        "\n"
        "  --hex      FIND and REPLACE are hexadecimal byte pairs, as in \"ff 2a 00\"\n"
        "  --dry-run  check everything and count the occurrences, but ask nothing\n"
        "             and write nothing\n"
        "  --find FIND --replace REPLACE\n"
        "             the strings for every FILE that follows\n"
        "  --         ends the options: every argument after it is a FILE\n"
        "  --help     print this text\n"
        "  --version  print the version\n",
        name, name, name, name, name, name);
}

static bool is_option(const char *argument, const char *option)
{
    return strcmp(argument, option) == 0;
}

// Where the file and the strings are among the arguments: the forms of 0, 1
// and 3 arguments mean what they always meant, whatever they look like; the
// options come first, in the counts that those forms leave free.
struct argument_form {
    bool valid;
    int file;  // 0: asked for
    int find;  // 0: the defaults
    bool hex;
    bool dry_run;
};

static argument_form form_of(int arguments, char **argv)
{
    argument_form form = {true, 0, 0, false, false};
    const bool first_option = arguments >= 2 && (is_option(argv[1], "--hex") || is_option(argv[1], "--dry-run"));
    switch (arguments) {
    case 0:
        return form;
    case 1:
        form.file = 1;
        return form;
    case 3:
        form.file = 1;
        form.find = 2;
        return form;
    case 2:
        form.dry_run = is_option(argv[1], "--dry-run");
        form.valid = form.dry_run;
        form.file = 2;
        return form;
    case 4:
        form.dry_run = is_option(argv[1], "--dry-run");
        form.hex = is_option(argv[1], "--hex");
        form.valid = first_option;
        form.file = 2;
        form.find = 3;
        return form;
    case 5:
        form.dry_run = is_option(argv[1], "--dry-run") || is_option(argv[2], "--dry-run");
        form.hex = is_option(argv[1], "--hex") || is_option(argv[2], "--hex");
        form.valid = first_option && form.dry_run && form.hex;
        form.file = 3;
        form.find = 4;
        return form;
    default:
        form.valid = false;
        return form;
    }
}

// The bytes that find or replace stand for, in find_bytes or replace_bytes.
static bool pattern_bytes(const char *what, const char *text, unsigned char *bytes, uint32_t *length)
{
    if (!state.hex) {
        *length = argument_bytes(text, bytes, state.buffer_size);
        return true;
    }
    uint32_t at = 0;
    hex_error error = parse_hex(text, bytes, state.buffer_size, length, &at);
    if (error == HEX_OK)
        return true;
    if (error == HEX_BAD_DIGIT)
        say(stderr, "\n%s: %s '%s' is not hexadecimal: bad digit at byte %u\n\n", program_name(), what, text,
            static_cast<unsigned>(at + 1));
    else if (error == HEX_ODD_DIGITS)
        say(stderr, "\n%s: %s '%s' is not hexadecimal byte pairs: odd number of digits\n\n", program_name(),
            what, text);
    else
        say(stderr, "\n%s: %s '%s' is not hexadecimal byte pairs: space inside a pair at byte %u\n\n",
            program_name(), what, text, static_cast<unsigned>(at + 1));
    return false;
}

// A file with nothing to change is searched and reported on, and nothing
// more: no question can matter for it, and nothing is made or written, so
// a second run over an edited folder ends well with no one to answer.
static int run_stages()
{
    int code = load_target();
    if (code == 0)
        code = find_first();
    if (code != 0 || state.first_at < 0)
        return code;
    code = check_signature();
    if (code == 0)
        code = check_backup_name();
    if (code == 0)
        code = ask_before_overwriting();
    if (code == 0)
        code = require_writable_target();
    if (code == 0)
        code = check_backup_place();
    if (code == 0)
        code = make_backup();
    if (code == 0 && state.occurrences > 0)
        code = write_back();
    return code;
}

// What a real run would meet, found without asking or writing anything.
static int run_dry()
{
    int code = load_target();
    if (code == 0)
        code = check_backup_name();
    if (code == 0)
        code = check_writable();
    if (code == 0)
        code = scan_target(PASS_COUNT, 0);
    return code;
}

// What one file's run is given: its file (nullptr: asked for), its strings
// (nullptr: the defaults) and how it runs.
struct run_request {
    const char *file;
    const char *find;
    const char *replace;
    bool hex;
    bool dry_run;
};

// How one file's run ended, kept past the release of its record.
struct run_outcome {
    int code;
    bool declined;
    uint64_t occurrences;
};

// The strings in their buffers and as bytes: refused, with the messages of
// their faults, when they are not hexadecimal or not of the same length.
static int take_strings(const run_request &request, uint32_t *find_length, uint32_t *replace_length)
{
    copy_text(state.find_text, request.find != nullptr ? request.find : DEFAULT_FIND);
    copy_text(state.replace_text, request.replace != nullptr ? request.replace : DEFAULT_REPLACE);
    if (!pattern_bytes("FIND", state.find_text, state.find_bytes, find_length) ||
        !pattern_bytes("REPLACE", state.replace_text, state.replace_bytes, replace_length))
        return EXIT_USAGE;
    return 0;
}

static int check_lengths(uint32_t find_length, uint32_t replace_length)
{
    if (find_length == replace_length)
        return 0;
    say(stderr,
        "\n%s: fatal error: strings must be the same length\n   find is %2u bytes: '%s'\n"
        "replace is %2u bytes: '%s'\n\n",
        program_name(), static_cast<unsigned>(find_length), state.find_text, static_cast<unsigned>(replace_length),
        state.replace_text);
    return EXIT_USAGE;
}

// A record that holds nothing, which finish_run may release at any moment.
static void clear_state()
{
    state = run_state();
    state.buffer_size = BUFFER_SIZE;
    state.target = NO_FILE;
    clear_copy(&state.copy);
    state.found_until = -1;
    state.first_at = -1;
}

// A fresh record for one run, named after argument 0.
static void begin_run(const char *argument0, const run_request &request)
{
    clear_state();
    state.hex = request.hex;
    state.dry_run = request.dry_run;
    set_program_name(argument0);
}

// The strings checked on their own, before any file: what every file's run
// would refuse in the same way.
static int check_strings(const char *argument0, const run_request &request)
{
    begin_run(argument0, request);
    if (!allocate_text_buffers()) {
        say_failed(describe_error(memory_error()), "malloc buffer(s) failed");
        return finish_run(EXIT_ALLOCATE);
    }
    uint32_t find_length = 0;
    uint32_t replace_length = 0;
    int code = take_strings(request, &find_length, &replace_length);
    if (code == 0)
        code = check_lengths(find_length, replace_length);
    return finish_run(code);
}

// One whole run on one file, from a fresh record to its release: the
// one-file forms and every file of the many-files form go through here.
static run_outcome run_file(const char *argument0, const run_request &request)
{
    run_outcome outcome = {0, false, 0};
    begin_run(argument0, request);
    if (!allocate_text_buffers()) {
        say_failed(describe_error(memory_error()), "malloc buffer(s) failed");
        outcome.code = finish_run(EXIT_ALLOCATE);
        return outcome;
    }
    uint32_t find_length = 0;
    uint32_t replace_length = 0;
    int code = take_strings(request, &find_length, &replace_length);
    const char *file = request.file;
    if (code == 0 && file == nullptr) {
        say(stdout, "\nFilename: ");
        read_line(state.target_path, state.buffer_size);
        file = state.target_path;
        if (file[0] == '\0') {
            say(stderr, "%s: no filename given, exiting\n\n", program_name());
            code = EXIT_USAGE;
        }
    }
    if (code == 0 && strlen(file) > MAX_TARGET_LENGTH) {
        say(stderr, "\n%s: file name is longer than %u bytes, no room for the backup name, exiting\n\n",
            program_name(), static_cast<unsigned>(MAX_TARGET_LENGTH));
        code = EXIT_USAGE;
    }
    if (code == 0 && file != state.target_path)
        copy_text(state.target_path, file);
    if (code == 0)
        code = check_lengths(find_length, replace_length);
    if (code == 0) {
        state.pattern_length = find_length;
        for (uint32_t index = 0; index < find_length; index++)
            state.skip_holes = state.skip_holes || state.find_bytes[index] != 0;
        code = state.dry_run ? run_dry() : run_stages();
    }
    if (code == 0) {
        if (state.dry_run)
            print_dry_run_report();
        else if (state.occurrences == 0)
            print_nothing_report();
        else
            print_report();
    }
    outcome.declined = state.declined;
    outcome.occurrences = state.occurrences;
    outcome.code = finish_run(code);
    return outcome;
}

// The many-files form: --find FIND --replace REPLACE among the options that
// lead the arguments. It needs four arguments at least, so the shorter
// forms keep their meaning whatever they look like.
static bool is_many_files_form(int arguments, char **argv)
{
    if (arguments < 4)
        return false;
    for (int index = 1; index <= arguments; index++) {
        const char *argument = argv[index];
        if (is_option(argument, "--find"))
            return true;
        if (is_option(argument, "--replace"))
            index++;
        else if (strncmp(argument, "--", 2) != 0 || is_option(argument, "--"))
            return false;
    }
    return false;
}

static int many_files_usage(const char *problem, const char *argument)
{
    const char *name = program_name();
    say(stderr,
        "\n%s: %s%s\n"
        "usage: %s filename [find] [replace]\n"
        "       %s [--dry-run] [--hex] --find FIND --replace REPLACE [--] FILE...\n\n",
        name, problem, argument, name, name);
    return EXIT_USAGE;
}

// The exit code a one-file run gives a POSIX shell.
static int shown_code(int code)
{
    return code & 0xFF;
}

static int run_many_files(int arguments, char **argv)
{
    run_request request = {nullptr, nullptr, nullptr, false, false};
    int first_file = arguments + 1;
    for (int index = 1; index <= arguments; index++) {
        const char *argument = argv[index];
        if (is_option(argument, "--")) {
            first_file = index + 1;
            break;
        }
        if (argument[0] != '-' || argument[1] == '\0') {
            first_file = index;
            break;
        }
        bool *flag = is_option(argument, "--hex") ? &request.hex
                     : is_option(argument, "--dry-run") ? &request.dry_run : nullptr;
        const char **value = is_option(argument, "--find") ? &request.find
                             : is_option(argument, "--replace") ? &request.replace : nullptr;
        if (flag == nullptr && value == nullptr)
            return many_files_usage("unknown option ", argument);
        if ((flag != nullptr && *flag) || (value != nullptr && *value != nullptr))
            return many_files_usage("option given twice: ", argument);
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        if (index == arguments)
            return many_files_usage("no value for ", argument);
        *value = argv[++index];
        if (strlen(*value) > MAX_TEXT_LENGTH) {
            say(stderr, "\n%s: argument %d is longer than %u bytes, exiting\n\n", program_name(), index,
                static_cast<unsigned>(MAX_TEXT_LENGTH));
            return EXIT_USAGE;
        }
    }
    if (request.find == nullptr || request.replace == nullptr)
        return many_files_usage("missing option ", request.find == nullptr ? "--find" : "--replace");
    if (first_file > arguments)
        return many_files_usage("no FILE given", "");
    const char *argument0 = argv[0];
    int code = check_strings(argument0, request);
    if (code != 0)
        return code;

    // One outcome a file, to list in the order given; the runs themselves
    // keep nothing from one file to the next.
    int count = arguments + 1 - first_file;
    int *codes = static_cast<int *>(malloc(static_cast<size_t>(count) * sizeof *codes));
    if (codes == nullptr) {
        say_failed(describe_error(memory_error()), "malloc buffer(s) failed");
        return EXIT_ALLOCATE;
    }
    const int DECLINED = -1000;  // apart from every exit code
    unsigned edited = 0, unchanged = 0, declined = 0, failed = 0;
    unsigned long long occurrences = 0;
    for (int index = 0; index < count; index++) {
        request.file = argv[first_file + index];
        run_outcome outcome = run_file(argument0, request);
        codes[index] = outcome.code;
        if (outcome.code == 0 && outcome.occurrences > 0) {
            edited++;
            occurrences += outcome.occurrences;
        } else if (outcome.code == 0) {
            unchanged++;
        } else if (outcome.declined) {
            declined++;
            codes[index] = DECLINED;
        } else {
            failed++;
        }
    }

    say(stdout, "\n%s: Summary:\n%s\n", program_name(), RULE);
    if (request.dry_run)
        say(stdout, "%u files: %u to edit (%llu occurrences), %u with nothing to change, %u failed\n",
            static_cast<unsigned>(count), edited, occurrences, unchanged, failed);
    else
        say(stdout, "%u files: %u edited (%llu occurrences), %u with nothing to change, %u declined, %u failed\n",
            static_cast<unsigned>(count), edited, occurrences, unchanged, declined, failed);
    for (int index = 0; index < count; index++) {
        if (codes[index] == DECLINED)
            say(stdout, "declined %s\n", argv[first_file + index]);
        else if (codes[index] != 0)
            say(stdout, "failed %s (exit %d)\n", argv[first_file + index], shown_code(codes[index]));
    }
    say(stdout, "\n");
    fflush(stdout);
    free(codes);
    if (failed > 0)
        return EXIT_SOME_FAILED;
    return declined > 0 ? EXIT_DECLINED : EXIT_DONE;
}

int run_bytepatch(int argc, char **argv)
{
    clear_state();
    if (argc < 1 || argv[0] == nullptr) {
        say(stderr, "\nbytepatch: started without a program name, exiting\n\n");
        return finish_run(EXIT_USAGE);
    }
    set_program_name(argv[0]);
    int arguments = argc - 1;
    bool directory = false;
    // A file may be called --help; then it is edited, as it always was.
    if (arguments == 1 && (is_option(argv[1], "--help") || is_option(argv[1], "--version")) &&
        !path_exists(argv[1], &directory)) {
        if (is_option(argv[1], "--help"))
            print_usage(stdout);
        else
            say(stdout, "%s %s\n", program_name(), BYTEPATCH_VERSION);
        fflush(stdout);
        return finish_run(EXIT_DONE);
    }
    if (is_many_files_form(arguments, argv))
        return run_many_files(arguments, argv);
    argument_form form = form_of(arguments, argv);
    if (!form.valid) {
        say(stderr, "\nusage: %s filename [find] [replace]\nnote:  find and replace are optional\n\n",
            program_name());
        return finish_run(EXIT_USAGE);
    }
    for (int index = 1; index <= arguments; index++) {
        if (strlen(argv[index]) > MAX_TEXT_LENGTH) {
            say(stderr, "\n%s: argument %d is longer than %u bytes, exiting\n\n", program_name(), index,
                static_cast<unsigned>(MAX_TEXT_LENGTH));
            return finish_run(EXIT_USAGE);
        }
    }
    run_request request = {form.file != 0 ? argv[form.file] : nullptr, form.find != 0 ? argv[form.find] : nullptr,
                           form.find != 0 ? argv[form.find + 1] : nullptr, form.hex, form.dry_run};
    return run_file(argv[0], request).code;
}
