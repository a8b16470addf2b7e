/* Preloaded into bytepatch to count its I/O and allocation calls and to make
 * some of them fail, come up short, or to kill the process just before one.
 *
 * Only calls made by the program's own code after main has started count:
 * the call must come from an address inside the main executable, so the
 * allocations that printf makes inside the C library, the loader's work and
 * the static constructors of the statically linked C++ runtime are all left
 * out, and the numbering is the same from run to run.
 *
 * Environment:
 *   BYTEPATCH_FAULT_LOG    file that receives one line per counted call
 *                          ("index<TAB>function<TAB>object<TAB>detail"), a line
 *                          for each injected fault and an END line with what the
 *                          program still held when main returned
 *   BYTEPATCH_FAULTS       what to do, as "index:mode[:errno]" entries (index
 *                          from 1) separated by commas; empty or unset: nothing.
 *                          Modes:
 *                          fail  - the call fails with the errno the real call
 *                                  would give for that kind of trouble, or with
 *                                  the errno number given
 *                          short - pread, pwrite, copy_file_range, fread and
 *                                  fwrite really move half of what was asked,
 *                                  as a signal or a filling disk can make
 *                                  them (other calls fail as with "fail")
 *                          eof   - pread and copy_file_range return 0, as at
 *                                  the end of the file (others fail)
 *                          kill  - SIGKILL the process just before the call
 *                          touch - just before the call, someone else sets the
 *                                  modification time of the file
 *                                  BYTEPATCH_FAULT_TOUCH names to the
 *                                  nanoseconds BYTEPATCH_FAULT_TOUCH_TIME
 *                                  gives; the call itself goes ahead
 *   BYTEPATCH_FAULT_STANDING
 *                          how the system behaves in every run, as
 *                          "function[/word][#n[+]]:mode[:errno]" entries
 *                          separated by commas: the n-th call of that
 *                          function (with #n+ that one and every later one,
 *                          without #n every one) fails, comes up short or
 *                          meets the end of the file, as a file system that
 *                          cannot copy in the kernel or a filling disk does.
 *                          With /word only the calls whose detail begins
 *                          with that word count ("open/update" fails only
 *                          the opens for reading and writing, as on a file
 *                          this process may not write). The calls are still
 *                          counted, and get no marker in the log
 *   BYTEPATCH_FAULT_FSTYPE the file system type that fstatfs reports to the
 *                          program (0x58465342 for XFS, say), so that the
 *                          choices the program makes by it do not depend on
 *                          where the test runs
 *
 * Descriptors are named in the log by the path they were opened with, and
 * the detail of each call on a descriptor starts with how it was opened:
 * "read", "update" (reading and writing in place), "write" (writing only, in
 * place), "create" (created or truncated) or "directory". A rename is named
 * by the path it moves, with the new name as its detail.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#ifndef _IO_ERR_SEEN
#define _IO_ERR_SEEN 0x0020
#endif

/* Declared here rather than through <sys/stat.h>, whose prototypes change
 * with the large-file and 64-bit-time options; the structures and time pairs
 * are only passed through. */
int stat(const char *path, void *status);
int stat64(const char *path, void *status);
int __stat64_time64(const char *path, void *status);
int lstat(const char *path, void *status);
int lstat64(const char *path, void *status);
int __lstat64_time64(const char *path, void *status);
int fstat(int descriptor, void *status);
int fstat64(int descriptor, void *status);
int __fstat64_time64(int descriptor, void *status);
int fstatfs(int descriptor, void *status);
int fstatfs64(int descriptor, void *status);
int futimens(int descriptor, const void *times);
int utimensat(int directory, const char *path, const void *times, int flags);
int __futimens64(int descriptor, const void *times);
int __libc_start_main(int (*main_function)(int, char **, char **), int argc, char **argv,
                      void (*init)(void), void (*fini)(void), void (*rtld_fini)(void),
                      void *stack_end);

enum action { ACT_REAL, ACT_FAIL, ACT_SHORT, ACT_EOF, ACT_TOUCH };

#define MAX_SEGMENTS 16
#define MAX_TRACKED 64
#define MAX_TEXT 600
#define MAX_FAULTS 8
#define MAX_STANDING 8

static struct {
    uintptr_t start, end;
} program_segments[MAX_SEGMENTS];
static int program_segment_count;

static int log_descriptor = -1;
static struct {
    long at;
    int kill;
    enum action action;
    int error_number;
} faults[MAX_FAULTS];
static int fault_count;
static struct {
    char function[32];
    char word[16]; /* empty: any call of the function */
    long nth;      /* 0: every call */
    int onward;    /* the nth and every later call */
    long seen;
    enum action action;
    int error_number;
} standing[MAX_STANDING];
static int standing_count;
static long file_system_type;
static int fake_file_system_type;
static int fault_errno; /* the errno asked for by the fault being injected now */
static int counting;
static long call_count;

/* What the program holds: its heap blocks, streams and descriptors, so that
 * whatever is left when main returns shows up as a leak. Streams and
 * descriptors also give the log a path to name. */
