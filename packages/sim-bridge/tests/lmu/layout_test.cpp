// The reader's packed structures against the kit's independently written game-side offsets.
#include <gtest/gtest.h>

#include "lmu_test_support.hpp"

namespace {

using namespace sim_bridge::lmu;
using namespace test_kit::lmu;

// Values are written through the kit's offsets and read back through LmuData, so the two
// descriptions of the memory must agree. Using slot 2 and wheel 3 makes a wrong element size
// visible, since the error adds up over the elements before them.
TEST(LmuLayout, ReaderSeesWhatTheGameSideWroteAtEveryRegion) {
  LmuImage img = lmu_test::image_with_cars(3, 1);
  // The two counters get different values so that swapped positions would be noticed.
  img.put<std::uint32_t>(gen::telem, 77);
  img.put<std::uint32_t>(gen::scoring, 66);
  img.put<std::int32_t>(gen::game_version, 1150);
  img.put<float>(gen::ffb_torque, 1.25f);
  img.put_text(gen::user_data, 260, "C:\\LMU\\UserData");
  img.put_text(info::track, 64, "Sarthe (Mulsanne)");
  img.put<double>(info::current_et, 123.5);
  img.put<double>(info::lap_dist, 13626.0);
  img.put<std::uint8_t>(info::clouds, 4);
  img.put<std::uint8_t>(info::tl_per_point, 3);
  const std::size_t s = LmuImage::scoring(2);
  img.put<double>(s + sc::best_lap, 201.25);
  // Too large for 32 bits, so a field read at the wrong width would not match.
  img.put<std::uint64_t>(s + sc::steam_id, 76561190000000042ull);
  img.put_text(s + sc::veh_filename, 32, "ORECA07.veh");
  // A negative value shows that the field is read as signed.
  img.put<std::int16_t>(s + sc::energy_mode, -1);
  img.put<std::uint8_t>(s + sc::drs_active, 1);
  const std::size_t t = LmuImage::telemetry(2);
  img.put<double>(t + tl::rpm, 7012.6);
  img.put<std::uint8_t>(t + tl::boost_motor_state, 2);
  img.put<float>(t + tl::gap_place_behind, 2.5f);
  img.put_text(t + tl::model, 30, "Oreca 07");
  // The extra 16 bytes skip two doubles and reach the third temperature, temp[2].
  img.put<double>(LmuImage::wheel(2, 3) + wh::temp + 16, 363.15);
  img.put<std::uint8_t>(LmuImage::wheel(2, 3) + wh::flat, 1);

  const auto snap = lmu_test::snapshot_of(img);
  // A reference into the snapshot, valid as long as snap holds the data.
  const LmuData& d = *snap;
  // The unary plus makes a temporary copy of the value. The EXPECT macros take their arguments by
  // reference, and a reference must not bind to a packed field that may be misaligned. It also
  // turns byte fields into int, so failures print numbers instead of characters.
  EXPECT_EQ(+d.generic.events[kEventTelemetry], 77u);
  EXPECT_EQ(+d.generic.events[kEventScoring], 66u);
  EXPECT_EQ(+d.generic.game_version, 1150);
  EXPECT_EQ(+d.generic.ffb_torque, 1.25f);
  EXPECT_STREQ(d.paths.user_data, "C:\\LMU\\UserData");
  EXPECT_STREQ(d.scoring_info.track, "Sarthe (Mulsanne)");
  EXPECT_EQ(+d.scoring_info.current_et, 123.5);
  EXPECT_EQ(+d.scoring_info.lap_dist, 13626.0);
  EXPECT_EQ(+d.scoring_info.clouds, 4);
  EXPECT_EQ(+d.scoring_info.track_limits_per_point, 3);
  EXPECT_EQ(+d.scoring[2].best_lap, 201.25);
  EXPECT_EQ(+d.scoring[2].steam_id, 76561190000000042ull);
  EXPECT_STREQ(d.scoring[2].veh_filename, "ORECA07.veh");
  EXPECT_EQ(+d.scoring[2].energy_mode, -1);
  EXPECT_EQ(+d.scoring[2].drs_active, 1);
  EXPECT_EQ(+d.telemetry[2].rpm, 7012.6);
  EXPECT_EQ(+d.telemetry[2].boost_motor_state, 2);
  EXPECT_EQ(+d.telemetry[2].gap_place_behind, 2.5f);
  EXPECT_STREQ(d.telemetry[2].model, "Oreca 07");
  EXPECT_EQ(+d.telemetry[2].wheels[3].temp[2], 363.15);
  EXPECT_EQ(+d.telemetry[2].wheels[3].flat, 1);
}

// The count word is wider than the count itself: it fills the count byte and the three bytes after
// it, so a case can put noise there.
struct CountCase {
  std::int32_t vehicles;
  std::uint32_t count_word;
  std::size_t want_vehicles;
  std::size_t want_telemetry;
  friend void PrintTo(const CountCase& c, std::ostream* os) {
    *os << "vehicles " << c.vehicles << " count word " << c.count_word;
  }
};

class LmuCounts : public ::testing::TestWithParam<CountCase> {};

// Both counts are limited to 104 slots and a negative vehicle number becomes 0. In 0xABCD0005 the
// first byte in memory is 05, so the telemetry count is 5 whatever the other three bytes hold.
TEST_P(LmuCounts, AreClampedAndUseOnlyTheFirstCountByte) {
  LmuImage img;
  img.put<std::int32_t>(info::vehicles, GetParam().vehicles);
  img.put<std::uint32_t>(kTelemetryCount, GetParam().count_word);
  const auto snap = lmu_test::snapshot_of(img);
  EXPECT_EQ(vehicle_count(*snap), GetParam().want_vehicles);
  EXPECT_EQ(telemetry_count(*snap), GetParam().want_telemetry);
}

INSTANTIATE_TEST_SUITE_P(Table, LmuCounts,
                         ::testing::Values(CountCase{-3, 0, 0, 0}, CountCase{250, 200, 104, 104},
                                           CountCase{7, 0xABCD0005u, 7, 5},
                                           CountCase{104, 104, 104, 104}));

TEST(LmuFindPlayer, FirstFlaggedSlotOnlyAndItsTelemetryByIdNotBySlot) {
  LmuImage img = lmu_test::image_with_cars(4, -1);
  // Telemetry in another order than scoring.
  img.put<std::int32_t>(LmuImage::telemetry(0) + tl::id, 103);
  img.put<std::int32_t>(LmuImage::telemetry(3) + tl::id, 100);
  // Slots 3 and 2 are both flagged. The search goes up from slot 0, so slot 2 wins although it was
  // written last.
  img.put<std::uint8_t>(LmuImage::scoring(3) + sc::is_player, 1);
  img.put<std::uint8_t>(LmuImage::scoring(2) + sc::is_player, 1);
  auto snap = lmu_test::snapshot_of(img);
  auto player = find_player(*snap);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->slot, 2u);
  // Compares addresses: the result points into the snapshot and is not a copy.
  EXPECT_EQ(player->telemetry, &snap->telemetry[2]);

  // The first flagged slot has no telemetry: no player, a later flagged slot is never tried.
  img.put<std::int32_t>(LmuImage::telemetry(2) + tl::id, 999);
  // Replacing snap releases the old data, so the player found above must not be used from here on.
  snap = lmu_test::snapshot_of(img);
  EXPECT_FALSE(find_player(*snap));
  // The flag search looks at scoring alone, so it still finds slot 2 where find_player gives up.
  EXPECT_EQ(find_flagged_slot(*snap), std::optional<std::size_t>(2));

  // A matching telemetry slot beyond the telemetry count is not found.
  img.put<std::int32_t>(LmuImage::telemetry(5) + tl::id, 102);
  // The count is 4, so slot 5 lies outside it, and slot 2 no longer carries id 102.
  snap = lmu_test::snapshot_of(img);
  EXPECT_EQ(find_telemetry(*snap, 102), nullptr);
}

}  // namespace
