// End-to-end tests of kv360.
#include <gtest/gtest.h>

#include "e2e/harness.h"

TEST(Kv360Harness, Cp850) { EXPECT_EQ(e2e::cp850("\x85\x82"), "àé"); }
