/*
 * Feeds typed answers to confirm_yes through the stdin fixture and checks both its verdict and the
 * word it leaves in state.answer. The function takes no arguments and works on the global state,
 * so SetUp must allocate the answer buffer before a test asks anything.
 */
#include <stdlib.h>

#include <string>
#include <vector>

#include "bytepatch.h"
#include "stdin_fixture.h"

namespace {

class confirm_test : public stdin_fixture {
protected:
    void SetUp() override
    {
        state.buffer_size = BUFFER_SIZE;
        state.answer = static_cast<char *>(malloc(BUFFER_SIZE));
        ASSERT_NE(state.answer, nullptr);
    }
    void TearDown() override
    {
        // Cleared as well as freed, because state is global and outlives the test: a dangling
        // pointer would otherwise stay in it.
        free(state.answer);
        state.answer = nullptr;
        stdin_fixture::TearDown();
    }
};

struct answer_case {
    std::string typed;
    bool accepted;
    std::string word;
};

TEST_F(confirm_test, only_a_first_word_beginning_with_yes_accepts)
{
    // Only leading blanks are skipped: an escape sequence before yes stays part of the word and
    // refuses it.
    const std::vector<answer_case> cases = {
        {"yes\n", true, "yes"},
        {"yes   \n", true, "yes"},
        {"   yes\n", true, "yes"},
        {"\t yes\r\n", true, "yes"},
        {"yesterday\n", true, "yesterday"},
        {"yes please\n", true, "yes"},
        {"yes", true, "yes"},
        {"Yes\n", false, "Yes"},
        {"YES\n", false, "YES"},
        {"y\n", false, "y"},
        {"ye\n", false, "ye"},
        {"no yes\n", false, "no"},
        {"\n", false, ""},
        {"    \n", false, ""},
        {"", false, ""},
        {std::string("ye\0s\n", 5), false, "ye"},
        {"\x1b[Ayes\n", false, "\x1b[Ayes"},
    };
    for (const answer_case &test : cases) {
        SCOPED_TRACE("answer '" + test.typed + "'");
        feed(test.typed);
        EXPECT_EQ(confirm_yes(), test.accepted);
        EXPECT_EQ(std::string(state.answer), test.word);
    }
}

TEST_F(confirm_test, each_question_reads_one_line)
{
    // Two lines for three questions: the third meets the end of input, which counts as a refusal.
    feed("no\nyes\n");
    EXPECT_FALSE(confirm_yes());
    EXPECT_TRUE(confirm_yes());
    EXPECT_FALSE(confirm_yes());
}

}  // namespace