static void *held_blocks[MAX_TRACKED];
static struct {
    FILE *stream; /* NULL for a bare descriptor */
    int descriptor;
    int used;
    const char *role;
    char path[MAX_TEXT / 2];
} held_files[MAX_TRACKED];

static void *(*real_malloc)(size_t);
static void (*real_free)(void *);
static FILE *(*real_fopen)(const char *, const char *);
static FILE *(*real_fopen64)(const char *, const char *);
static FILE *(*real_fdopen)(int, const char *);
static int (*real_stat)(const char *, void *);
static int (*real_stat64)(const char *, void *);
static int (*real_stat64_time64)(const char *, void *);
static int (*real_lstat)(const char *, void *);
static int (*real_lstat64)(const char *, void *);
static int (*real_lstat64_time64)(const char *, void *);
static int (*real_fstat)(int, void *);
static int (*real_fstat64)(int, void *);
static int (*real_fstat64_time64)(int, void *);
static int (*real_fstatfs)(int, void *);
static int (*real_fstatfs64)(int, void *);
static int (*real_faccessat)(int, const char *, int, int);
static int (*real_fseeko)(FILE *, off_t, int);
static int (*real_fseeko64)(FILE *, off64_t, int);
static off_t (*real_ftello)(FILE *);
static off64_t (*real_ftello64)(FILE *);
static size_t (*real_fread)(void *, size_t, size_t, FILE *);
static size_t (*real_fwrite)(const void *, size_t, size_t, FILE *);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_pread64)(int, void *, size_t, off64_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static ssize_t (*real_copy_file_range)(int, loff_t *, int, loff_t *, size_t, unsigned int);
static int (*real_fflush)(FILE *);
static int (*real_futimens)(int, const void *);
static int (*real_futimens64)(int, const void *);
static int (*real_fsync)(int);
static int (*real_fclose)(FILE *);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_close)(int);
static int (*real_flock)(int, int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned int);
static int (*real_linkat)(int, const char *, int, const char *, int);
static int (*real_unlink)(const char *);
static int (*real_unlinkat)(int, const char *, int);
static char *(*real_fgets)(char *, int, FILE *);
static int (*real_libc_start_main)(int (*)(int, char **, char **), int, char **, void (*)(void),
                                   void (*)(void), void (*)(void), void *);
static int (*real_main)(int, char **, char **);

#define RESOLVE(pointer, name)                                   \
    do {                                                         \
        if ((pointer) == NULL)                                   \
            *(void **)&(pointer) = dlsym(RTLD_NEXT, (name));     \
    } while (0)

#define CALLER ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

/* dlsym may allocate before malloc itself is resolved; those few requests
 * are served from here and never given back. */
static char bootstrap_arena[16384] __attribute__((aligned(16)));
static size_t bootstrap_used;
static int resolving_malloc;

static void *bootstrap_alloc(size_t size)
{
    size_t rounded = (size + 15) & ~(size_t)15;
    if (rounded > sizeof bootstrap_arena - bootstrap_used)
        return NULL;
    void *block = bootstrap_arena + bootstrap_used;
    bootstrap_used += rounded;
    return block;
}

static int in_bootstrap_arena(const void *block)
{
    const char *byte = block;
    return byte >= bootstrap_arena && byte < bootstrap_arena + sizeof bootstrap_arena;
}

static void resolve_malloc(void)
{
    if (real_malloc != NULL && real_free != NULL)
        return;
    resolving_malloc = 1;
    RESOLVE(real_malloc, "malloc");
    RESOLVE(real_free, "free");
    resolving_malloc = 0;
}

static void log_text(const char *text)
{
    if (log_descriptor < 0)
        return;
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(log_descriptor, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= (size_t)written;
    }
}

static enum action action_named(const char *word, size_t length, int *kill)
{
    *kill = length == 4 && strncmp(word, "kill", 4) == 0;
    if (length == 5 && strncmp(word, "short", 5) == 0)
        return ACT_SHORT;
    if (length == 3 && strncmp(word, "eof", 3) == 0)
        return ACT_EOF;
    if (length == 5 && strncmp(word, "touch", 5) == 0)
        return ACT_TOUCH;
    return ACT_FAIL;
}

/* "index:mode[:errno],..." */
static void parse_faults(const char *text)
{
    while (text != NULL && *text != '\0' && fault_count < MAX_FAULTS) {
        char *rest;
        long at = strtol(text, &rest, 10);
        if (*rest != ':')
            return;
        const char *mode = rest + 1;
        size_t length = strcspn(mode, ":,");
        faults[fault_count].at = at;
        faults[fault_count].action = action_named(mode, length, &faults[fault_count].kill);
        faults[fault_count].error_number = mode[length] == ':' ? (int)strtol(mode + length + 1, NULL, 10) : 0;
        fault_count++;
        text = strchr(mode, ',');
        if (text != NULL)
            text++;
    }
}

