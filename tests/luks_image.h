// A LUKS2 image file of a test's own, in a folder of its own: keyslot 0
// opened by the passphrase "pw" (the file pw beside it), its key
// derivation at its cheapest. The test is skipped where the cryptsetup
// command is missing.
#ifndef LUKS_IMAGE_H
#define LUKS_IMAGE_H

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// A shell command that must succeed; its standard output.
inline std::string shell(const std::string &command) {
    const ProcessResult r = run_process({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

class LuksImageTest : public testing::Test {
protected:
    void SetUp() override {
        if (run_process({"/bin/sh", "-c", "command -v cryptsetup"}).status != 0) {
            GTEST_SKIP() << "cryptsetup is not installed (apt-get install cryptsetup-bin)";
        }
        char name[] = "/tmp/zmluks-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        image_ = dir_ + "/img";
        shell("cd " + dir_ + " && printf pw > pw && truncate -s 32M img && cryptsetup luksFormat" +
              kFast + "--key-file pw img");
    }
    void TearDown() override {
        if (!dir_.empty()) shell("rm -rf " + dir_);
    }

    // cryptsetup's options for a LUKS2 keyslot that opens fast.
    static inline const std::string kFast =
        " -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 ";
    std::string dir_, image_;
};

#endif
