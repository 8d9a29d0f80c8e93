// The simulated board answers as the kernel does.
#include <gtest/gtest.h>

#include "simboard.h"

namespace {

TEST(SimBoard, BuildsAndTearsDown) {
  auto board = simboard::SimBoard::Builder().build();
  ASSERT_NE(board, nullptr);
}

}  // namespace
