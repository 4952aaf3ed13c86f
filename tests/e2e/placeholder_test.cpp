/*
 * Checks that a file exists at the compiled-in daemon path.
 */
#include <gtest/gtest.h>

#include <filesystem>

TEST(Binary, IsBuilt) {
  EXPECT_TRUE(std::filesystem::exists(NPRH_DAEMON_PATH));
}