/* "function[/word][#n[+]]:mode[:errno],..." */
static void parse_standing(const char *text)
{
    while (text != NULL && *text != '\0' && standing_count < MAX_STANDING) {
        size_t length = strcspn(text, "/#:");
        if (length >= sizeof standing[0].function)
            return;
        memcpy(standing[standing_count].function, text, length);
        standing[standing_count].function[length] = '\0';
        const char *rest = text + length;
        if (*rest == '/') {
            size_t word_length = strcspn(rest + 1, "#:");
            if (word_length >= sizeof standing[0].word)
                return;
            memcpy(standing[standing_count].word, rest + 1, word_length);
            standing[standing_count].word[word_length] = '\0';
            rest += 1 + word_length;
        }
        if (*rest == '#')
            standing[standing_count].nth = strtol(rest + 1, (char **)&rest, 10);
        if (*rest == '+') {
            standing[standing_count].onward = 1;
            rest++;
        }
        if (*rest != ':')
            return;
        const char *mode = rest + 1;
        size_t mode_length = strcspn(mode, ":,");
        int kill_ignored;
        standing[standing_count].action = action_named(mode, mode_length, &kill_ignored);
        standing[standing_count].error_number =
            mode[mode_length] == ':' ? (int)strtol(mode + mode_length + 1, NULL, 10) : 0;
        standing_count++;
        text = strchr(mode, ',');
        if (text != NULL)
            text++;
    }
}

__attribute__((constructor)) static void fault_setup(void)
{
    int saved = errno;
    resolve_malloc();
    RESOLVE(real_open, "open");
    const char *path = getenv("BYTEPATCH_FAULT_LOG");
    if (path != NULL && path[0] != '\0')
        log_descriptor = real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    parse_faults(getenv("BYTEPATCH_FAULTS"));
    parse_standing(getenv("BYTEPATCH_FAULT_STANDING"));
    const char *type = getenv("BYTEPATCH_FAULT_FSTYPE");
    if (type != NULL && type[0] != '\0') {
        file_system_type = strtol(type, NULL, 0);
        fake_file_system_type = 1;
    }
    errno = saved;
}

static int record_program_segments(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    (void)data;
    /* The first object listed is the program itself. */
    for (int index = 0; index < info->dlpi_phnum && program_segment_count < MAX_SEGMENTS; index++) {
        const ElfW(Phdr) *header = &info->dlpi_phdr[index];
        if (header->p_type != PT_LOAD)
            continue;
        program_segments[program_segment_count].start = info->dlpi_addr + header->p_vaddr;
        program_segments[program_segment_count].end =
            info->dlpi_addr + header->p_vaddr + header->p_memsz;
        program_segment_count++;
    }
    return 1;
}

static int from_program(uintptr_t caller)
{
    for (int index = 0; index < program_segment_count; index++)
        if (caller >= program_segments[index].start && caller < program_segments[index].end)
            return 1;
    return 0;
}

/* ---- what the program holds ---- */

static void hold_block(void *block)
{
    for (int index = 0; index < MAX_TRACKED; index++)
        if (held_blocks[index] == NULL) {
            held_blocks[index] = block;
            return;
        }
}

static void release_block(void *block)
{
    for (int index = 0; index < MAX_TRACKED; index++)
        if (held_blocks[index] == block && block != NULL) {
            held_blocks[index] = NULL;
            return;
        }
}

static void hold_file(FILE *stream, int descriptor, const char *path, const char *role)
{
    for (int index = 0; index < MAX_TRACKED; index++)
        if (!held_files[index].used) {
            held_files[index].used = 1;
            held_files[index].stream = stream;
            held_files[index].descriptor = descriptor;
            held_files[index].role = role;
            snprintf(held_files[index].path, sizeof held_files[index].path, "%s", path);
            return;
        }
}

static int find_stream(FILE *stream)
{
    for (int index = 0; index < MAX_TRACKED; index++)
        if (held_files[index].used && held_files[index].stream == stream && stream != NULL)
            return index;
    return -1;
}

static int find_descriptor(int descriptor)
{
    for (int index = 0; index < MAX_TRACKED; index++)
        if (held_files[index].used && held_files[index].descriptor == descriptor)
            return index;
    return -1;
}

static const char *stream_name(FILE *stream)
{
    if (stream == stdin)
        return "<stdin>";
    if (stream == stdout)
        return "<stdout>";
    if (stream == stderr)
        return "<stderr>";
    int index = find_stream(stream);
    return index >= 0 ? held_files[index].path : "<unknown stream>";
}

static const char *descriptor_name(int descriptor)
{
    if (descriptor == 0)
        return "<stdin>";
    if (descriptor == 1)
        return "<stdout>";
    if (descriptor == 2)
        return "<stderr>";
    int index = find_descriptor(descriptor);
    return index >= 0 ? held_files[index].path : "<unknown descriptor>";
}

static const char *descriptor_role(int descriptor)
{
    int index = find_descriptor(descriptor);
    return index >= 0 && held_files[index].role != NULL ? held_files[index].role : "-";
}

