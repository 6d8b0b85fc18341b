#include <gtest/gtest.h>

#include <cstddef>
#include <platform/thread.hpp>

namespace {

// Goes `frames` calls deep with 64 KiB of stack each; the sum of what it wrote, so that no frame
// can be optimised away.
std::size_t deep_frames(int frames) {
  volatile char frame[64 * 1024];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  if (frames == 0) return frame[0];
  return deep_frames(frames - 1) + frame[sizeof frame - 1];
}

// 6 MiB of frames: more than a default thread's stack on Windows, less than the one asked.
TEST(RunWithStack, TheBodyHasTheStackAskedFor) {
  std::size_t sum = 0;
  auto ran = platform::run_with_stack(16u << 20, [&] { sum = deep_frames(96); });
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(sum, 97u);
}

}  // namespace
