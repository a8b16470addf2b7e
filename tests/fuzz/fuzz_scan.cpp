// Fuzzes scan_replace against the plainest form of the behaviour: try every
// start from left to right; after a replaced occurrence go on with the byte
// after it (leftmost, non-overlapping). Any difference in the count or in a
// single byte aborts, and the sanitizers catch any access outside the three
// exact-size heap blocks.
//
// Input layout (a short input reads as zeros):
//   shape byte   bits 0-1 where find comes from: 0 literal bytes, 1 a slice
//                of the data, 2 a repeated unit of 1 to 8 bytes, 3 a slice
//                of the data with one byte changed;
//                bits 2-3 longest find: 3, 15, 63 or 300 bytes;
//                bit 4 data built from pieces of find (sources 0 and 2);
//                bits 6-7 replace: 0 the find string itself, 1 find XOR a
//                mask byte, 2 literal bytes, 3 every byte of find inverted
//   u16          find length, modulo (longest + 1)
//   then, by source: literal find bytes | u16 slice start | unit length
//                byte, unit bytes, tweak byte | u16 slice start, u16 index,
//                byte to XOR in
//   then, by replace: mask byte | literal replace bytes
//   the rest     the data, or the recipe for it (see build_data)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bytepatch.h"
#include "fuzz_input.h"

