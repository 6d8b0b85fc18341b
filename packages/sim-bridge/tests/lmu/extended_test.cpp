/*
 * Checks how a snapshot becomes the extended telemetry record: unit conversions, the turn from
 * tread left to wear, and which optional values are left out. The tests write raw values into the
 * player's slot, build the record and compare, so the written and expected numbers together
 * document the conversions. Whether an optional value appears can depend on a presence flag, on a
 * reading that is not zero, or on there being a player.
 */
#include <gtest/gtest.h>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace test_kit::lmu;

constexpr std::size_t T = LmuImage::telemetry(0);

// Tyre temperatures go from kelvin to Celsius (353.15 - 273.15 = 80), lengths from metres to
// millimetres (0.0123 gives 12.3) and acceleration to g (9.81 gives 1).
TEST(LmuExtended, UnitConversions) {
  LmuImage img = lmu_test::image_with_cars(1, 0);
  for (std::size_t w = 0; w < 4; ++w) {
    img.put3(LmuImage::wheel(0, w) + wh::temp, 353.15, 358.15, 363.15);
    img.put<double>(LmuImage::wheel(0, w) + wh::brake_temp, 400.0 + static_cast<double>(w));
    img.put<double>(LmuImage::wheel(0, w) + wh::suspension_deflection, 0.0123);
    img.put<double>(LmuImage::wheel(0, w) + wh::pressure, 170.0);
  }
  // The game gives the rear share, the record holds the front share in percent: (1 - 0.44) * 100 =
  // 56.
  img.put<double>(T + tl::rear_brake_bias, 0.44);
  img.put<double>(T + tl::front_ride_h, 0.055);
  img.put3(T + tl::local_accel, 0.0, 9.81, 0.0);
  // The rear compound stays unwritten, so the rear tyre checked below has no compound while the
  // front one has this text.
  img.put_text(T + tl::front_compound, 18, "Medium");
  img.put<std::uint8_t>(T + tl::abs_level, 3);
  img.put<std::uint8_t>(T + tl::motor_map, 2);
  img.put<std::uint8_t>(T + tl::motor_map_present, 1);
  img.put<float>(T + tl::gap_car_behind, 1.25f);
  img.put<std::uint8_t>(T + tl::track_limits_steps, 2);

  const ExtendedTelemetry x = lmu::lmu_build_extended(*lmu_test::snapshot_of(img), "Quali");
  EXPECT_NEAR(x.tires.frontLeft.tempInner, 80.0f, 1e-4);
  EXPECT_NEAR(x.tires.frontLeft.tempMiddle, 85.0f, 1e-4);
  EXPECT_NEAR(x.tires.rearRight.tempOuter, 90.0f, 1e-4);
  EXPECT_NEAR(x.tires.rearRight.tempAvg, 85.0f, 1e-4);
  EXPECT_EQ(x.tires.frontRight.compound, "Medium");
  EXPECT_FALSE(x.tires.rearLeft.compound);
  // Brake temperatures pass through unconverted in wheel order, so index 3 is 400 + 3.
  EXPECT_EQ(x.brakeTemps[3], 403.0f);
  EXPECT_NEAR(x.suspensionTravel[0], 12.3f, 1e-4);
  EXPECT_NEAR(x.rideHeightFront, 55.0f, 1e-4);
  EXPECT_NEAR(*x.brakeBias, 56.0f, 1e-4);
  // The game's second axis, y, lands at index 2 of gForces.
  EXPECT_FLOAT_EQ(x.gForces[2], 1.0f);
  EXPECT_FALSE(x.absLevel);  // level without its presence flag
  EXPECT_FALSE(x.energyMode);
  EXPECT_EQ(x.energy.motorMap, 2);
  EXPECT_FALSE(x.energy.batteryChargeFraction);
  EXPECT_FALSE(x.timingGaps.gapCarAhead);
  EXPECT_EQ(x.timingGaps.gapCarBehind, 1.25f);
  EXPECT_EQ(x.strategy.trackLimitsSteps, 2);
  EXPECT_EQ(x.setupName, "Quali");
}

// The game publishes the tread left on each tyre; wear is the worn fraction.
TEST(LmuExtended, WearIsTheWornFractionOfTheTreadLeft) {
  struct Case {
    double tread_left;
    float wear;
  };
  // Wear is 1 minus the tread left, so 0.984 gives 0.016.
  for (const Case c : {Case{1.0, 0.0f}, Case{0.984, 0.016f}, Case{0.5, 0.5f}, Case{0.0, 1.0f}}) {
    LmuImage img = lmu_test::image_with_cars(1, 0);
    for (std::size_t w = 0; w < 4; ++w) {
      img.put<double>(LmuImage::wheel(0, w) + wh::wear, c.tread_left);
    }
    const ExtendedTelemetry x = lmu::lmu_build_extended(*lmu_test::snapshot_of(img), std::nullopt);
    for (const TireCorner* corner :
         {&x.tires.frontLeft, &x.tires.frontRight, &x.tires.rearLeft, &x.tires.rearRight}) {
      EXPECT_NEAR(corner->wear, c.wear, 1e-6) << c.tread_left;
    }
  }
}

TEST(LmuExtended, HybridDataFromAnyEnergyValueOrBoostState) {
  struct Case {
    std::uint8_t boost;
    float regen;
    bool present;
  };
  // 1e-9 is too small to count as hybrid data, -5 counts although it is negative, and boost state
  // 1 is enough with no energy value at all.
  for (const Case c : {Case{0, 1e-9f, false}, Case{0, -5.0f, true}, Case{1, 0.0f, true}}) {
    LmuImage img = lmu_test::image_with_cars(1, 0);
    img.put<std::uint8_t>(T + tl::boost_motor_state, c.boost);
    img.put<float>(T + tl::regen, c.regen);
    const auto x = lmu::lmu_build_extended(*lmu_test::snapshot_of(img), std::nullopt);
    EXPECT_EQ(x.energy.regenKw.has_value(), c.present) << int{c.boost} << " " << c.regen;
    if (c.present) {
      // Once hybrid data is recognised the charge is reported too, so an unwritten one reads as 0
      // instead of absent.
      EXPECT_EQ(x.energy.batteryChargeFraction, 0.0f);
    }
  }
}

TEST(LmuExtended, NoPlayerLeavesRecordsPresentButEmpty) {
  const auto x = lmu::lmu_build_extended(*lmu_test::snapshot_of(lmu_test::image_with_cars(2, -1)),
                                         std::nullopt);
  EXPECT_FALSE(x.brakeBias);
  EXPECT_EQ(x.tires, TireData{});
  EXPECT_EQ(x.energy, EnergyTelemetry{});
  EXPECT_EQ(x.strategy, StrategyTelemetry{});
}

}  // namespace
