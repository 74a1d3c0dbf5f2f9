// Main of every test executable: private directory first, then GoogleTest.
#include <gtest/gtest.h>

#include "testkit/testkit.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testkit_dir();
  return RUN_ALL_TESTS();
}