namespace {

const size_t LONGEST_FIND[] = {3, 15, 63, 300};
const size_t MAX_UNIT = 8;
// Built data stays small enough for the quadratic reference to keep pace.
const size_t MAX_BUILT_DATA = 32768;

enum find_source { FIND_LITERAL, FIND_SLICE, FIND_PERIODIC, FIND_SLICE_CHANGED };
enum replace_kind { REPLACE_SAME, REPLACE_MASKED, REPLACE_LITERAL, REPLACE_INVERTED };

uint32_t reference_scan(const uint8_t *data, size_t size, const uint8_t *find, const uint8_t *replace,
                        size_t length, uint8_t *result)
{
    if (size != 0)
        memcpy(result, data, size);
    if (length == 0)
        return 0;
    uint32_t count = 0;
    size_t position = 0;
    while (position + length <= size) {
        if (memcmp(data + position, find, length) == 0) {
            memcpy(result + position, replace, length);
            count++;
            position += length;
        } else {
            position++;
        }
    }
    return count;
}

// Data rich in whole, partial and back-to-back occurrences: each recipe byte
// appends a prefix of find, copies of find, literal bytes or a suffix of find.
size_t build_data(fuzz_input *input, const uint8_t *find, size_t length, uint8_t *data)
{
    size_t size = 0;
    while (remaining(input) > 0) {
        uint8_t step = take_byte(input);
        uint8_t amount = step & 63;
        const uint8_t *piece = find;
        size_t piece_length = 0;
        size_t copies = 1;
        uint8_t literal[MAX_UNIT];
        switch (step >> 6) {
        case 0:
            piece_length = amount % (length + 1);
            break;
        case 1:
            piece_length = length;
            copies = amount % 4 + 1;
            break;
        case 2:
            piece_length = take_bytes(input, literal, amount % MAX_UNIT + 1);
            piece = literal;
            break;
        default:
            piece_length = amount % (length + 1);
            piece = find + length - piece_length;
            break;
        }
        for (size_t copy = 0; copy < copies; copy++) {
            if (size + piece_length > MAX_BUILT_DATA)
                return size;
            if (piece_length != 0)
                memcpy(data + size, piece, piece_length);
            size += piece_length;
        }
    }
    return size;
}

void print_bytes(const char *name, const uint8_t *bytes, size_t size)
{
    fprintf(stderr, "%s (%zu bytes):", name, size);
    for (size_t index = 0; index < size && index < 400; index++)
        fprintf(stderr, " %02x", bytes[index]);
    fprintf(stderr, size > 400 ? " ...\n" : "\n");
}

void check_scan(const uint8_t *data, size_t size, const uint8_t *find, const uint8_t *replace,
                size_t length)
{
    // Exact-size heap copies: one byte read past any of them is a report.
    uint8_t *scanned = static_cast<uint8_t *>(malloc(size));
    uint8_t *find_copy = static_cast<uint8_t *>(malloc(length));
    uint8_t *replace_copy = static_cast<uint8_t *>(malloc(length));
    uint8_t *expected = static_cast<uint8_t *>(malloc(size));
    if (size != 0)
        memcpy(scanned, data, size);
    if (length != 0) {
        memcpy(find_copy, find, length);
        memcpy(replace_copy, replace, length);
    }

    uint32_t count = scan_replace(scanned, static_cast<uint32_t>(size), find_copy, replace_copy,
                                  static_cast<uint32_t>(length));
    uint32_t expected_count = reference_scan(data, size, find, replace, length, expected);

    size_t first_difference = size;
    for (size_t index = 0; index < size; index++) {
        if (scanned[index] != expected[index]) {
            first_difference = index;
            break;
        }
    }
    if (count != expected_count || first_difference != size) {
        fprintf(stderr, "\nscan_replace differs from the reference: count %u, expected %u", count,
                expected_count);
        if (first_difference != size)
            fprintf(stderr, "; first wrong byte at %zu: %02x, expected %02x", first_difference,
                    scanned[first_difference], expected[first_difference]);
        fprintf(stderr, "\n");
        print_bytes("find", find, length);
        print_bytes("replace", replace, length);
        print_bytes("data", data, size);
        abort();
    }
    free(scanned);
    free(find_copy);
    free(replace_copy);
    free(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    fuzz_input input = {bytes, size, 0};
    uint8_t shape = take_byte(&input);
    find_source source = static_cast<find_source>(shape & 3);
    size_t longest = LONGEST_FIND[(shape >> 2) & 3];
    bool built = (shape & 16) != 0 && (source == FIND_LITERAL || source == FIND_PERIODIC);
    replace_kind kind = static_cast<replace_kind>(shape >> 6);
    size_t length = take_u16(&input) % (longest + 1);

    static uint8_t find[300];
    static uint8_t replace[300];
    static uint8_t data[MAX_BUILT_DATA];
    size_t slice_start = 0;
    size_t changed_index = 0;
    uint8_t changed_bits = 0;
    switch (source) {
    case FIND_LITERAL:
        take_bytes(&input, find, length);
        break;
    case FIND_PERIODIC: {
        uint8_t unit[MAX_UNIT];
        size_t unit_length = take_byte(&input) % MAX_UNIT + 1;
        take_bytes(&input, unit, unit_length);
        for (size_t index = 0; index < length; index++)
            find[index] = unit[index % unit_length];
        // Almost periodic strings (aaab, baaa) are where shift rules go wrong.
        uint8_t tweak = take_byte(&input);
        if (length != 0 && (tweak & 1) != 0)
            find[length - 1] ^= tweak | 1;
        if (length != 0 && (tweak & 2) != 0)
            find[0] ^= (tweak >> 2) | 1;
        break;
    }
    case FIND_SLICE:
        slice_start = take_u16(&input);
        break;
    case FIND_SLICE_CHANGED:
        slice_start = take_u16(&input);
        changed_index = take_u16(&input);
        changed_bits = take_byte(&input);
        break;
    }
    uint8_t mask = 0;
    if (kind == REPLACE_MASKED)
        mask = take_byte(&input);
    else if (kind == REPLACE_LITERAL)
        take_bytes(&input, replace, length);

    const uint8_t *scan_data = input.bytes + input.at;
    size_t data_size = remaining(&input);
    if (built) {
        data_size = build_data(&input, find, length, data);
        scan_data = data;
    }
    if (source == FIND_SLICE || source == FIND_SLICE_CHANGED) {
        slice_start = data_size == 0 ? 0 : slice_start % data_size;
        if (length > data_size - slice_start)
            length = data_size - slice_start;
        if (length != 0)
            memcpy(find, scan_data + slice_start, length);
        if (source == FIND_SLICE_CHANGED && length != 0)
            find[changed_index % length] ^= changed_bits;
    }

    switch (kind) {
    case REPLACE_SAME:
        memcpy(replace, find, length);
        break;
    case REPLACE_MASKED:
        for (size_t index = 0; index < length; index++)
            replace[index] = find[index] ^ mask;
        break;
    case REPLACE_LITERAL:
        break;
    case REPLACE_INVERTED:
        for (size_t index = 0; index < length; index++)
            replace[index] = static_cast<uint8_t>(~find[index]);
        break;
    }

    check_scan(scan_data, data_size, find, replace, length);
    return 0;
}
