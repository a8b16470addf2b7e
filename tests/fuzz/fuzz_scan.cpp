// Fuzzes scan_replace against the plainest form of the behaviour: try every
// start from left to right; after a replaced occurrence go on with the byte
// after it (leftmost, non-overlapping). Then finds the same occurrences with
// find_next chunk by chunk, the way the streamed edit calls it (the bytes
// that may begin an unfinished occurrence carried over), with the plan made
// from the table alone, tuned on the first chunk, on a slice of the data or
// on a sample that lies about which bytes are rare. Any difference in the
// count, an offset or a single byte aborts, and the sanitizers catch any
// access outside the exact-size heap blocks.
//
// Input layout (a short input reads as zeros):
//   shape byte   bits 0-1 where find comes from: 0 literal bytes, 1 a slice
//                of the data, 2 a repeated unit of 1 to 8 bytes, 3 a slice
//                of the data with one byte changed;
//                bits 2-3 longest find: 3, 15, 63 or 300 bytes;
//                bit 4 data built from pieces of find (sources 0 and 2);
//                bit 5 a search byte follows;
//                bits 6-7 replace: 0 the find string itself, 1 find XOR a
//                mask byte, 2 literal bytes, 3 every byte of find inverted
//   search byte  (only with shape bit 5; without it: table plan, chunks of
//                61 bytes) bits 0-1 the plan: 0 table, 1 tuned on the first
//                chunk, 2 tuned on a slice of the data, 3 tuned on a lying
//                sample; bit 2 a repeated unit may make find up to 8191
//                bytes long; bits 3-7 chunk size, 1 + 131 * value (at least
//                half the find string, to keep the copying linear)
//   u16          find length, modulo (longest + 1)
//   then, by source: literal find bytes | u16 slice start | unit length
//                byte, unit bytes, tweak byte | u16 slice start, u16 index,
//                byte to XOR in
//   then, by replace: mask byte | literal replace bytes
//   then, for a plan tuned on a slice: u16 slice start, u16 slice length
//   the rest     the data, or the recipe for it (see build_data)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bytepatch.h"
#include "fuzz_input.h"

namespace {

const size_t LONGEST_FIND[] = {3, 15, 63, 300};
const size_t LONGEST_PERIODIC = 8191;  // the longest find string the edit takes
const size_t MAX_UNIT = 8;
// Built data stays small enough for the quadratic reference to keep pace.
const size_t MAX_BUILT_DATA = 32768;

enum find_source { FIND_LITERAL, FIND_SLICE, FIND_PERIODIC, FIND_SLICE_CHANGED };
enum replace_kind { REPLACE_SAME, REPLACE_MASKED, REPLACE_LITERAL, REPLACE_INVERTED };
enum plan_kind { PLAN_TABLE, PLAN_FIRST_CHUNK, PLAN_SLICE, PLAN_LYING };
const size_t DEFAULT_CHUNK = 61;

// Also keeps each occurrence's offset in found (room for size / length + 1).
uint32_t reference_scan(const uint8_t *data, size_t size, const uint8_t *find, const uint8_t *replace,
                        size_t length, uint8_t *result, size_t *found)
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
            found[count++] = position;
            position += length;
        } else {
            position++;
        }
    }
    return count;
}

// Data rich in whole, partial and back-to-back occurrences: each recipe byte
// appends a prefix of find, copies of find, literal bytes or a suffix of find.
size_t build_data(fuzz_input *input, const uint8_t *find, size_t length, uint8_t *data, size_t limit)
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
            if (size + piece_length > limit)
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

// Returns the reference's occurrences, their offsets in found.
uint32_t check_scan(const uint8_t *data, size_t size, const uint8_t *find, const uint8_t *replace, size_t length,
                    size_t *found)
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
    uint32_t expected_count = reference_scan(data, size, find, replace, length, expected, found);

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
    return expected_count;
}

// The more of a byte of find the data has, the fewer the sample has (at most
// 255 of each value): the data's most frequent byte looks rarest.
size_t lying_sample(const uint8_t *data, size_t size, const uint8_t *find, size_t length, uint8_t *sample)
{
    size_t count[256] = {};
    size_t most = 1;
    for (size_t index = 0; index < size; index++) {
        if (++count[data[index]] > most)
            most = count[data[index]];
    }
    bool taken[256] = {};
    size_t sample_size = 0;
    for (size_t index = 0; index < length; index++) {
        if (taken[find[index]])
            continue;
        taken[find[index]] = true;
        size_t copies = (most - count[find[index]]) * 255 / most;
        memset(sample + sample_size, find[index], copies);
        sample_size += copies;
    }
    return sample_size;
}

