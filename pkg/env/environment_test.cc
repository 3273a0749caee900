#include "pkg/env/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace env {
namespace {

TEST(EnvironmentTest, SnapshotTellsUnsetFromEmptyAndKeepsEqualsSignsInValues) {
  setenv("OPS_ENV_TEST_EMPTY", "", 1);
  setenv("OPS_ENV_TEST_PAIR", "a=b=c", 1);
  unsetenv("OPS_ENV_TEST_UNSET");
  const Environment e = Environment::FromProcess();
  EXPECT_EQ(e.Get("OPS_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(e.Get("OPS_ENV_TEST_PAIR"), "a=b=c");
  EXPECT_EQ(e.Get("OPS_ENV_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(e.Value("OPS_ENV_TEST_UNSET"), "");
}

}  // namespace
}  // namespace env
