/*
 * Checks parse_hex against a table of texts, each with the bytes it must give or the error and the
 * offset where it must be found. A second test gives it too little room and then exactly enough.
 * Failures must also leave the length at zero.
 */
#include <string.h>

#include <string>
#include <vector>

#include "bytepatch.h"
#include "gtest/gtest.h"

namespace {

struct hex_case {
    const char *text;
    hex_error error;
    std::vector<unsigned char> bytes;  // when valid
    uint32_t error_at;                 // when not
};

TEST(hex_test, byte_pairs_with_spaces_between_them_and_every_kind_of_bad_input)
{
    // For an odd count the offset is that of the last digit, for a split pair that of the space
    // inside it: "f ff" has three digits and gives 3, "f f" has two and gives 1.
    const std::vector<hex_case> cases = {
        {"ff 2a 00", HEX_OK, {0xFF, 0x2A, 0x00}, 0},
        {"FF2A0100", HEX_OK, {0xFF, 0x2A, 0x01, 0x00}, 0},
        {"aB Cd eF 09", HEX_OK, {0xAB, 0xCD, 0xEF, 0x09}, 0},
        {"  00   ff  ", HEX_OK, {0x00, 0xFF}, 0},
        {"", HEX_OK, {}, 0},
        {"   ", HEX_OK, {}, 0},
        {"0", HEX_ODD_DIGITS, {}, 0},
        {"ff f", HEX_ODD_DIGITS, {}, 3},
        {"f ff", HEX_ODD_DIGITS, {}, 3},
        {"f f", HEX_SPLIT_PAIR, {}, 1},
        {"00 1 2", HEX_SPLIT_PAIR, {}, 4},
        {"fg", HEX_BAD_DIGIT, {}, 1},
        {"0x41", HEX_BAD_DIGIT, {}, 1},
        {"41,42", HEX_BAD_DIGIT, {}, 2},
        {"41\t42", HEX_BAD_DIGIT, {}, 2},
        {"4142-", HEX_BAD_DIGIT, {}, 4},
        {"\xc3\xa9", HEX_BAD_DIGIT, {}, 0},
        // A bad digit is named before an odd count that it may have caused.
        {"4g2", HEX_BAD_DIGIT, {}, 1},
    };
    for (const hex_case &test : cases) {
        // Exactly as many bytes as the text could ever need, so that a write
        // past them shows under the sanitizers.
        std::vector<unsigned char> bytes(strlen(test.text) / 2 + 1);
        // No case expects 99, so the values checked after a failure must have been written by
        // parse_hex.
        uint32_t length = 99;
        uint32_t at = 99;
        hex_error error = parse_hex(test.text, bytes.data(), static_cast<uint32_t>(bytes.size()), &length, &at);
        EXPECT_EQ(error, test.error) << "for '" << test.text << "'";
        // Either side failing leads here, so bytes are compared only when success was both
        // expected and returned.
        if (error != HEX_OK || test.error != HEX_OK) {
            EXPECT_EQ(length, 0u) << "for '" << test.text << "'";
            EXPECT_EQ(at, test.error_at) << "for '" << test.text << "'";
            continue;
        }
        bytes.resize(length);
        EXPECT_EQ(bytes, test.bytes) << "for '" << test.text << "'";
    }
}

TEST(hex_test, never_writes_more_bytes_than_it_was_given_room_for)
{
    // Three pairs do not fit in two bytes, while two pairs that fill them exactly must still pass.
    std::vector<unsigned char> bytes(2);
    uint32_t length = 0;
    uint32_t at = 0;
    EXPECT_EQ(parse_hex("01 02 03", bytes.data(), 2, &length, &at), HEX_TOO_LONG);
    EXPECT_EQ(parse_hex("01 02", bytes.data(), 2, &length, &at), HEX_OK);
    EXPECT_EQ(length, 2u);
}

}  // namespace
