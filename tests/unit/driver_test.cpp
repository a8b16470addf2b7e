#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bytepatch.h"
#include "gtest/gtest.h"

namespace {

// A program started with an empty argument vector has no name to print and
// nothing to do; it must say so and end as a refused run, with nothing left
// allocated.
TEST(driver_test, no_argument_zero_is_refused)
{
    char *arguments[] = {nullptr};
    ::testing::internal::CaptureStderr();
    int code = run_bytepatch(0, arguments);
    std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, EXIT_USAGE);
    EXPECT_EQ(message, "\nbytepatch: started without a program name, exiting\n\n");
    EXPECT_EQ(state.target_path, nullptr);
    EXPECT_EQ(state.target, NO_FILE);
}

// Every way out passes here: a copy that never became the backup must not
// outlive the run, whatever its exit code.
TEST(driver_test, finish_run_releases_everything_and_passes_the_code_on)
{
    char name[] = "/tmp/bytepatch-unit-XXXXXX";
    int temporary = mkstemp(name);
    ASSERT_GE(temporary, 0);
    state.target_path = static_cast<char *>(malloc(8));
    state.temporary_path = static_cast<char *>(malloc(sizeof name));
    memcpy(state.temporary_path, name, sizeof name);
    state.chunk = static_cast<unsigned char *>(malloc(8));
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    state.target = dup(fileno(file));
    state.backup = temporary;
    fclose(file);
    ASSERT_NE(state.target, NO_FILE);
    EXPECT_EQ(finish_run(-2), -2);
    EXPECT_EQ(state.target_path, nullptr);
    EXPECT_EQ(state.temporary_path, nullptr);
    EXPECT_EQ(state.chunk, nullptr);
    EXPECT_EQ(state.target, NO_FILE);
    EXPECT_EQ(state.backup, NO_FILE);
    EXPECT_NE(access(name, F_OK), 0) << name << " is still there";
    EXPECT_EQ(finish_run(7), 7);  // again, with nothing left to release
}

}  // namespace
