#include "bytepatch.h"

#ifdef _WIN32
// Windows gives the command line in UTF-16; the rest of the program takes
// UTF-8 byte strings, made by platform_windows.cpp.
char **utf8_arguments(int argc, wchar_t **wide);
void free_arguments(int argc, char **arguments);

int wmain(int argc, wchar_t **argv)
{
    char **arguments = utf8_arguments(argc, argv);
    if (arguments == nullptr) {
        say(stderr, "\nbytepatch: malloc buffer(s) failed: %s\n\n", describe_error(memory_error()));
        return EXIT_ALLOCATE;
    }
    int code = run_bytepatch(argc, arguments);
    free_arguments(argc, arguments);
    return code;
}
#else
int main(int argc, char **argv)
{
    return run_bytepatch(argc, argv);
}
#endif
