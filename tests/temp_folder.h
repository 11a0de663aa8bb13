// A folder of a test's own under /tmp, gone with the test, and the shell
// command that must succeed: the fixture of the tests that run a host
// program or a command on files (the disk plug-in's, the login's).
#ifndef ZM_TESTS_TEMP_FOLDER_H
#define ZM_TESTS_TEMP_FOLDER_H

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A shell command that must succeed; its standard output.
inline std::string shell(const std::string &command) {
    const ProcessResult r = run_process({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zmtest-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

#endif
