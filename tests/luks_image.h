// A LUKS2 image file of a test's own, in a folder of its own (TempFolderTest): keyslot 0
// opened by the passphrase "pw" (the file pw beside it), its key
// derivation at its cheapest. The test is skipped where the cryptsetup
// command is missing.
#ifndef LUKS_IMAGE_H
#define LUKS_IMAGE_H

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <string>

class LuksImageTest : public TempFolderTest {
protected:
    void SetUp() override {
        if (run_process({"/bin/sh", "-c", "command -v cryptsetup"}).status != 0) {
            GTEST_SKIP() << "cryptsetup is not installed (apt-get install cryptsetup-bin)";
        }
        TempFolderTest::SetUp();
        if (HasFatalFailure()) return;
        image_ = dir_ + "/img";
        shell("cd " + dir_ + " && printf pw > pw && truncate -s 32M img && cryptsetup luksFormat" +
              kFast + "--key-file pw img");
    }
    // cryptsetup's options for a LUKS2 keyslot that opens fast.
    static inline const std::string kFast =
        " -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 ";
    std::string image_;
};

#endif