/* How a descriptor was opened, in the words the test's rules go by. */
static const char *role_of_flags(int flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE)
        return "create";
    if (flags & O_DIRECTORY)
        return "directory";
    if (flags & (O_CREAT | O_TRUNC))
        return "create";
    if ((flags & O_ACCMODE) == O_RDWR)
        return "update";
    if ((flags & O_ACCMODE) == O_WRONLY)
        return "write";
    return "read";
}

static void describe_flags(char *buffer, size_t size, int flags)
{
    static const struct {
        int flag;
        const char *word;
    } words[] = {
        {O_CREAT, "creat"}, {O_EXCL, "excl"}, {O_TRUNC, "trunc"}, {O_APPEND, "append"},
        {O_NOATIME, "noatime"}, {O_NONBLOCK, "nonblock"}, {O_NOCTTY, "noctty"},
        {O_NOFOLLOW, "nofollow"}, {O_CLOEXEC, "cloexec"}, {O_TMPFILE, "tmpfile"},
    };
    static const char *modes[] = {"rdonly", "wronly", "rdwr", "accmode"};
    size_t used = (size_t)snprintf(buffer, size, "%s %s", role_of_flags(flags), modes[flags & O_ACCMODE]);
    for (size_t index = 0; index < sizeof words / sizeof words[0] && used < size; index++)
        if (flags & words[index].flag)
            used += (size_t)snprintf(buffer + used, size - used, " %s", words[index].word);
}

/* ---- counting ---- */

/* Another process changes the file under the program's feet: only its
 * modification time, so that the bytes stay as they were. */
static void touch_file(void)
{
    const char *path = getenv("BYTEPATCH_FAULT_TOUCH");
    const char *when = getenv("BYTEPATCH_FAULT_TOUCH_TIME");
    if (path == NULL || when == NULL)
        return;
    long long nanoseconds = strtoll(when, NULL, 10);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = ((1L << 30) - 2L); /* UTIME_OMIT: the access time stays */
    times[1].tv_sec = (time_t)(nanoseconds / 1000000000);
    times[1].tv_nsec = (long)(nanoseconds % 1000000000);
    if (utimensat(AT_FDCWD, path, times, 0) != 0)
        log_text("TOUCH FAILED\n");
}

/* Counts a call when it comes from the program and says what to do with it;
 * kills the process here when that is the order for this call. */
static enum action begin_call(uintptr_t caller, const char *function, const char *object,
                              const char *detail)
{
    if (!counting || !from_program(caller))
        return ACT_REAL;
    int saved = errno;
    call_count++;
    char line[MAX_TEXT + 128];
    snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\n", call_count, function, object, detail);
    log_text(line);
    enum action action = ACT_REAL;
    for (int index = 0; index < fault_count; index++) {
        if (faults[index].at != call_count)
            continue;
        if (faults[index].kill) {
            log_text("KILL\n");
            kill(getpid(), SIGKILL);
        }
        if (faults[index].action == ACT_TOUCH) {
            touch_file();
            log_text("TOUCH\n");
            break;
        }
        action = faults[index].action;
        fault_errno = faults[index].error_number;
        log_text(action == ACT_SHORT ? "SHORT\n" : action == ACT_EOF ? "EOF\n" : "FAIL\n");
        break;
    }
    for (int index = 0; index < standing_count; index++) {
        if (strncmp(standing[index].function, function, sizeof standing[index].function) != 0)
            continue;
        size_t word_length = strlen(standing[index].word);
        if (word_length > 0 && (strncmp(detail, standing[index].word, word_length) != 0 ||
                                (detail[word_length] != '\0' && detail[word_length] != ' ')))
            continue;
        standing[index].seen++;
        long nth = standing[index].nth;
        if (action == ACT_REAL && (nth == 0 || nth == standing[index].seen ||
                                   (standing[index].onward && standing[index].seen > nth))) {
            action = standing[index].action;
            fault_errno = standing[index].error_number;
        }
    }
    errno = saved;
    return action;
}

static int failure_errno(int usual)
{
    return fault_errno != 0 ? fault_errno : usual;
}

static const char *size_text(char *buffer, size_t buffer_size, unsigned long long value)
{
    snprintf(buffer, buffer_size, "%llu", value);
    return buffer;
}

static void mark_error(FILE *stream)
{
    stream->_flags |= _IO_ERR_SEEN;
}

static int wrapped_main(int argc, char **argv, char **environment)
{
    dl_iterate_phdr(record_program_segments, NULL);
    counting = 1;
    int code = real_main(argc, argv, environment);
    counting = 0;
    int blocks = 0, files = 0;
    for (int index = 0; index < MAX_TRACKED; index++) {
        blocks += held_blocks[index] != NULL;
        files += held_files[index].used;
    }
    char line[128];
    snprintf(line, sizeof line, "END\tcalls=%ld\tblocks=%d\tfiles=%d\n", call_count, blocks, files);
    log_text(line);
    return code;
}