struct search_choice {
    plan_kind plan;
    size_t chunk;
    size_t slice_start;  // PLAN_SLICE
    size_t slice_size;
};

// The streamed edit's loop: read a chunk after what was carried over, search
// on where the last occurrence ended, keep what may begin an unfinished one.
void check_streamed(const uint8_t *data, size_t size, const uint8_t *find, size_t length, search_choice choice,
                    const size_t *expected_at, size_t expected_count)
{
    uint8_t *find_copy = static_cast<uint8_t *>(malloc(length));
    if (length != 0)
        memcpy(find_copy, find, length);
    search_plan plan;
    plan_search(&plan, find_copy, static_cast<uint32_t>(length));
    if (choice.plan == PLAN_SLICE && size != 0) {
        size_t start = choice.slice_start % size;
        size_t slice = choice.slice_size % (size - start + 1);
        uint8_t *sample = static_cast<uint8_t *>(malloc(slice));
        if (slice != 0)
            memcpy(sample, data + start, slice);
        tune_search(&plan, sample, slice);
        free(sample);
    } else if (choice.plan == PLAN_LYING) {
        static uint8_t sample[256 * 255];
        tune_search(&plan, sample, lying_sample(data, size, find, length, sample));
    }

    size_t chunk = choice.chunk < length / 2 ? length / 2 : choice.chunk;
    size_t base = 0;  // offset in data of the held bytes
    size_t held = 0;
    size_t from = 0;
    size_t found = 0;
    for (;;) {
        size_t want = size - (base + held) < chunk ? size - (base + held) : chunk;
        held += want;
        uint8_t *bytes = static_cast<uint8_t *>(malloc(held));
        if (held != 0)
            memcpy(bytes, data + base, held);
        if (choice.plan == PLAN_FIRST_CHUNK && base == 0 && held == want)
            tune_search(&plan, bytes, held);
        for (size_t at = find_next(&plan, bytes, held, from); at < held; at = find_next(&plan, bytes, held, from)) {
            if (found == expected_count || expected_at[found] != base + at) {
                fprintf(stderr, "\nfind_next chunk by chunk (plan %d, chunks of %zu, skip at %u, check at %u%s) "
                                "found %zu, expected %zu\n", choice.plan, chunk, plan.skip, plan.check,
                        plan.common_skip ? ", common" : "", base + at,
                        found == expected_count ? size : expected_at[found]);
                print_bytes("find", find, length);
                print_bytes("data", data, size);
                abort();
            }
            found++;
            from = at + length;
        }
        free(bytes);
        if (base + held == size)
            break;
        size_t tail = length > 0 ? length - 1 : 0;  // bytes that may begin an unfinished occurrence
        size_t keep = held > tail ? held - tail : 0;
        if (keep < from)
            keep = from;
        base += keep;
        held -= keep;
        from = 0;
    }
    if (found != expected_count) {
        fprintf(stderr, "\nfind_next chunk by chunk (plan %d, chunks of %zu) found %zu occurrences, expected %zu\n",
                choice.plan, chunk, found, expected_count);
        print_bytes("find", find, length);
        print_bytes("data", data, size);
        abort();
    }
    free(find_copy);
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
    search_choice choice = {PLAN_TABLE, DEFAULT_CHUNK, 0, 0};
    if ((shape & 32) != 0) {
        uint8_t search = take_byte(&input);
        choice.plan = static_cast<plan_kind>(search & 3);
        if ((search & 4) != 0 && source == FIND_PERIODIC)
            longest = LONGEST_PERIODIC;
        choice.chunk = 1 + 131 * static_cast<size_t>(search >> 3);
    }
    size_t length = take_u16(&input) % (longest + 1);

    static uint8_t find[LONGEST_PERIODIC];
    static uint8_t replace[LONGEST_PERIODIC];
    static uint8_t data[MAX_BUILT_DATA];
    static size_t found[MAX_BUILT_DATA + 1];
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

    if (choice.plan == PLAN_SLICE) {
        choice.slice_start = take_u16(&input);
        choice.slice_size = take_u16(&input);
    }

    const uint8_t *scan_data = input.bytes + input.at;
    size_t data_size = remaining(&input) < MAX_BUILT_DATA ? remaining(&input) : MAX_BUILT_DATA;
    if (built) {
        // The reference costs the data's size times the find string's.
        data_size = build_data(&input, find, length, data, length > 300 ? 2 * length + 4096 : MAX_BUILT_DATA);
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

    size_t count = check_scan(scan_data, data_size, find, replace, length, found);
    check_streamed(scan_data, data_size, find, length, choice, found, count);
    return 0;
}
