#include <vector>

#include "bytepatch.h"
#include "gtest/gtest.h"

namespace {

struct signature_case {
    std::vector<unsigned char> bytes;
    uint32_t expected;
};

TEST(signature_test, first_four_bytes_big_endian_with_no_sign_extension)
{
    const std::vector<signature_case> cases = {
        {{0xFF, 0x2A, 0x01, 0x00}, 0xFF2A0100},
        {{0xFF, 0x2A, 0x01, 0x00, 0x99}, 0xFF2A0100},
        {{0x12, 0x34, 0x56, 0x9A}, 0x1234569A},
        {{0x00, 0x80, 0xFF, 0x81}, 0x0080FF81},
        {{0x80, 0x00, 0x00, 0xFF}, 0x800000FF},
        {{0x00, 0xFF, 0x2A, 0x01, 0x00}, 0x00FF2A01},
        // Fewer than four bytes: only the bytes present, never the expected word.
        {{0xFF, 0x2A, 0x01}, 0x00FF2A01},
        {{0xFF}, 0x000000FF},
        {{}, 0x00000000},
    };
    for (const signature_case &test : cases) {
        // A copy of exactly the file's length, so that reading past it shows
        // under the sanitizers.
        std::vector<unsigned char> data(test.bytes);
        EXPECT_EQ(signature_of(data.data(), static_cast<uint32_t>(data.size())), test.expected)
            << "for " << data.size() << " bytes";
    }
}

}  // namespace
