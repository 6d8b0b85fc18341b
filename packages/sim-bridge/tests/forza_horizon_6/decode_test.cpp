/*
 * Round-trip tests of the datagram decoder: a set of field values is encoded to bytes in a chosen
 * layout, decoded into a sample, and compared with what was put in. The same baseline fields feed
 * the tests, which change only the values they are about. Together they pin how the datagram's
 * length picks the offsets, how raw integers become fractions, gears and lap numbers, which
 * out-of-range values are clamped, and when a sample counts as an event.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sim_bridge/adapters/forza_horizon_6/fh6_sample.hpp"
#include "test_kit/forza_horizon_6/fh6_game.hpp"

namespace {

using sim_bridge::fh6::fh6_decode;
using sim_bridge::fh6::fh6_gear;
using sim_bridge::fh6::fh6_is_event;
using sim_bridge::fh6::Fh6Sample;
using test_kit::fh6::encode_datagram;
using test_kit::fh6::Fh6Fields;
using test_kit::fh6::Fh6Layout;

// The scaled fields have checkable results: velocity {3, 0, 4} has length 5, unlike the speed
// field's 42, so a test can tell which of the two a decoded speed came from.
Fh6Fields event_fields() {
  Fh6Fields f;
  f.race_on = 1;
  f.timestamp_ms = 123456;
  f.engine_max_rpm = 8000;
  f.engine_rpm = 6500;
  f.accel = {9.80665f, 0.5f, -3.0f};
  f.velocity = {3.0f, 0.0f, 4.0f};
  f.yaw = 1.25f;
  f.tire_slip_ratio = {0.1f, 0.25f, 0.0f, 1.0f};
  f.suspension_travel_m = {0.01f, 0.02f, 0.03f, 0.04f};
  f.car_ordinal = 2345;
  f.car_class = 5;
  f.performance_index = 800;
  f.drivetrain = 2;
  f.cylinders = 8;
  f.position = {100.5f, 12.0f, -250.25f};
  f.speed_mps = 42.0f;
  f.tire_temp = {80.0f, 81.0f, 82.0f, 83.0f};
  f.fuel_fraction = 0.75f;
  f.distance_m = 1234.5f;
  f.best_lap_s = 83.2f;
  f.last_lap_s = 84.5f;
  f.current_lap_s = 12.25f;
  f.race_time_s = 180.0f;
  f.lap_number = 4;
  f.race_position = 3;
  f.throttle = 255;
  f.brake = 51;
  f.clutch = 0;
  f.handbrake = 255;
  f.gear = 3;
  f.steering = -64;
  return f;
}

// Shared by both long layouts, which must decode to the same sample. Floats are compared exactly
// because these in-range values pass through unchanged.
void expect_dash_fields(const Fh6Sample& s) {
  EXPECT_TRUE(s.long_form);
  EXPECT_EQ(s.position, (std::array<float, 3>{100.5f, 12.0f, -250.25f}));
  EXPECT_EQ(s.speed, 42.0f);
  EXPECT_EQ(s.tire_temp, (std::array<float, 4>{80.0f, 81.0f, 82.0f, 83.0f}));
  EXPECT_EQ(s.fuel, 0.75f);
  EXPECT_EQ(s.distance, 1234.5f);
  EXPECT_EQ(s.best_lap, 83.2f);
  EXPECT_EQ(s.last_lap, 84.5f);
  EXPECT_EQ(s.current_lap, 12.25f);
  EXPECT_EQ(s.race_time, 180.0f);
  // The lap is sent counting from 0 and decoded counting from 1: 4 becomes 5.
  EXPECT_EQ(s.lap, 5u);
  EXPECT_EQ(s.race_position, 3u);
  EXPECT_EQ(s.throttle, 1.0f);
  // Pedal bytes are divided by 255, so 51 gives 0.2; steering is signed and divided by 127.
  EXPECT_EQ(s.brake, 51.0f / 255.0f);
  EXPECT_EQ(s.handbrake, 1.0f);
  EXPECT_EQ(s.gear, 3);
  EXPECT_EQ(s.steering, -64.0f / 127.0f);
}

// The cases sit on both sides of each limit: 232 to 310 bytes is the short form, 311 to 1500 the
// long one, and anything smaller or larger is rejected.
TEST(Fh6Decode, LengthSelectsTheForm) {
  struct Case {
    std::size_t length;
    bool valid;
    bool long_form;
  };
  for (const Case c : {Case{0, false, false}, Case{231, false, false}, Case{232, true, false},
                       Case{310, true, false}, Case{311, true, true}, Case{1500, true, true},
                       Case{1501, false, false}, Case{65507, false, false}}) {
    SCOPED_TRACE(c.length);
    auto bytes = encode_datagram(event_fields(), Fh6Layout::dash, c.length);
    auto s = fh6_decode(bytes);
    ASSERT_EQ(s.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(s->long_form, c.long_form);
    // The ordinal lies in the first block, so both forms carry it.
    EXPECT_EQ(s->car_ordinal, 2345);
    if (c.long_form) {
      expect_dash_fields(*s);
    } else {
      // Short form: speed from the velocity vector, everything of the dash block 0.
      EXPECT_EQ(s->speed, 5.0f);
      EXPECT_EQ(s->gear, 0);
      EXPECT_EQ(s->lap, 0u);
      EXPECT_EQ(s->throttle, 0.0f);
      EXPECT_EQ(s->position, (std::array<float, 3>{}));
      EXPECT_FALSE(fh6_is_event(*s)) << "a short datagram is always free drive";
    }
  }
}

TEST(Fh6Decode, FirstBlockFieldsAreTakenAsSent) {
  auto s = fh6_decode(encode_datagram(event_fields(), Fh6Layout::horizon));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->race_on);
  EXPECT_EQ(s->timestamp_ms, 123456u);
  EXPECT_EQ(s->engine_max_rpm, 8000.0f);
  EXPECT_EQ(s->engine_rpm, 6500.0f);
  EXPECT_EQ(s->accel, (std::array<float, 3>{9.80665f, 0.5f, -3.0f}));
  EXPECT_EQ(s->yaw, 1.25f);
  EXPECT_EQ(s->tire_slip_ratio, (std::array<float, 4>{0.1f, 0.25f, 0.0f, 1.0f}));
  EXPECT_EQ(s->suspension_travel, (std::array<float, 4>{0.01f, 0.02f, 0.03f, 0.04f}));
  EXPECT_EQ(s->car_class, 5);
  EXPECT_EQ(s->performance_index, 800);
  EXPECT_EQ(s->drivetrain, 2);
  EXPECT_EQ(s->cylinders, 8);
}

// The Horizon form puts 12 bytes of its own after byte 231; only a 324-byte datagram is read so.
TEST(Fh6Decode, HorizonAndDashLayoutsPinTheirOffsets) {
  // The 12 extra bytes push the dash block back: speed, at 244 in the dash layout, moves to 256.
  const auto horizon = encode_datagram(event_fields(), Fh6Layout::horizon);
  ASSERT_EQ(horizon.size(), 324u);
  float speed_at_256 = 0;
  std::memcpy(&speed_at_256, horizon.data() + 256, 4);
  EXPECT_EQ(speed_at_256, 42.0f);
  EXPECT_EQ(static_cast<std::uint8_t>(horizon[319]), 3);   // gear
  EXPECT_EQ(static_cast<std::int8_t>(horizon[320]), -64);  // steering

  auto h = fh6_decode(horizon);
  ASSERT_TRUE(h);
  expect_dash_fields(*h);

  auto d = fh6_decode(encode_datagram(event_fields(), Fh6Layout::dash));
  ASSERT_TRUE(d);
  expect_dash_fields(*d);

  // The same Horizon bytes one byte longer are not a Horizon datagram: the dash offsets apply and
  // the values come out wrong, which is why the length decides.
  auto longer = horizon;
  // At 325 bytes the datagram is still a valid long form, so it decodes, but speed is now read
  // from byte 244 instead of 256.
  longer.push_back(std::byte{0});
  auto wrong = fh6_decode(longer);
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->speed, 42.0f);
}

// Codes 1 to 10 are the gear itself, 0 is -1 and 11 is 0. Above 11 the code drops by one, so 12 is
// gear 11; 200 would be 199, which does not fit an int8_t and stops at 127.
TEST(Fh6Decode, GearCodes) {
  struct Case {
    std::uint8_t code;
    std::int8_t gear;
  };
  for (const Case c : {Case{0, -1}, Case{11, 0}, Case{1, 1}, Case{2, 2}, Case{10, 10}, Case{12, 11},
                       Case{200, 127}, Case{255, 127}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(fh6_gear(c.code), c.gear);
    auto f = event_fields();
    f.gear = c.code;
    EXPECT_EQ(fh6_decode(encode_datagram(f, Fh6Layout::horizon))->gear, c.gear);
  }
}

TEST(Fh6Decode, ClampsAndConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Returns the sample by value, since the optional it is taken from is a temporary.
  auto decode = [](const Fh6Fields& f) {
    return *fh6_decode(encode_datagram(f, Fh6Layout::horizon));
  };

  auto f = event_fields();
  // -128 / 127 is just below -1, so the result has to be clamped to keep steering within -1 to 1.
  f.steering = -128;
  f.engine_rpm = -10;
  f.engine_max_rpm = nan;
  f.speed_mps = nan;
  f.fuel_fraction = 1.5f;
  f.best_lap_s = -1;
  // The largest 16-bit lap plus one is 65536, so the addition must happen in a wider type or it
  // would wrap to 0.
  f.lap_number = 65535;
  // Any nonzero value counts as race on, not just 1.
  f.race_on = 5;
  auto s = decode(f);
  EXPECT_EQ(s.steering, -1.0f);
  EXPECT_EQ(s.engine_rpm, 0.0f);
  EXPECT_EQ(s.engine_max_rpm, 0.0f);
  EXPECT_EQ(s.speed, 0.0f);
  EXPECT_EQ(s.fuel, 1.0f);
  EXPECT_EQ(s.best_lap, 0.0f);
  EXPECT_EQ(s.lap, 65536u);
  EXPECT_TRUE(s.race_on);

  f.steering = 127;
  f.fuel_fraction = -0.2f;
  f.lap_number = 0;
  f.race_on = 0;
  s = decode(f);
  EXPECT_EQ(s.steering, 1.0f);
  EXPECT_EQ(s.fuel, 0.0f);
  EXPECT_EQ(s.lap, 1u);
  EXPECT_FALSE(s.race_on);

  // NaN fuel stays NaN, whereas NaN speed and maximum rpm become 0; a clamp rewritten to treat
  // them alike would break this.
  f.fuel_fraction = nan;
  EXPECT_TRUE(std::isnan(decode(f).fuel));
}

// One nonzero lap time is enough: the best lap alone makes an event, and clearing it as well ends
// it. With race on at 0, the lap times no longer matter.
TEST(Fh6Decode, EventNeedsRaceOnLongFormAndALapTime) {
  auto f = event_fields();
  f.current_lap_s = f.last_lap_s = 0;
  f.best_lap_s = 83.2f;
  EXPECT_TRUE(fh6_is_event(*fh6_decode(encode_datagram(f, Fh6Layout::horizon))));
  f.best_lap_s = 0;
  EXPECT_FALSE(fh6_is_event(*fh6_decode(encode_datagram(f, Fh6Layout::horizon))));
  f = event_fields();
  f.race_on = 0;
  EXPECT_FALSE(fh6_is_event(*fh6_decode(encode_datagram(f, Fh6Layout::horizon))));
}

}  // namespace
