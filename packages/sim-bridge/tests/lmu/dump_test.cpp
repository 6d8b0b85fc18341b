/*
 * Checks the text dump of a shared-memory snapshot: which lines appear, in what order, and how
 * numbers are printed. Images are filled through the kit's offsets, turned into snapshots and
 * dumped. The expected line count is written as a sum of blocks, and the fixed indexes into the
 * result follow from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_dump.hpp"

namespace {

using namespace sim_bridge::lmu;
using namespace test_kit::lmu;

TEST(LmuDump, PlayerBlockOthersAndLookupLine) {
  LmuImage img = lmu_test::image_with_cars(3, 0);
  img.put<float>(gen::ffb_torque, 1.234f);
  // Printed with no decimals, so 7012.6 is rounded up to 7013, not cut to 7012.
  img.put<double>(LmuImage::telemetry(0) + tl::rpm, 7012.6);
  img.put<std::int16_t>(LmuImage::scoring(0) + sc::laps, -1);
  img.put<std::uint8_t>(info::clouds, 12);
  const auto lines = lmu_shm_dump_lines(60, *lmu_test::snapshot_of(img), 0);
  // Five general lines (0 to 4), eleven for the player (5 to 15, ending with the RR wheel), one
  // for each of the two other cars (16 and 17), then the lookup line.
  ASSERT_EQ(lines.size(), 5u + 11u + 2u + 1u);
  EXPECT_TRUE(lines[1].starts_with("[shm dump #60] GENERIC — game_version: 0, ffb_torque: 1.23,"))
      << lines[1];
  EXPECT_NE(lines[4].find("clouds: 12 (Unknown)"), std::string::npos) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("[shm dump #60] PLAYER SCORING[0] — driver: ''")) << lines[5];
  EXPECT_NE(lines[6].find("laps: -1,"), std::string::npos) << lines[6];
  EXPECT_NE(lines[8].find("rpm: 7013,"), std::string::npos) << lines[8];
  EXPECT_TRUE(lines[15].starts_with("[shm dump #60] WHEEL RR — pressure: 0.0")) << lines[15];
  EXPECT_TRUE(lines[16].starts_with("[shm dump #60] OTHER[1] —")) << lines[16];
  EXPECT_EQ(lines.back(), "[shm dump #60] Vehicle lookup: 0 entries loaded");
}

TEST(LmuDump, NoPlayerLineCountsClampedVehicles) {
  LmuImage img = lmu_test::image_with_cars(4, -1);
  img.put<std::int32_t>(info::vehicles, 150);
  const auto lines = lmu_shm_dump_lines(0, *lmu_test::snapshot_of(img), std::nullopt);
  // Without a player one line replaces the block of eleven, three of the four filled cars are
  // listed, and nullopt drops the lookup line.
  ASSERT_EQ(lines.size(), 5u + 1u + 3u);
  EXPECT_NE(lines[2].find("vehicles: 150,"), std::string::npos);
  // The raw 150 is still printed above, but the search covers the clamped count of 104.
  EXPECT_EQ(lines[5], "[shm dump #0] No player found among 104 vehicles");
  EXPECT_TRUE(lines[8].starts_with("[shm dump #0] OTHER[2]"));
}

TEST(LmuDump, NumbersAndSpecialValues) {
  EXPECT_EQ(lmu_fixed(1.234, 2), "1.23");
  EXPECT_EQ(lmu_fixed(7012.6, 0), "7013");
  EXPECT_EQ(lmu_fixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(lmu_fixed(-std::numeric_limits<double>::infinity(), 1), "-inf");
  EXPECT_TRUE(lmu_dump_due(0) && lmu_dump_due(60) && lmu_dump_due(240));
  EXPECT_FALSE(lmu_dump_due(1) || lmu_dump_due(61) || lmu_dump_due(241));
}

}  // namespace
