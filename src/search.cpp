// Leftmost, non-overlapping search in one pass, linear in the size of
// the data for any find string.
//
// A plain "match byte by byte, start afresh on a mismatch" scan misses an
// occurrence that begins inside a broken partial match (aab in aaab), and
// re-comparing from every start costs up to L comparisons per byte. The
// search here is the two-way string matching algorithm of Crochemore and
// Perrin: constant extra memory and at most 2n comparisons.
//
// What makes ordinary data run at memory speed is the skip: while nothing
// of the find string is known to match, the search jumps to the next place
// where the find string's rarest byte and a second rare byte both line up,
// with memchr on the rarest byte when it is really rare, sixteen places at
// a time where SSE2 is there and it is not. Every place jumped over cannot
// hold an occurrence, and the two-way search may start afresh at any
// place, so a skip only moves the search on: the comparisons stay those of
// the two-way search, at most 2n whatever the data, and a skip byte that
// turns out to be frequent (a sample is only a sample) costs time in
// proportion to the bytes passed, never a comparison of the whole string
// per place. It also keeps the two-way shifts: with 8190 'a' and a 'b', a
// window that fails moves the search 8191 bytes on.
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "bytepatch.h"

// How often each byte value turns up in programs, libraries and text (C
// headers, scripts, licences) on a Linux system, half and half, on a log
// scale: 255 is one byte in four, each step down about 6 % rarer. Where no
// sample of the data is given, the rarest byte of the find string by this
// table is the one the search skips on.
static const unsigned char TYPICAL_FREQUENCY[256] = {
    245, 196, 182, 176, 181, 181, 169, 168, 190, 172, 205, 162, 163, 172, 178, 198,
    183, 164, 171, 152, 160, 163, 152, 151, 175, 150, 149, 150, 154, 151, 148, 177,
    235, 156, 164, 184, 201, 165, 155, 161, 200, 199, 198, 154, 194, 174, 179, 181,
    191, 190, 174, 168, 165, 181, 161, 158, 173, 183, 166, 180, 167, 169, 161, 145,
    176, 202, 181, 196, 195, 205, 181, 180, 218, 200, 158, 174, 203, 186, 197, 197,
    195, 153, 194, 208, 199, 183, 171, 158, 184, 167, 154, 164, 169, 167, 151, 222,
    164, 206, 183, 207, 205, 221, 203, 188, 196, 211, 150, 194, 202, 191, 212, 208,
    201, 153, 208, 214, 217, 198, 183, 175, 185, 187, 159, 161, 172, 166, 151, 150,
    171, 153, 149, 183, 182, 185, 148, 143, 161, 204, 143, 201, 153, 195, 146, 146,
    169, 143, 140, 141, 152, 145, 138, 139, 153, 140, 139, 142, 146, 143, 137, 138,
    158, 136, 140, 147, 149, 139, 137, 135, 150, 137, 138, 137, 142, 138, 136, 142,
    157, 137, 137, 138, 149, 144, 158, 147, 157, 148, 158, 143, 158, 154, 158, 158,
    183, 162, 157, 174, 160, 155, 162, 177, 156, 154, 145, 141, 144, 142, 142, 142,
    169, 148, 158, 146, 144, 145, 144, 143, 159, 146, 146, 155, 143, 141, 151, 167,
    165, 146, 151, 142, 152, 149, 152, 158, 197, 175, 152, 167, 158, 152, 153, 164,
    166, 147, 156, 158, 155, 152, 165, 163, 175, 159, 162, 165, 164, 168, 177, 214
};

// A sample larger than this tells no more about which byte is rare, and
// counting it would cost more than it saves on a small chunk.
static const size_t SAMPLE_LIMIT = 64 * 1024;

// A skip byte more frequent than one in 1024 makes memchr stop so often
// that its calls cost more than testing sixteen places at a time: that
// share of a sample, or that frequency in the table.
static const size_t COMMON_SHARE = 1024;
static const unsigned char COMMON_FREQUENCY = 162;

