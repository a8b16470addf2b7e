// Takes the fuzz input apart into small choices and byte strings. An input
// that runs out reads as zeros, so every input, the empty one included, is a
// valid case.
#ifndef BYTEPATCH_FUZZ_INPUT_H
#define BYTEPATCH_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

struct fuzz_input {
    const uint8_t *bytes;
    size_t size;
    size_t at;
};

static inline uint8_t take_byte(fuzz_input *input)
{
    return input->at < input->size ? input->bytes[input->at++] : 0;
}

static inline uint32_t take_u16(fuzz_input *input)
{
    uint32_t high = take_byte(input);
    return high << 8 | take_byte(input);
}

// Up to count bytes into out (the rest zero); returns how many were real.
static inline size_t take_bytes(fuzz_input *input, uint8_t *out, size_t count)
{
    size_t taken = 0;
    for (; taken < count && input->at < input->size; taken++)
        out[taken] = input->bytes[input->at++];
    for (size_t index = taken; index < count; index++)
        out[index] = 0;
    return taken;
}

static inline size_t remaining(const fuzz_input *input)
{
    return input->size - input->at;
}

#endif
