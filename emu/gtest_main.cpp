// gtest_main.cpp: main() for test programs that use zmemu::Bus in-process.
#include "emulator.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    zmemu::ensure_preload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