// Start of the maximal suffix of find under the byte order (or its reverse),
// and the period of that suffix.
static size_t maximal_suffix(const unsigned char *find, size_t length, bool reversed, size_t *period)
{
    size_t start = 0;  // one more than the suffix start: 0 stands for -1
    size_t candidate = 1;
    size_t offset = 1;
    *period = 1;
    while (candidate + offset <= length) {
        unsigned char next = find[candidate + offset - 1];
        unsigned char best = find[start + offset - 1];
        bool smaller = reversed ? next > best : next < best;
        if (smaller) {
            candidate += offset;
            offset = 1;
            *period = candidate - start;
        } else if (next == best) {
            if (offset != *period) {
                offset++;
            } else {
                candidate += *period;
                offset = 1;
            }
        } else {
            start = candidate;
            candidate++;
            offset = 1;
            *period = 1;
        }
    }
    return start;
}

// The critical position splits find into a left and a right part; returns it
// and the period of find (exact when find is periodic over its right part).
static size_t critical_position(const unsigned char *find, size_t length, size_t *period)
{
    size_t forward_period = 0;
    size_t reverse_period = 0;
    size_t forward = maximal_suffix(find, length, false, &forward_period);
    size_t reverse = maximal_suffix(find, length, true, &reverse_period);
    if (forward >= reverse) {
        *period = forward_period;
        return forward;
    }
    *period = reverse_period;
    return reverse;
}

// Skips on the rarest byte of find by the scores (lower is rarer), and checks
// the rarest of the others next: one of another value where there is one
// (in "aaaaaaab" an 'a' turns down more places than a second 'b' could),
// and of those the nearest, whose bytes are in the same cache line.
static void choose_skip(search_plan *plan, const uint32_t *score)
{
    const unsigned char *find = plan->find;
    const uint32_t length = plan->length;
    uint32_t skip = 0;
    for (uint32_t index = 1; index < length; index++) {
        if (score[find[index]] < score[find[skip]])
            skip = index;
    }
    uint32_t check = skip;
    uint64_t best = UINT64_MAX;
    for (uint32_t index = 0; index < length; index++) {
        uint64_t same = find[index] == find[skip] ? 1 : 0;
        uint64_t distance = index > skip ? index - skip : skip - index;
        uint64_t key = same << 63 | static_cast<uint64_t>(score[find[index]]) << 32 | distance;
        if (index != skip && key < best) {
            check = index;
            best = key;
        }
    }
    plan->skip = skip;
    plan->check = check;
}

void plan_search(search_plan *plan, const unsigned char *find, uint32_t length)
{
    plan->find = find;
    plan->length = length;
    plan->split = 0;
    plan->period = 1;
    plan->periodic = false;
    plan->skip = 0;
    plan->check = 0;
    plan->common_skip = false;
    if (length < 2)
        return;
    uint32_t score[256];
    for (int value = 0; value < 256; value++)
        score[value] = TYPICAL_FREQUENCY[value];
    choose_skip(plan, score);
    plan->common_skip = TYPICAL_FREQUENCY[find[plan->skip]] >= COMMON_FREQUENCY;
    size_t period = 0;
    size_t split = critical_position(find, length, &period);
    plan->periodic = memcmp(find, find + period, split) == 0;
    if (!plan->periodic)
        period = (split > length - split ? split : length - split) + 1;
    plan->split = static_cast<uint32_t>(split);
    plan->period = static_cast<uint32_t>(period);
}

void tune_search(search_plan *plan, const unsigned char *sample, size_t size)
{
    if (plan->length < 2 || size == 0)
        return;
    if (size > SAMPLE_LIMIT)
        size = SAMPLE_LIMIT;
    // Four tallies, so that a run of one value does not wait on each
    // increment of one counter before the next.
    uint32_t tally[4][256] = {};
    size_t index = 0;
    for (; index + 4 <= size; index += 4) {
        tally[0][sample[index]]++;
        tally[1][sample[index + 1]]++;
        tally[2][sample[index + 2]]++;
        tally[3][sample[index + 3]]++;
    }
    for (; index < size; index++)
        tally[0][sample[index]]++;
    uint32_t count[256];
    for (int value = 0; value < 256; value++)
        count[value] = tally[0][value] + tally[1][value] + tally[2][value] + tally[3][value];
    // The table only breaks ties, mostly among the bytes the sample lacks.
    uint32_t score[256];
    for (int value = 0; value < 256; value++)
        score[value] = count[value] << 8 | TYPICAL_FREQUENCY[value];
    choose_skip(plan, score);
    plan->common_skip = count[plan->find[plan->skip]] * COMMON_SHARE >= size;
}

