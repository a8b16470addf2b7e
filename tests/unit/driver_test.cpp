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
    EXPECT_EQ(state.copy.file, NO_FILE);
}

// Every way out passes here: a copy that never became the backup must not
// outlive the run, whatever its exit code.
TEST(driver_test, finish_run_releases_everything_and_passes_the_code_on)
{
    std::string name = ::testing::TempDir() + "bytepatch-unit-XXXXXX";
    int made = mkstemp(&name[0]);
    ASSERT_GE(made, 0);
    close(made);
    // Held as a run holds its files, through the platform: descriptors on
    // Linux, HANDLEs on Windows, where an open file cannot be removed.
    state.copy.file = open_for_reading(name.c_str());
    state.target = open_for_reading(name.c_str());
    ASSERT_NE(state.copy.file, NO_FILE);
    ASSERT_NE(state.target, NO_FILE);
    state.target_path = static_cast<char *>(malloc(8));
    snprintf(state.copy.temporary_path, sizeof state.copy.temporary_path, "%s", name.c_str());
    state.chunk = static_cast<unsigned char *>(malloc(8));
    EXPECT_EQ(finish_run(-2), -2);
    EXPECT_EQ(state.target_path, nullptr);
    EXPECT_STREQ(state.copy.temporary_path, "");
    EXPECT_EQ(state.chunk, nullptr);
    EXPECT_EQ(state.target, NO_FILE);
    EXPECT_EQ(state.copy.file, NO_FILE);
    bool directory = false;
    EXPECT_FALSE(path_exists(name.c_str(), &directory)) << name << " is still there";
    EXPECT_EQ(finish_run(7), 7);  // again, with nothing left to release
}

}  // namespace
