// Leftmost, non-overlapping search in one pass, linear in the size of
// the data for any find string.
//
// A plain "match byte by byte, start afresh on a mismatch" scan misses an
// occurrence that begins inside a broken partial match (aab in aaab), and
// re-comparing from every start costs up to L comparisons per byte. The
// search here is the two-way string matching algorithm of Crochemore and
// Perrin: constant extra memory and at most 2n comparisons. While nothing of
// the find string is known to match, it jumps with memchr to the next place
// where the byte at the critical position can line up, which is what makes
// ordinary data run at memory speed.
#include <string.h>

#include "bytepatch.h"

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

void plan_search(search_plan *plan, const unsigned char *find, uint32_t length)
{
    plan->find = find;
    plan->length = length;
    plan->split = 0;
    plan->period = 1;
    plan->periodic = false;
    if (length < 2)
        return;
    size_t period = 0;
    size_t split = critical_position(find, length, &period);
    plan->periodic = memcmp(find, find + period, split) == 0;
    if (!plan->periodic)
        period = (split > length - split ? split : length - split) + 1;
    plan->split = static_cast<uint32_t>(split);
    plan->period = static_cast<uint32_t>(period);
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
    const size_t last_start = size - length;  // the last place an occurrence may begin
    size_t position = from;
    size_t memory = 0;  // bytes at the start of the window known to match (periodic case)
    while (position <= last_start) {
        if (memory == 0 && data[position + split] != find[split]) {
            const unsigned char *hit = static_cast<const unsigned char *>(
                memchr(data + position + split, find[split], last_start - position + 1));
            if (hit == nullptr)
                return size;
            position = static_cast<size_t>(hit - data) - split;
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
    uint32_t count = 0;
    for (size_t at = find_next(&plan, data, size, 0); at < size; at = find_next(&plan, data, size, at + length)) {
        memcpy(data + at, replace, length);
        count++;
    }
    return count;
}