// The first place from position to last_start where both the skip byte and
// the check byte line up, or last_start + 1.
static size_t next_pair(const search_plan *plan, const unsigned char *data, size_t position, size_t last_start)
{
    const size_t skip = plan->skip;
    const size_t check = plan->check;
    const unsigned char skip_byte = plan->find[skip];
    const unsigned char check_byte = plan->find[check];
#ifdef __SSE2__
    // Sixteen places at a time: where memchr would stop every few hundred
    // bytes, this costs the same whether the skip byte is there or not, and
    // the second byte is tested with it.
    if (plan->common_skip) {
        const __m128i skip_bytes = _mm_set1_epi8(static_cast<char>(skip_byte));
        const __m128i check_bytes = _mm_set1_epi8(static_cast<char>(check_byte));
        for (; position + 15 <= last_start; position += 16) {
            __m128i at_skip = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + position + skip));
            __m128i at_check = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + position + check));
            int lined_up = _mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(at_skip, skip_bytes), _mm_cmpeq_epi8(at_check, check_bytes)));
            if (lined_up != 0)
                return position + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(lined_up)));
        }
        for (; position <= last_start; position++) {
            if (data[position + skip] == skip_byte && data[position + check] == check_byte)
                break;
        }
        return position;
    }
#endif
    for (;;) {
        const unsigned char *hit = static_cast<const unsigned char *>(
            memchr(data + position + skip, skip_byte, last_start - position + 1));
        if (hit == nullptr)
            return last_start + 1;
        position = static_cast<size_t>(hit - data) - skip;
        if (data[position + check] == check_byte)
            return position;
        if (position == last_start)
            return last_start + 1;
        position++;
    }
}

size_t find_next(const search_plan *plan, const unsigned char *data, size_t size, size_t from)
{
    const size_t length = plan->length;
    if (length == 0 || length > size || from > size - length)
        return size;
    const unsigned char *find = plan->find;
    if (length == 1) {
        const void *hit = memchr(data + from, find[0], size - from);
        return hit == nullptr ? size : static_cast<size_t>(static_cast<const unsigned char *>(hit) - data);
    }

    const size_t split = plan->split;
    const size_t period = plan->period;
    const size_t skip = plan->skip;
    const size_t check = plan->check;
    const size_t last_start = size - length;  // the last place an occurrence may begin
    size_t position = from;
    size_t memory = 0;  // bytes at the start of the window known to match (periodic case)
    while (position <= last_start) {
        if (memory == 0 && (data[position + skip] != find[skip] || data[position + check] != find[check])) {
            position = next_pair(plan, data, position, last_start);
            if (position > last_start)
                return size;
        }
        const unsigned char *window = data + position;
        size_t index = split > memory ? split : memory;
        while (index < length && find[index] == window[index])
            index++;
        if (index < length) {
            position += index - split + 1;
            memory = 0;
            continue;
        }
        index = split;
        while (index > memory && find[index - 1] == window[index - 1])
            index--;
        if (index > memory) {
            position += period;
            memory = plan->periodic ? length - period : 0;
            continue;
        }
        return position;
    }
    return size;
}

uint32_t scan_replace(unsigned char *data, uint32_t size, const unsigned char *find,
                      const unsigned char *replace, uint32_t length)
{
    search_plan plan;
    plan_search(&plan, find, length);
    tune_search(&plan, data, size);
    uint32_t count = 0;
    for (size_t at = find_next(&plan, data, size, 0); at < size; at = find_next(&plan, data, size, at + length)) {
        memcpy(data + at, replace, length);
        count++;
    }
    return count;
}
