/*
 * Checks the telemetry channel between one publisher and its receivers. Frames are numbered by
 * lap, so a test can tell which one arrived. A receiver that falls too far behind first gets an
 * error with the number of lost frames and then continues with the oldest one kept. Unsubscribing
 * closes the channel for its receivers, while merely dropping a receiver leaves it usable.
 */
#include <gtest/gtest.h>

#include "sim_bridge/provider/telemetry_broadcast.hpp"

namespace sim_bridge {
namespace {

// The lap number is what identifies a frame in these tests.
TelemetryUpdate update(std::int32_t lap) {
  TelemetryUpdate u;
  u.frame.lap = lap;
  u.simulator = Simulator::LeMansUltimate;
  return u;
}

TEST(TelemetryPublisher, ReceiverMoreThanCapacityBehindIsToldHowManyItMissed) {
  TelemetryPublisher publisher(kNativeBroadcastCapacity);
  auto receiver = publisher.subscribe();
  // One frame more than the 1024 the channel holds, so lap 1 is overwritten and the lag is 1. The
  // returned 1 is the number of receivers.
  for (std::int32_t i = 1; i <= 1025; ++i) ASSERT_EQ(publisher.publish(update(i)), 1u);

  auto first = receiver.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), (support::RecvError{support::RecvError::Kind::Lagged, 1}));
  // It goes on with the oldest frame still held, in order, up to the newest.
  for (std::int32_t i = 2; i <= 1025; ++i) {
    auto next = receiver.try_recv();
    ASSERT_TRUE(next.has_value()) << i;
    ASSERT_EQ(next->frame.lap, i);
  }
  // Empty rather than Closed, because the publisher still has its channel open.
  EXPECT_EQ(receiver.try_recv().error().kind, support::RecvError::Kind::Empty);
}

TEST(TelemetryPublisher, ReceiverWithinCapacityMissesNothing) {
  TelemetryPublisher publisher(kNativeBroadcastCapacity);
  auto receiver = publisher.subscribe();
  // Exactly fills the channel, so lap 1 is still there for a receiver that has read nothing.
  for (std::int32_t i = 1; i <= 1024; ++i) publisher.publish(update(i));
  EXPECT_EQ(receiver.try_recv()->frame.lap, 1);
}

TEST(TelemetryPublisher, SubscribersShareOneChannelUntilUnsubscribe) {
  TelemetryPublisher publisher(kDefaultBroadcastCapacity);
  EXPECT_FALSE(publisher.has_receivers());
  EXPECT_EQ(publisher.publish(update(1)), 0u);  // publishing is off before the first subscribe

  auto a = publisher.subscribe();
  auto b = publisher.subscribe();
  EXPECT_TRUE(publisher.has_receivers());
  EXPECT_EQ(publisher.publish(update(2)), 2u);
  EXPECT_EQ(a.try_recv()->frame.lap, 2);
  EXPECT_EQ(b.try_recv()->frame.lap, 2);

  publisher.unsubscribe();
  EXPECT_FALSE(publisher.has_receivers());
  EXPECT_EQ(publisher.publish(update(3)), 0u);
  // This receiver had already read its only frame, so the closing is the next thing it sees.
  EXPECT_EQ(a.try_recv().error().kind, support::RecvError::Kind::Closed);

  auto c = publisher.subscribe();  // a new channel: the old receivers stay closed
  EXPECT_EQ(publisher.publish(update(4)), 1u);
  EXPECT_EQ(c.try_recv()->frame.lap, 4);
  EXPECT_EQ(b.try_recv().error().kind, support::RecvError::Kind::Closed);
}

TEST(TelemetryPublisher, DroppedReceiversStopPublishing) {
  TelemetryPublisher publisher(kDefaultBroadcastCapacity);
  { auto gone = publisher.subscribe(); }
  // The receiver went away at the end of its scope, without a call to unsubscribe.
  EXPECT_FALSE(publisher.has_receivers());
  EXPECT_EQ(publisher.publish(update(1)), 0u);
  auto again = publisher.subscribe();  // same channel, still publishing
  EXPECT_EQ(publisher.publish(update(2)), 1u);
}

}  // namespace
}  // namespace sim_bridge
