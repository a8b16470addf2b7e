// find_next against a plain model, the way the streamed edit calls it: a
// chunk at a time, the last length - 1 bytes carried over, with the plan
// made from the table alone, tuned on the first chunk, or tuned on a sample
// that lies (its rare bytes are the data's frequent ones).
#include <stdint.h>

#include <string>
#include <vector>

#include "bytepatch.h"
#include "gtest/gtest.h"

namespace {

// Leftmost start at or after from of an occurrence wholly inside data, or
// data.size().
size_t reference_find(const std::string &data, const std::string &find, size_t from)
{
    if (find.empty() || find.size() > data.size())
        return data.size();
    for (size_t at = from; at + find.size() <= data.size(); at++) {
        if (data.compare(at, find.size(), find) == 0)
            return at;
    }
    return data.size();
}

std::vector<size_t> reference_all(const std::string &data, const std::string &find)
{
    std::vector<size_t> found;
    for (size_t at = reference_find(data, find, 0); at < data.size(); at = reference_find(data, find, at + find.size()))
        found.push_back(at);
    return found;
}

enum plan_kind { PLAN_TABLE, PLAN_FIRST_CHUNK, PLAN_LYING_SAMPLE };
const char *const PLAN_NAMES[] = {"table", "tuned on the first chunk", "tuned on a lying sample"};

// As many of each byte of find as the data has of the most frequent one,
// less the data's own count: the data's most frequent byte looks rarest.
std::string lying_sample(const std::string &data, const std::string &find)
{
    size_t count[256] = {};
    size_t most = 0;
    for (unsigned char byte : data)
        most = ++count[byte] > most ? count[byte] : most;
    std::string sample;
    for (unsigned char byte : find) {
        sample.append(most - count[byte], static_cast<char>(byte));
        count[byte] = most;  // once per value
    }
    return sample;
}

// The caller's loop: each chunk is read after what was carried over, the
// search goes on where the last occurrence ended, and the bytes that may
// begin an unfinished occurrence are kept. Every call sees an exact-size
// heap copy, so that the sanitizers report a read past its end.
std::vector<size_t> find_streamed(const std::string &data, const std::string &find, plan_kind kind, size_t chunk)
{
    const std::vector<unsigned char> find_bytes(find.begin(), find.end());
    const uint32_t length = static_cast<uint32_t>(find.size());
    search_plan plan;
    plan_search(&plan, find_bytes.data(), length);
    const std::string lie = lying_sample(data, find);
    if (kind == PLAN_LYING_SAMPLE)
        tune_search(&plan, reinterpret_cast<const unsigned char *>(lie.data()), lie.size());

    std::vector<size_t> found;
    std::string held;
    size_t base = 0;  // offset in data of held's first byte
    size_t read = 0;
    size_t from = 0;
    for (;;) {
        size_t want = data.size() - read < chunk ? data.size() - read : chunk;
        held.append(data, read, want);
        read += want;
        const std::vector<unsigned char> bytes(held.begin(), held.end());
        if (kind == PLAN_FIRST_CHUNK && base == 0 && read == want)
            tune_search(&plan, bytes.data(), bytes.size());
        for (size_t at = find_next(&plan, bytes.data(), bytes.size(), from); at < bytes.size();
             at = find_next(&plan, bytes.data(), bytes.size(), from)) {
            found.push_back(base + at);
            from = at + length;
        }
        if (read == data.size())
            return found;
        size_t keep = bytes.size() > length - 1 ? bytes.size() - (length - 1) : 0;
        if (keep < from)
            keep = from;
        held.erase(0, keep);
        base += keep;
        from = 0;
    }
}

std::string repeat(const std::string &piece, size_t times)
{
    std::string out;
    for (size_t index = 0; index < times; index++)
        out += piece;
    return out;
}

// Runs of 'a' of 1, 2, ... longest, each ended by a 'b', over and over.
std::string runs(size_t longest, size_t rounds)
{
    std::string out;
    for (size_t round = 0; round < rounds; round++) {
        for (size_t run = 1; run <= longest; run++)
            out += std::string(run, 'a') + "b";
    }
    return out;
}

// Bytes drawn from alphabet, the same on every run.
std::string letters(size_t count, const std::string &alphabet)
{
    std::string out;
    uint32_t state = 12345;
    for (size_t index = 0; index < count; index++) {
        state = state * 1103515245 + 12345;
        out += alphabet[(state >> 16) % alphabet.size()];
    }
    return out;
}

struct search_case {
    const char *name;
    std::string data;
    std::string find;
    // The plan tuned on the whole data: where it skips, and whether it
    // tests sixteen places at once rather than call memchr.
    uint32_t skip;
    bool common_skip;
};

const std::string TEXT = repeat("the rest of the text ", 200);
const std::string LONG_A(8190, 'a');
const std::string HALF_A(4095, 'a');

TEST(search_test, finds_what_the_model_finds_in_every_shape_and_chunking)
{
    const std::vector<search_case> cases = {
        {"rare byte in the middle", "text#rest" + TEXT + "text#rest" + TEXT + "text#rest", "text#rest", 4, false},
        {"rare byte first", "#the" + TEXT + "#the" + TEXT + "#the", "#the", 0, false},
        {"rare byte last", "the#" + TEXT + "the#" + TEXT + "the#", "the#", 3, false},
        {"every byte frequent", TEXT, "the rest", 4, true},
        {"frequent but for one absent byte", TEXT, "the resT", 7, false},
        {"periodic in a periodic text", repeat("ab", 300) + "c" + repeat("ab", 301), "abababab", 1, true},
        // Where a window fails after its right part matched, the next one
        // starts with the bytes it shares with it known to match: no skip
        // may move it on while that holds.
        {"periodic in random letters of its own alphabet", letters(3000, "abc"), "cabc", 1, true},
        {"one byte repeated, in runs", runs(9, 30), "aaaa", 0, true},
        {"runs ended by the rare byte", runs(9, 30), "aaaaaaab", 7, true},
        {"partial matches at every rare byte", runs(6, 60) + "aaaaaaab", "aaaaaaab", 7, true},
        {"overlapping candidates", "aaaaaaa", "aaa", 0, true},
        {"the longest, rare byte last", std::string(20000, 'a') + LONG_A + "b" + std::string(9000, 'a') + LONG_A + "b",
         LONG_A + "b", 8190, false},
        {"the longest, rare byte first", "b" + LONG_A + std::string(12000, 'a') + "b" + LONG_A, "b" + LONG_A, 0, false},
        {"the longest, rare byte in the middle",
         HALF_A + "b" + HALF_A + "a" + HALF_A + "b" + HALF_A + "b" + HALF_A + std::string(5000, 'a'),
         HALF_A + "b" + HALF_A, 4095, false},
        {"the longest, periodic", std::string(30000, 'a'), std::string(8191, 'a'), 0, true},
    };
    const size_t CHUNKS[] = {SIZE_MAX, 3, 64, 4099};
    for (const search_case &test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<size_t> expected = reference_all(test.data, test.find);

        search_plan plan;
        plan_search(&plan, reinterpret_cast<const unsigned char *>(test.find.data()),
                    static_cast<uint32_t>(test.find.size()));
        tune_search(&plan, reinterpret_cast<const unsigned char *>(test.data.data()), test.data.size());
        EXPECT_EQ(plan.skip, test.skip);
        EXPECT_EQ(plan.common_skip, test.common_skip);

        for (int kind = PLAN_TABLE; kind <= PLAN_LYING_SAMPLE; kind++) {
            for (size_t chunk : CHUNKS) {
                SCOPED_TRACE(std::string(PLAN_NAMES[kind]) + ", chunks of " +
                             (chunk == SIZE_MAX ? std::string("all") : std::to_string(chunk)));
                EXPECT_EQ(find_streamed(test.data, test.find, static_cast<plan_kind>(kind), chunk), expected);
            }
        }
    }
}

// Every starting point, the ones past the last place an occurrence fits
// included, on small data with occurrences at both ends.
TEST(search_test, returns_the_leftmost_occurrence_at_or_after_from)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x.mbm..mbm.mb.mbm", ".mbm"},
        {"aabaaabaaab", "aab"},
        {"abababa", "aba"},
        {std::string("\0\xff\0\0\xff\0", 6), std::string("\0\xff", 2)},
        {"zz", "z"},
        {"abc", "abcd"},
        {"", "ab"},
    };
    for (const auto &[data, find] : cases) {
        SCOPED_TRACE("find '" + find + "' in '" + data + "'");
        const std::vector<unsigned char> bytes(data.begin(), data.end());
        search_plan plan;
        plan_search(&plan, reinterpret_cast<const unsigned char *>(find.data()), static_cast<uint32_t>(find.size()));
        for (int tuned = 0; tuned < 2; tuned++) {
            if (tuned)
                tune_search(&plan, bytes.data(), bytes.size());
            for (size_t from = 0; from <= data.size() + 1; from++)
                EXPECT_EQ(find_next(&plan, bytes.data(), bytes.size(), from), reference_find(data, find, from))
                    << "from " << from << (tuned ? ", tuned" : "");
        }
    }
}

}  // namespace
