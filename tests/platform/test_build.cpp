/*
 * Fails unless the compiler runs in C++20 mode or later.
 */
#include <gtest/gtest.h>
TEST(Build, Toolchain) { EXPECT_GE(__cplusplus, 202002L); }
