#include <string.h>

#include "bytepatch.h"

static bool is_space(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

bool confirm_yes()
{
    read_line(state.answer, state.buffer_size);
    const char *word = state.answer;
    while (is_space(*word))
        word++;
    size_t length = 0;
    while (word[length] != '\0' && !is_space(word[length]))
        length++;
    memmove(state.answer, word, length);
    state.answer[length] = '\0';
    // Only the first three bytes count: "yesterday" accepts, "Yes" and "y" do not.
    return strncmp(state.answer, "yes", 3) == 0;
}