int __libc_start_main(int (*main_function)(int, char **, char **), int argc, char **argv,
                      void (*init)(void), void (*fini)(void), void (*rtld_fini)(void),
                      void *stack_end)
{
    RESOLVE(real_libc_start_main, "__libc_start_main");
    real_main = main_function;
    return real_libc_start_main(wrapped_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* ---- heap ---- */

void *malloc(size_t size)
{
    if (real_malloc == NULL) {
        if (resolving_malloc)
            return bootstrap_alloc(size);
        resolve_malloc();
    }
    uintptr_t caller = CALLER;
    /* Most allocations are the C library's own: leave them at that. */
    if (!counting || !from_program(caller))
        return real_malloc(size);
    char detail[32];
    if (begin_call(caller, "malloc", "-", size_text(detail, sizeof detail, size)) != ACT_REAL) {
        errno = failure_errno(ENOMEM);
        return NULL;
    }
    void *block = real_malloc(size);
    if (block != NULL)
        hold_block(block);
    return block;
}

void free(void *block)
{
    if (block == NULL || in_bootstrap_arena(block))
        return;
    resolve_malloc();
    release_block(block);
    real_free(block);
}

/* ---- opening and status ---- */

static FILE *open_stream(FILE *(*real)(const char *, const char *), uintptr_t caller,
                         const char *function, const char *path, const char *mode)
{
    if (begin_call(caller, function, path, mode) != ACT_REAL) {
        errno = failure_errno(EACCES);
        return NULL;
    }
    FILE *stream = real(path, mode);
    if (stream != NULL && counting && from_program(caller))
        hold_file(stream, fileno(stream), path, mode[0] == 'r' && strchr(mode, '+') == NULL ? "read" : "create");
    return stream;
}

FILE *fopen(const char *path, const char *mode)
{
    RESOLVE(real_fopen, "fopen");
    return open_stream(real_fopen, CALLER, "fopen", path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    RESOLVE(real_fopen64, "fopen64");
    return open_stream(real_fopen64, CALLER, "fopen", path, mode);
}

FILE *fdopen(int descriptor, const char *mode)
{
    RESOLVE(real_fdopen, "fdopen");
    uintptr_t caller = CALLER;
    if (begin_call(caller, "fdopen", descriptor_name(descriptor), mode) != ACT_REAL) {
        errno = failure_errno(ENOMEM);
        return NULL;
    }
    FILE *stream = real_fdopen(descriptor, mode);
    int index = find_descriptor(descriptor);
    if (stream != NULL && index >= 0 && held_files[index].stream == NULL)
        held_files[index].stream = stream;
    return stream;
}

static int status_call(int (*real)(const char *, void *), uintptr_t caller, const char *function,
                       const char *path, void *status)
{
    if (begin_call(caller, function, path, "-") != ACT_REAL) {
        errno = failure_errno(EACCES);
        return -1;
    }
    return real(path, status);
}

int stat(const char *path, void *status)
{
    RESOLVE(real_stat, "stat");
    return status_call(real_stat, CALLER, "stat", path, status);
}

int stat64(const char *path, void *status)
{
    RESOLVE(real_stat64, "stat64");
    return status_call(real_stat64, CALLER, "stat", path, status);
}

int __stat64_time64(const char *path, void *status)
{
    RESOLVE(real_stat64_time64, "__stat64_time64");
    return status_call(real_stat64_time64, CALLER, "stat", path, status);
}

int lstat(const char *path, void *status)
{
    RESOLVE(real_lstat, "lstat");
    return status_call(real_lstat, CALLER, "lstat", path, status);
}

int lstat64(const char *path, void *status)
{
    RESOLVE(real_lstat64, "lstat64");
    return status_call(real_lstat64, CALLER, "lstat", path, status);
}

int __lstat64_time64(const char *path, void *status)
{
    RESOLVE(real_lstat64_time64, "__lstat64_time64");
    return status_call(real_lstat64_time64, CALLER, "lstat", path, status);
}

static int descriptor_status_call(int (*real)(int, void *), uintptr_t caller, int descriptor, void *status)
{
    /* A status that cannot be had: EIO from the device, or EOVERFLOW where a
     * field does not fit the caller's structure. */
    if (begin_call(caller, "fstat", descriptor_name(descriptor), descriptor_role(descriptor)) != ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return real(descriptor, status);
}

int fstat(int descriptor, void *status)
{
    RESOLVE(real_fstat, "fstat");
    return descriptor_status_call(real_fstat, CALLER, descriptor, status);
}

int fstat64(int descriptor, void *status)
{
    RESOLVE(real_fstat64, "fstat64");
    return descriptor_status_call(real_fstat64, CALLER, descriptor, status);
}

int __fstat64_time64(int descriptor, void *status)
{
    RESOLVE(real_fstat64_time64, "__fstat64_time64");
    return descriptor_status_call(real_fstat64_time64, CALLER, descriptor, status);
}

static int file_system_call(int (*real)(int, void *), uintptr_t caller, int descriptor, void *status)
{
    if (begin_call(caller, "fstatfs", descriptor_name(descriptor), descriptor_role(descriptor)) != ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    int result = real(descriptor, status);
    /* f_type comes first, a word of the C library's width in both ABIs. */
    if (result == 0 && fake_file_system_type && counting && from_program(caller))
        *(long *)status = file_system_type;
    return result;
}

int fstatfs(int descriptor, void *status)
{
    RESOLVE(real_fstatfs, "fstatfs");
    return file_system_call(real_fstatfs, CALLER, descriptor, status);
}

int fstatfs64(int descriptor, void *status)
{
    RESOLVE(real_fstatfs64, "fstatfs64");
    return file_system_call(real_fstatfs64, CALLER, descriptor, status);
}

int faccessat(int directory, const char *path, int mode, int flags)
{
    RESOLVE(real_faccessat, "faccessat");
    char detail[64];
    snprintf(detail, sizeof detail, "%s%s%s%s", mode & R_OK ? "r" : "", mode & W_OK ? "w" : "",
             mode & X_OK ? "x" : "", mode == F_OK ? "f" : "");
    if (begin_call(CALLER, "faccessat", path, detail) != ACT_REAL) {
        errno = failure_errno(EACCES);
        return -1;
    }
    return real_faccessat(directory, path, mode, flags);
}

static int open_descriptor(int (*real)(const char *, int, ...), uintptr_t caller,
                           const char *function, const char *path, int flags, mode_t mode)
{
    char detail[160];
    describe_flags(detail, sizeof detail, flags);
    /* A file made without a name is told by the directory that holds it. */
    char name[MAX_TEXT / 2];
    if ((flags & O_TMPFILE) == O_TMPFILE && strlen(path) < sizeof name - 12)
        snprintf(name, sizeof name, "%s/<unnamed>", path);
    else
        snprintf(name, sizeof name, "%.*s", (int)sizeof name - 1, path);
    if (begin_call(caller, function, name, detail) != ACT_REAL) {
        errno = failure_errno(EACCES);
        return -1;
    }
    int descriptor = real(path, flags, mode);
    if (descriptor >= 0 && counting && from_program(caller))
        hold_file(NULL, descriptor, name, role_of_flags(flags));
    return descriptor;
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    RESOLVE(real_open, "open");
    return open_descriptor(real_open, CALLER, "open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    RESOLVE(real_open64, "open64");
    return open_descriptor(real_open64, CALLER, "open", path, flags, mode);
}

/* ---- locks and names ---- */

/* A lock that cannot be had fails as when another process holds it. */
int flock(int descriptor, int operation)
{
    RESOLVE(real_flock, "flock");
    char detail[64];
    snprintf(detail, sizeof detail, "%s %s%s", descriptor_role(descriptor),
             (operation & LOCK_EX) ? "exclusive" : (operation & LOCK_SH) ? "shared" : "unlock",
             (operation & LOCK_NB) ? " nonblock" : "");
    if (begin_call(CALLER, "flock", descriptor_name(descriptor), detail) != ACT_REAL) {
        errno = failure_errno(EWOULDBLOCK);
        return -1;
    }
    return real_flock(descriptor, operation);
}

/* A rename that cannot be made fails as on a directory that cannot grow;
 * the errno tells a full disk from a refusal. Named by the path moved, with
 * the new name as the detail; the C library's rename makes its system call
 * itself, so the *at forms are counted only when the program calls them. */
int rename(const char *from, const char *to)
{
    RESOLVE(real_rename, "rename");
    if (begin_call(CALLER, "rename", from, to) != ACT_REAL) {
        errno = failure_errno(ENOSPC);
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int from_directory, const char *from, int to_directory, const char *to)
{
    RESOLVE(real_renameat, "renameat");
    if (begin_call(CALLER, "rename", from, to) != ACT_REAL) {
        errno = failure_errno(ENOSPC);
        return -1;
    }
    return real_renameat(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char *from, int to_directory, const char *to, unsigned int flags)
{
    RESOLVE(real_renameat2, "renameat2");
    if (begin_call(CALLER, "rename", from, to) != ACT_REAL) {
        errno = failure_errno(ENOSPC);
        return -1;
    }
    return real_renameat2(from_directory, from, to_directory, to, flags);
}

/* A name given to a file fails as in a directory that cannot grow. Named by
 * the file linked (an unnamed one through /proc or its descriptor), with
 * the new name as the detail. */
int linkat(int from_directory, const char *from, int to_directory, const char *to, int flags)
{
    RESOLVE(real_linkat, "linkat");
    const char *object = from;
    if (flags & AT_EMPTY_PATH)
        object = descriptor_name(from_directory);
    else if (strncmp(from, "/proc/self/fd/", 14) == 0)
        object = descriptor_name(atoi(from + 14));
    if (begin_call(CALLER, "linkat", object, to) != ACT_REAL) {
        errno = failure_errno(ENOSPC);
        return -1;
    }
    return real_linkat(from_directory, from, to_directory, to, flags);
}

int unlink(const char *path)
{
    RESOLVE(real_unlink, "unlink");
    if (begin_call(CALLER, "unlink", path, "-") != ACT_REAL) {
        errno = failure_errno(EACCES);
        return -1;
    }
    return real_unlink(path);
}

int unlinkat(int directory, const char *path, int flags)
{
    RESOLVE(real_unlinkat, "unlinkat");
    if (begin_call(CALLER, "unlink", path, (flags & AT_REMOVEDIR) ? "directory" : "-") != ACT_REAL) {
        errno = failure_errno(EACCES);
        return -1;
    }
    return real_unlinkat(directory, path, flags);
}

/* ---- positioning ---- */

int fseeko(FILE *stream, off_t offset, int whence)
{
    RESOLVE(real_fseeko, "fseeko");
    if (begin_call(CALLER, "fseeko", stream_name(stream), whence == SEEK_END ? "end" : "start") !=
        ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return real_fseeko(stream, offset, whence);
}

int fseeko64(FILE *stream, off64_t offset, int whence)
{
    RESOLVE(real_fseeko64, "fseeko64");
    if (begin_call(CALLER, "fseeko", stream_name(stream), whence == SEEK_END ? "end" : "start") !=
        ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return real_fseeko64(stream, offset, whence);
}

off_t ftello(FILE *stream)
{
    RESOLVE(real_ftello, "ftello");
    if (begin_call(CALLER, "ftello", stream_name(stream), "-") != ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return real_ftello(stream);
}

off64_t ftello64(FILE *stream)
{
    RESOLVE(real_ftello64, "ftello64");
    if (begin_call(CALLER, "ftello", stream_name(stream), "-") != ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return real_ftello64(stream);
}

/* ---- reading and writing ---- */

size_t fread(void *buffer, size_t size, size_t count, FILE *stream)
{
    RESOLVE(real_fread, "fread");
    char detail[32];
    enum action action = begin_call(CALLER, "fread", stream_name(stream),
                                    size_text(detail, sizeof detail, (unsigned long long)size * count));
    if (action == ACT_REAL)
        return real_fread(buffer, size, count, stream);
    size_t done = action == ACT_SHORT && count / 2 > 0 ? real_fread(buffer, size, count / 2, stream) : 0;
    mark_error(stream);
    errno = failure_errno(EIO);
    return done;
}

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream)
{
    RESOLVE(real_fwrite, "fwrite");
    char detail[32];
    enum action action = begin_call(CALLER, "fwrite", stream_name(stream),
                                    size_text(detail, sizeof detail, (unsigned long long)size * count));
    if (action == ACT_REAL)
        return real_fwrite(buffer, size, count, stream);
    /* A short write really writes its first part, as a filling disk does. */
    size_t done = action == ACT_SHORT && count / 2 > 0 ? real_fwrite(buffer, size, count / 2, stream) : 0;
    mark_error(stream);
    errno = failure_errno(ENOSPC);
    return done;
}

/* "role count@offset", the words the rules and the order checks read. */
static const char *transfer_detail(char *buffer, size_t size, int descriptor, size_t count, long long offset)
{
    snprintf(buffer, size, "%s %llu@%lld", descriptor_role(descriptor), (unsigned long long)count, offset);
    return buffer;
}

/* A short count is a real transfer of the first half: the caller must go on
 * from there. A count that cannot be halved fails instead. */
static ssize_t positioned_read(uintptr_t caller, int descriptor, void *buffer, size_t count, long long offset,
                               ssize_t (*real)(int, void *, size_t, long long))
{
    char detail[64];
    enum action action = begin_call(caller, "pread", descriptor_name(descriptor),
                                    transfer_detail(detail, sizeof detail, descriptor, count, offset));
    if (action == ACT_REAL)
        return real(descriptor, buffer, count, offset);
    if (action == ACT_SHORT && count / 2 > 0)
        return real(descriptor, buffer, count / 2, offset);
    if (action == ACT_EOF)
        return 0;
    errno = failure_errno(EIO);
    return -1;
}

static ssize_t positioned_write(uintptr_t caller, int descriptor, const void *buffer, size_t count,
                                long long offset, ssize_t (*real)(int, const void *, size_t, long long))
{
    char detail[64];
    enum action action = begin_call(caller, "pwrite", descriptor_name(descriptor),
                                    transfer_detail(detail, sizeof detail, descriptor, count, offset));
    if (action == ACT_REAL)
        return real(descriptor, buffer, count, offset);
    if (action == ACT_SHORT && count / 2 > 0)
        return real(descriptor, buffer, count / 2, offset);
    errno = failure_errno(ENOSPC);
    return -1;
}

/* The real calls behind one signature, whatever the width of the offset. */
static ssize_t call_pread(int descriptor, void *buffer, size_t count, long long offset)
{
    return real_pread64(descriptor, buffer, count, (off64_t)offset);
}

static ssize_t call_pwrite(int descriptor, const void *buffer, size_t count, long long offset)
{
    return real_pwrite64(descriptor, buffer, count, (off64_t)offset);
}

static ssize_t call_pread_narrow(int descriptor, void *buffer, size_t count, long long offset)
{
    return real_pread(descriptor, buffer, count, (off_t)offset);
}

static ssize_t call_pwrite_narrow(int descriptor, const void *buffer, size_t count, long long offset)
{
    return real_pwrite(descriptor, buffer, count, (off_t)offset);
}

ssize_t pread(int descriptor, void *buffer, size_t count, off_t offset)
{
    RESOLVE(real_pread, "pread");
    return positioned_read(CALLER, descriptor, buffer, count, offset, call_pread_narrow);
}

ssize_t pread64(int descriptor, void *buffer, size_t count, off64_t offset)
{
    RESOLVE(real_pread64, "pread64");
    return positioned_read(CALLER, descriptor, buffer, count, offset, call_pread);
}

ssize_t pwrite(int descriptor, const void *buffer, size_t count, off_t offset)
{
    RESOLVE(real_pwrite, "pwrite");
    return positioned_write(CALLER, descriptor, buffer, count, offset, call_pwrite_narrow);
}

ssize_t pwrite64(int descriptor, const void *buffer, size_t count, off64_t offset)
{
    RESOLVE(real_pwrite64, "pwrite64");
    return positioned_write(CALLER, descriptor, buffer, count, offset, call_pwrite);
}

ssize_t copy_file_range(int from, loff_t *from_offset, int to, loff_t *to_offset, size_t count,
                        unsigned int flags)
{
    RESOLVE(real_copy_file_range, "copy_file_range");
    /* Named by the file written, the one that a failure leaves incomplete. */
    char detail[MAX_TEXT / 2 + 64];
    snprintf(detail, sizeof detail, "%s %s %llu@%lld", descriptor_role(to), descriptor_name(from),
             (unsigned long long)count, from_offset != NULL ? (long long)*from_offset : -1LL);
    enum action action = begin_call(CALLER, "copy_file_range", descriptor_name(to), detail);
    if (action == ACT_REAL)
        return real_copy_file_range(from, from_offset, to, to_offset, count, flags);
    if (action == ACT_SHORT && count / 2 > 0)
        return real_copy_file_range(from, from_offset, to, to_offset, count / 2, flags);
    if (action == ACT_EOF)
        return 0;
    errno = failure_errno(EIO);
    return -1;
}

char *fgets(char *buffer, int size, FILE *stream)
{
    RESOLVE(real_fgets, "fgets");
    if (begin_call(CALLER, "fgets", stream_name(stream), "-") != ACT_REAL) {
        mark_error(stream);
        errno = failure_errno(EIO);
        return NULL;
    }
    return real_fgets(buffer, size, stream);
}

int fflush(FILE *stream)
{
    RESOLVE(real_fflush, "fflush");
    if (begin_call(CALLER, "fflush", stream_name(stream), "-") != ACT_REAL) {
        /* The buffered bytes stay where they are, as when the device refused them. */
        mark_error(stream);
        errno = failure_errno(ENOSPC);
        return EOF;
    }
    return real_fflush(stream);
}

static int times_call(int (*real)(int, const void *), uintptr_t caller, int descriptor,
                      const void *times)
{
    if (begin_call(caller, "futimens", descriptor_name(descriptor), descriptor_role(descriptor)) != ACT_REAL) {
        errno = failure_errno(EPERM);
        return -1;
    }
    return real(descriptor, times);
}

int futimens(int descriptor, const void *times)
{
    RESOLVE(real_futimens, "futimens");
    return times_call(real_futimens, CALLER, descriptor, times);
}

int __futimens64(int descriptor, const void *times)
{
    RESOLVE(real_futimens64, "__futimens64");
    return times_call(real_futimens64, CALLER, descriptor, times);
}

int fsync(int descriptor)
{
    RESOLVE(real_fsync, "fsync");
    if (begin_call(CALLER, "fsync", descriptor_name(descriptor), descriptor_role(descriptor)) != ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return real_fsync(descriptor);
}

int fclose(FILE *stream)
{
    RESOLVE(real_fclose, "fclose");
    enum action action = begin_call(CALLER, "fclose", stream_name(stream), "-");
    int index = find_stream(stream);
    if (index >= 0)
        held_files[index].used = 0;
    /* A failed close still releases the stream, as the real one does. */
    int closed = real_fclose(stream);
    if (action != ACT_REAL) {
        errno = failure_errno(ENOSPC);
        return EOF;
    }
    return closed;
}

int close(int descriptor)
{
    RESOLVE(real_close, "close");
    enum action action = begin_call(CALLER, "close", descriptor_name(descriptor), descriptor_role(descriptor));
    int index = find_descriptor(descriptor);
    if (index >= 0 && held_files[index].stream == NULL)
        held_files[index].used = 0;
    /* A failed close still releases the descriptor, as the real one does:
     * the data it reports lost is what failed. */
    int closed = real_close(descriptor);
    if (action != ACT_REAL) {
        errno = failure_errno(EIO);
        return -1;
    }
    return closed;
}
