// Feeds a test's bytes to the program's standard input through a scratch file.
#ifndef BYTEPATCH_STDIN_FIXTURE_H
#define BYTEPATCH_STDIN_FIXTURE_H

#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

// feed writes the bytes to a file and reopens stdin on it; path_ then tells TearDown what to
// remove.
class stdin_fixture : public ::testing::Test {
protected:
    void feed(const std::string &bytes)
    {
        path_ = ::testing::TempDir() + "bytepatch_stdin";
        FILE *file = fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        // Closing flushes the buffered bytes, so stdin finds them all when it opens the file.
        ASSERT_EQ(fclose(file), 0);
        ASSERT_NE(freopen(path_.c_str(), "rb", stdin), nullptr);
    }

    void TearDown() override
    {
        // Still empty if the test never called feed.
        if (!path_.empty())
            remove(path_.c_str());
    }

private:
    std::string path_;
};

#endif
