/*
 * Checks that here both registering a window message and broadcasting one come back with an
 * unsupported error, not silent success.
 */
#include "platform/window_broadcast.hpp"

#include <gtest/gtest.h>

TEST(WindowBroadcast, IsReportedUnavailableHere) {
  auto& messenger = platform::system_window_messenger();
  auto id = messenger.register_message("IRSDK_BROADCASTMSG");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, platform::ErrorKind::unsupported);
  EXPECT_EQ(messenger.broadcast(0xC000, 0, 0).error().kind, platform::ErrorKind::unsupported);
}
