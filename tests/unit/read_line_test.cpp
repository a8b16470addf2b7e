/*
 * Feeds lines to read_line through the stdin fixture and compares the string left in the caller's
 * buffer. The table covers what is trimmed and where a line ends; the last test makes repeated
 * calls on one input to show what a short buffer leaves for the next call.
 */
#include <string.h>

#include <string>
#include <vector>

#include "bytepatch.h"
#include "stdin_fixture.h"

namespace {

class read_line_test : public stdin_fixture {};

struct line_case {
    const char *name;
    std::string input;
    std::string expected;
};

TEST_F(read_line_test, trims_trailing_white_space_and_control_bytes_only)
{
    // Where char is signed, \xe9 is negative, so comparing it with a space unconverted would trim
    // it. The NUL case gives its length, 6, because a plain literal would end at the NUL.
    const std::vector<line_case> cases = {
        {"plain", "file.mbm\n", "file.mbm"},
        {"crlf", "file.mbm\r\n", "file.mbm"},
        {"trailing space and tab", "file.mbm \t \n", "file.mbm"},
        {"control bytes", "file.mbm\x01\x1f\n", "file.mbm"},
        {"leading space stays", "  file.mbm\n", "  file.mbm"},
        {"final byte above 0x7f stays", "caf\xe9\n", "caf\xe9"},
        {"no line end before end of input", "file.mbm", "file.mbm"},
        {"spaces only", "   \n", ""},
        {"empty line", "\n", ""},
        {"end of input", "", ""},
        {"nul cuts the line", std::string("ab\0cd\n", 6), "ab"},
    };
    for (const line_case &test : cases) {
        SCOPED_TRACE(test.name);
        feed(test.input);
        char buffer[64];
        // Filled with x so that the zeros checked below must come from read_line.
        memset(buffer, 'x', sizeof buffer);
        read_line(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), test.expected);
        // Everything after the string is zero, so no stale byte is ever read
        // (a NUL typed in the line leaves what followed it in place).
        if (test.input.find('\0') == std::string::npos) {
            for (size_t index = strlen(buffer); index < sizeof buffer; index++)
                ASSERT_EQ(buffer[index], '\0') << "at " << index;
        }
    }
}

TEST_F(read_line_test, long_line_is_cut_and_the_rest_is_read_next)
{
    // A buffer of 21 holds 20 characters and the terminator, so the first call stops after the
    // last a and the second starts at the first b. The fourth call meets the end of input and
    // gives an empty string.
    feed(std::string(20, 'a') + std::string(5, 'b') + "\nnext\n");
    char buffer[21];
    read_line(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), std::string(20, 'a'));
    read_line(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "bbbbb");
    read_line(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "next");
    read_line(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "");
}

}  // namespace
