#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Under Wine the C runtime buffers stdout fully when it is a pipe (as
    // under CTest), so a program that crashes loses everything it printed and
    // CTest shows an empty failure. Unbuffered, the last test's name and any
    // failure before the crash reach the log.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
