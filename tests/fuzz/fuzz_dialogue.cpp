// Fuzzes the console dialogue: a run of read_line and confirm_yes calls, with
// buffers of many sizes, over one standard input made of the fuzz bytes. A
// model of the same reads gives the exact buffer each call must leave, the
// answer and the decision, and how far standard input must have been read
// (the rest of a long line is what the next call sees).
//
// Input layout (a short input reads as zeros):
//   byte         number of calls, 1 to 8
//   one byte per call: bit 0 confirm_yes instead of read_line; bit 1 a
//                guard zone after the buffer (else an exact-size block, for
//                the sanitizers); bits 2-7 the buffer size (see BUFFER_SIZES)
//   the rest     standard input
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bytepatch.h"
#include "fuzz_input.h"

namespace {

const size_t MAX_CALLS = 8;
// Sizes 1 to 40, then the sizes around powers of two and the program's own.
const uint32_t LARGE_SIZES[] = {48,   63,   64,   65,   100,  127,  128,  129,
                                255,  256,  257,  511,  512,  1000, 1023, 1024,
                                2047, 2048, 4095, 4096, 4097, 8191, BUFFER_SIZE, BUFFER_SIZE + 1};
const size_t GUARD_SIZE = 32;
const uint8_t GUARD_BYTE = 0xA5;

uint32_t buffer_size_of(uint8_t choice)
{
    return choice < 40 ? choice + 1u : LARGE_SIZES[choice - 40];
}

bool is_white_space(uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// The buffer read_line must leave, and the new read offset: at most size - 1
// bytes up to and including a line end, then everything from the string's
// end back to the last byte above 0x20 cleared. Bytes after a NUL typed in
// the line stay as they were read.
size_t model_read_line(const uint8_t *in, size_t in_size, size_t at, uint8_t *expected, uint32_t size)
{
    memset(expected, 0, size);
    size_t count = 0;
    while (count + 1 < size && at + count < in_size) {
        expected[count] = in[at + count];
        count++;
        if (expected[count - 1] == '\n')
            break;
    }
    long index = static_cast<long>(strnlen(reinterpret_cast<char *>(expected), size));
    while (index >= 0 && expected[index] <= 0x20) {
        expected[index] = 0;
        index--;
    }
    return at + count;
}

void print_bytes(const char *name, const uint8_t *bytes, size_t size)
{
    fprintf(stderr, "%s (%zu bytes):", name, size);
    for (size_t index = 0; index < size && index < 200; index++)
        fprintf(stderr, " %02x", bytes[index]);
    fprintf(stderr, size > 200 ? " ...\n" : "\n");
}

[[noreturn]] void fail(const char *what, size_t call, uint32_t size, const uint8_t *buffer,
                       const uint8_t *expected)
{
    fprintf(stderr, "\ncall %zu (buffer of %u bytes): %s\n", call, size, what);
    print_bytes("buffer", buffer, size);
    print_bytes("expected", expected, size);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    fuzz_input input = {bytes, size, 0};
    size_t calls = take_byte(&input) % MAX_CALLS + 1;
    uint8_t choices[MAX_CALLS];
    take_bytes(&input, choices, calls);

    // Standard input is the rest of the fuzz bytes, NULs and all.
    size_t in_size = remaining(&input);
    uint8_t *in = static_cast<uint8_t *>(malloc(in_size));
    if (in_size != 0)
        memcpy(in, bytes + input.at, in_size);
    FILE *saved_stdin = stdin;
    stdin = fmemopen(in, in_size, "rb");
    if (stdin == nullptr) {
        perror("fmemopen");
        abort();
    }

    static uint8_t expected[BUFFER_SIZE + 1];
    size_t at = 0;
    for (size_t call = 0; call < calls; call++) {
        bool confirm = (choices[call] & 1) != 0;
        bool guarded = (choices[call] & 2) != 0;
        uint32_t buffer_size = buffer_size_of(choices[call] >> 2);
        size_t block_size = buffer_size + (guarded ? GUARD_SIZE : 0);
        uint8_t *buffer = static_cast<uint8_t *>(malloc(block_size));
        // Stale bytes from an earlier answer must never show through.
        memset(buffer, guarded ? GUARD_BYTE : 'x', block_size);
        char *text = reinterpret_cast<char *>(buffer);

        bool accepted = false;
        if (confirm) {
            state.answer = text;
            state.buffer_size = buffer_size;
            accepted = confirm_yes();
            state.answer = nullptr;
        } else {
            read_line(text, buffer_size);
        }
        at = model_read_line(in, in_size, at, expected, buffer_size);

        for (size_t index = buffer_size; index < block_size; index++) {
            if (buffer[index] != GUARD_BYTE)
                fail("written past the end of the buffer", call, buffer_size, buffer, expected);
        }
        size_t length = strnlen(text, buffer_size);
        if (length == buffer_size)
            fail("no terminator inside the buffer", call, buffer_size, buffer, expected);
        if (ftello(stdin) != static_cast<off_t>(at))
            fail("standard input read to the wrong place", call, buffer_size, buffer, expected);

        if (!confirm) {
            if (length != 0 && buffer[length - 1] <= 0x20)
                fail("line ends in white space or a control byte", call, buffer_size, buffer, expected);
            if (memcmp(buffer, expected, buffer_size) != 0)
                fail("line differs from the model", call, buffer_size, buffer, expected);
        } else {
            // The first word of the line the model read.
            const uint8_t *word = expected;
            while (is_white_space(*word))
                word++;
            size_t word_length = 0;
            while (word[word_length] != 0 && !is_white_space(word[word_length]))
                word_length++;
            bool should_accept = word_length >= 3 && memcmp(word, "yes", 3) == 0;
            if (length != word_length || memcmp(buffer, word, word_length) != 0)
                fail("answer is not the first word of the line", call, buffer_size, buffer, expected);
            if (accepted != should_accept)
                fail(should_accept ? "a yes was declined" : "accepted without a yes", call, buffer_size,
                     buffer, expected);
        }
        free(buffer);
    }

    fclose(stdin);
    stdin = saved_stdin;
    free(in);
    return 0;
}
