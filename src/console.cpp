#include <stdarg.h>
#include <string.h>

#include "bytepatch.h"

const char *program_name()
{
    return state.program_path + state.name_start;
}

void say(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    print_console(stream, format, arguments);
    va_end(arguments);
}

void say_failed(const char *cause, const char *format, ...)
{
    say(stderr, "\n%s: ", program_name());
    va_list arguments;
    va_start(arguments, format);
    print_console(stderr, format, arguments);
    va_end(arguments);
    say(stderr, ": %s\n\n", cause);
}

const char *failure_cause()
{
    return describe_error(last_failure());
}

void read_line(char *buffer, uint32_t size)
{
    // A question must be on the screen, or in the pipe that a script reads,
    // before its answer is awaited; Windows buffers standard error when it is
    // not a console.
    fflush(stdout);
    fflush(stderr);
    memset(buffer, 0, size);
    if (!read_console_line(buffer, static_cast<int>(size))) {
        // End of input or a read error: whatever was left behind is not a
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
