/*
 * Runs scan_replace on fixed cases, on random data and on very long find strings. For the last two
 * the expected count and bytes come from reference_replace, which edits its own copy of the same
 * data. Both sides replace in place without changing the size, so find and replace must be equally
 * long.
 */
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "bytepatch.h"
#include "gtest/gtest.h"

namespace {

// The behaviour in its plainest form: try every start from left to right;
// after a replaced occurrence go on with the byte after it.
uint32_t reference_replace(std::string &data, const std::string &find, const std::string &replace)
{
    uint32_t count = 0;
    // An empty find string would match at every position and advance by nothing, so the loop below
    // would never end.
    if (find.empty())
        return 0;
    size_t position = 0;
    while (position + find.size() <= data.size()) {
        if (data.compare(position, find.size(), find) == 0) {
            // Stepping by find.size() lands just after the new bytes only because replace has the
            // same length; it also keeps replaced bytes from being searched again.
            data.replace(position, find.size(), replace);
            position += find.size();
            count++;
        } else {
            position++;
        }
    }
    return count;
}

uint32_t run_scan(std::string &data, const std::string &find, const std::string &replace)
{
    // An exact-size heap copy, so that the sanitizers see any read past the end.
    std::vector<unsigned char> bytes(data.begin(), data.end());
    std::vector<unsigned char> find_bytes(find.begin(), find.end());
    std::vector<unsigned char> replace_bytes(replace.begin(), replace.end());
    // One length serves both strings, so a replace shorter than find would be read past its end.
    uint32_t count = scan_replace(bytes.data(), static_cast<uint32_t>(bytes.size()), find_bytes.data(),
                                  replace_bytes.data(), static_cast<uint32_t>(find.size()));
    data.assign(bytes.begin(), bytes.end());
    return count;
}

struct scan_case {
    std::string data;
    std::string find;
    std::string replace;
    uint32_t count;
    std::string result;
};

TEST(scan_test, finds_every_leftmost_non_overlapping_occurrence)
{
    // Several cases punish skipping too far after a partial match: in "aaab" the try for "aab" at
    // 0 fails on its third byte, yet the occurrence starts at 1. In "aaaa" the pairs at 0 and 2
    // each become "ab", giving "abab" and a count of 2.
    const std::vector<scan_case> cases = {
        {"a.mbm b.mbm", ".mbm", ".png", 2, "a.png b.png"},
        {"aaa", "aa", "bb", 1, "bba"},
        {"aaab", "aab", "xyz", 1, "axyz"},
        {"..mbm", ".mbm", ".png", 1, "..png"},
        {".m.mbm", ".mbm", ".png", 1, ".m.png"},
        {"x.mbm", ".mbm", ".png", 1, "x.png"},
        {".mbm", ".mbm", ".png", 1, ".png"},
        {".mb", ".mbm", ".png", 0, ".mb"},
        {"aaaa", "aa", "ab", 2, "abab"},
        {"abab", "ab", "ab", 2, "abab"},
        {"abcabcabd", "abcabd", "XXXXXX", 1, "abcXXXXXX"},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), "zz", 1, std::string("a\0b" "zz", 5)},
        {"\xff\x80\xff\x80", "\x80\xff", "\x01\x02", 1, "\xff\x01\x02\x80"},
        {"aaaaaaa", "a", "b", 7, "bbbbbbb"},
        {"", ".mbm", ".png", 0, ""},
        {"abc", "", "", 0, "abc"},
        {"", "", "", 0, ""},
    };
    for (const scan_case &test : cases) {
        SCOPED_TRACE("find '" + test.find + "' in '" + test.data + "'");
        std::string data = test.data;
        EXPECT_EQ(run_scan(data, test.find, test.replace), test.count);
        EXPECT_EQ(data, test.result);
    }
}

// Periodic and nearly periodic find strings are where the two-way search
// keeps state between windows; small alphabets make them collide often.
TEST(scan_test, agrees_with_the_reference_on_random_data)
{
    // The fixed seed gives the same rounds on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; round++) {
        // One to four letters; with one, data and find are nothing but a's and occurrences overlap
        // at every step.
        const int alphabet = 1 + static_cast<int>(random() % 4);
        const size_t size = random() % 200;
        std::string data(size, 'a');
        for (char &byte : data)
            byte = static_cast<char>('a' + random() % alphabet);
        std::string find;
        const size_t length = 1 + random() % 12;
        // The size check keeps the subtraction below from wrapping. The + 1 there admits the last
        // possible start and avoids a modulo by zero when size equals length.
        if (size >= length && random() % 2) {
            find = data.substr(random() % (size - length + 1), length);  // one that occurs
        } else {
            find.resize(length);
            for (char &byte : find)
                byte = static_cast<char>('a' + random() % alphabet);
        }
        // Z lies outside the alphabet of a to d, so replaced bytes cannot form a new occurrence.
        // When replace equals find the data stays as it was, and only the count can show a missed
        // occurrence.
        std::string replace(length, 'Z');
        if (random() % 3 == 0)
            replace = find;

        std::string expected = data;
        std::string actual = data;
        uint32_t expected_count = reference_replace(expected, find, replace);
        ASSERT_EQ(run_scan(actual, find, replace), expected_count) << "find '" << find << "' in '" << data << "'";
        ASSERT_EQ(actual, expected) << "find '" << find << "' in '" << data << "'";
    }
}

TEST(scan_test, long_find_strings_at_the_limits)
{
    const std::string long_a(8190, 'a');
    // Each string is 8191 bytes long, with the odd byte last, first, absent or in the middle.
    const std::vector<std::string> finds = {long_a + "b", "b" + long_a, long_a + "a", std::string(4095, 'a') + "b" + std::string(4095, 'a')};
    for (const std::string &find : finds) {
        // The long runs of a's give many near matches before each real one. For the find string of
        // only a's the data is one run of 20000 + 8191 + 9000 + 8191 = 45382 bytes, which holds 5
        // occurrences that do not overlap; the others occur twice.
        std::string data = std::string(20000, 'a') + find + std::string(9000, 'a') + find;
        std::string expected = data;
        std::string replace(find.size(), 'R');
        uint32_t count = reference_replace(expected, find, replace);
        EXPECT_EQ(run_scan(data, find, replace), count);
        EXPECT_EQ(data, expected);
    }
}

}  // namespace
