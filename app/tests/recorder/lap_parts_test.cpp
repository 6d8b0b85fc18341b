// The Assetto Corsa sector table, setup parsing and the lap rows of the four kinds.
#include <gtest/gtest.h>

#include <activity_store/store/lap_time.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <platform/process.hpp>
#include <support/json.hpp>

#include "pacefold/recorder/ac_sector_times.hpp"
#include "pacefold/recorder/conversions.hpp"
#include "pacefold/recorder/lap_record.hpp"
#include "pacefold/recorder/setup_detection.hpp"

namespace {

using namespace pacefold;
namespace sb = sim_bridge;
namespace as = activity_store;

// The sector number given is the one now being driven, while the time belongs to the sector just
// left: entering 2 with 31.2 fills slot 0, and coming back to 1 with 35.0 fills slot 2. That last
// call brings no split, so the total must grow from 60.1 by 35.0 to 95.1.
TEST(AcSectorTimes, CollectsTheSectorsOfALap) {
  AcSectorTimes t;
  t.update_from_extras(1, std::nullopt, std::nullopt, 3);
  t.update_from_extras(2, 31.2, 31.2, 3);
  t.update_from_extras(3, 28.9, 60.1, 3);
  t.update_from_extras(1, 35.0, std::nullopt, 3);
  ASSERT_EQ(t.times.size(), 3u);
  EXPECT_DOUBLE_EQ(*t.times[0], 31.2);
  EXPECT_DOUBLE_EQ(*t.times[1], 28.9);
  EXPECT_DOUBLE_EQ(*t.times[2], 35.0);
  EXPECT_NEAR(*t.split_total, 95.1, 1e-9);
}

TEST(AcSectorTimes, FillsAMissedSectorAndIgnoresBadValues) {
  AcSectorTimes t;
  // Jumping straight to sector 3 without a known count stores 28.9 as the second sector and still
  // leaves a slot for the first, so later sectors keep their index.
  t.update_from_extras(3, 28.9, std::nullopt, std::nullopt);
  ASSERT_GE(t.times.size(), 2u);
  EXPECT_DOUBLE_EQ(*t.times[1], 28.9);
  AcSectorTimes u;
  u.update_from_extras(3, std::nullopt, std::nullopt, 3);
  // The count holds at 3 when later reports say 2 or -4.
  u.update_from_extras(2, std::nullopt, std::nullopt, 2);
  u.update_from_extras(-1, std::nullopt, std::nullopt, -4);
  EXPECT_EQ(*u.sector_count, 3u);
  // Zero, negative, infinite and NaN times are refused, leaving the slot present but empty.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    u.record_sector(1, bad, std::nullopt);
  }
  EXPECT_FALSE(u.times[0]);
}

// Within one sector a new time replaces the stored one only if the split has really moved: 30.0 to
// 30.0005 is taken as noise and keeps 30.0, while 30.002 lets 30.5 in.
TEST(AcSectorTimes, SplitGrowthWithinASector) {
  AcSectorTimes t;
  t.update_from_extras(2, 30.0, 30.0, 3);
  t.update_from_extras(2, 30.5, 30.0005, 3);
  EXPECT_DOUBLE_EQ(*t.times[0], 30.0);
  t.update_from_extras(2, 30.5, 30.002, 3);
  EXPECT_DOUBLE_EQ(*t.times[0], 30.5);
}

// The closing sector never arrives from the game here, so it is the lap time less the known split:
// 95.3 - 60.1 = 35.2.
TEST(LapSectors, AcLastSectorFromTheLapTime) {
  AcSectorTimes t;
  t.update_from_extras(2, 31.2, 31.2, 3);
  t.update_from_extras(3, 28.9, 60.1, 3);
  const auto s = assemble_ac_sectors(t, nullptr, 95.3);
  ASSERT_EQ(s.list.size(), 3u);
  EXPECT_NEAR(*s.list[2], 35.2, 1e-9);
  EXPECT_EQ(s.count, 3);
  ASSERT_TRUE(s.breakdown);
  EXPECT_EQ(s.breakdown->size(), 3u);
  // Assembling empties the table for the next lap but keeps the sector count.
  EXPECT_TRUE(t.times.empty());
  EXPECT_EQ(*t.sector_count, 3u);
}

// With two of three sectors missing, the lap time cannot tell how the remainder divides, so no
// list is given at all; the count stays known.
TEST(LapSectors, AcMissingSectorGivesNoBreakdown) {
  AcSectorTimes t;
  t.update_from_extras(std::nullopt, std::nullopt, std::nullopt, 3);
  t.record_sector(1, 31.2, 31.2);
  const auto s = assemble_ac_sectors(t, nullptr, 95.3);
  EXPECT_TRUE(s.list.empty());
  EXPECT_FALSE(s.breakdown);
  EXPECT_EQ(s.count, 3);
}

TEST(LapSectors, RFactorExtras) {
  sb::RF2Extras rf;
  rf.sector1Time = 30.1;
  rf.sector3Time = 29.0;
  const sb::SimExtras extras{rf};
  const auto s = sectors_from_extras(&extras);
  EXPECT_EQ(s.count, 3);
  LapRowContext ctx{"s", "Me", std::nullopt, 0, nullptr, "2026-01-01T00:00:00+00:00"};
  const auto row = completed_lap_row(2, 90.0, LapSnapshot{}, LapEnd{}, s, false, ctx);
  EXPECT_EQ(row.sector1, 30.1);
  EXPECT_FALSE(row.sector2);
  EXPECT_EQ(row.sector3, 29.0);
  // The metadata list leaves out the missing second sector, so a position in it does not give the
  // sector number; the row's own columns do.
  EXPECT_NE(row.metadata->find(R"("sectorTimes":[30.1,29.0])"), std::string::npos);
}

// Settings ahead of the first header go under an unnamed section, spaces around the equals sign
// and CR line ends are dropped, and comments, lines without an equals sign and an unclosed header
// are skipped.
TEST(SetupText, SectionsAndSettings) {
  const auto data = parse_setup_text(
      "PRESSURE=26\r\n[FRONT]\r\nCAMBER = -2.5\r\n; note\r\n[REAR]\r\n"
      "CAMBER=-1.8\r\nno equals sign\r\n[broken\r\n");
  ASSERT_TRUE(data);
  EXPECT_EQ(json_text(*data),
            R"({"":{"PRESSURE":"26"},"FRONT":{"CAMBER":"-2.5"},"REAR":{"CAMBER":"-1.8"}})");
  // A header without settings yields no result rather than an empty object.
  EXPECT_FALSE(parse_setup_text("# only\n[SECTION]\n// comments\n"));
}

TEST(SetupFile, SizeLimit) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pf_setup_" + std::to_string(platform::current_pid()));
  std::filesystem::create_directories(dir);
  const auto now = support::time::SystemTime(std::chrono::system_clock::now().time_since_epoch());
  // 32768 bytes is the last size whose text is kept; one byte more still returns a setup, only
  // without fileContent.
  for (std::size_t size : {std::size_t{32768}, std::size_t{32769}}) {
    std::string text = "[A]\nK=V\n";
    // The padding forms a single comment line, so both files hold the same one setting and differ
    // only in size.
    text.resize(size, '#');
    const auto path = dir / ("s" + std::to_string(size) + ".ini");
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before it is read.
    std::ofstream(path, std::ios::binary) << text;
    const auto setup = read_setup_file("s", path, now);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->fileContent.has_value(), size == 32768) << size;
  }
  EXPECT_FALSE(read_setup_file("x", dir / "missing.ini", now));
  std::filesystem::remove_all(dir);
}

TEST(SetupFromExtras, NeedsANameAndAPath) {
  sb::RF2Extras rf;
  rf.setupName = "  ";
  rf.setupFilePath = "/nowhere";
  EXPECT_FALSE(setup_from_extras(sb::SimExtras{rf}, {}));
  rf.setupName = "Quali";
  rf.setupFilePath.reset();
  EXPECT_FALSE(setup_from_extras(sb::SimExtras{rf}, {}));
}

struct DerivedCase {
  const char* what;
  LapSnapshot lap;
  LapEnd end;
  std::optional<double> time;
  bool valid;
  bool out_lap;
  std::int32_t delta;
};

// A lap is valid with a time and no new incidents. It is an out lap only without a time, and then
// after a pit visit or as the first lap joined midway. An incident count that falls from 4 to 2
// gives a delta of 0, not -2.
TEST(LapDerivedValues, ValidityOutLapAndIncidents) {
  LapSnapshot plain;
  plain.incidents_at_start = 4;
  LapSnapshot pitted = plain;
  pitted.pitted = true;
  LapSnapshot first_mid = plain;
  first_mid.first_lap = 1;
  first_mid.started_mid_lap = true;
  const DerivedCase cases[] = {
      {"clean timed lap", plain, {0, 4}, 95.5, true, false, 0},
      {"new incident", plain, {0, 5}, 95.5, false, false, 1},
      {"incidents going down", plain, {0, 2}, 95.5, true, false, 0},
      {"no time", plain, {0, 4}, std::nullopt, false, false, 0},
      {"no time after pits", pitted, {0, 4}, std::nullopt, false, true, 0},
      {"timed after pits", pitted, {0, 4}, 90.0, true, false, 0},
      {"first lap from mid-track", first_mid, {0, 4}, std::nullopt, false, true, 0},
  };
  for (const auto& c : cases) {
    const auto delta = lap_incident_delta(c.lap, c.end);
    EXPECT_EQ(delta, c.delta) << c.what;
    EXPECT_EQ(lap_is_valid(c.lap, delta, c.time), c.valid) << c.what;
    EXPECT_EQ(lap_is_out_lap(c.lap, 1, c.time), c.out_lap) << c.what;
  }
  LapSnapshot fuel;
  // Starting fuel is held in tenths: 456 means 45.6, and 45.6 - 42.1 = 3.5 used. Ending with more
  // than at the start gives 0, and an unknown start gives no value.
  fuel.fuel_at_start_dl = 456;
  EXPECT_NEAR(*lap_fuel_used(fuel, {42.1f, 0}), 3.5, 1e-5);
  EXPECT_EQ(*lap_fuel_used(fuel, {50.0f, 0}), 0.0);
  EXPECT_FALSE(lap_fuel_used(LapSnapshot{}, {1.0f, 0}));
}

TEST(LapRows, ForcedAndIncompleteMetadata) {
  LapSnapshot lap;
  lap.fuel_at_start_dl = 456;
  LapRowContext ctx{"sess", "Driver", "Soft", 3, nullptr, "2026-01-01T00:00:00+00:00"};
  const auto forced = forced_lap_row(4, lap, {45.0f, 0}, ctx);
  EXPECT_EQ(forced.id, "sess_4");
  EXPECT_FALSE(forced.isValid);
  EXPECT_EQ(forced.position, 3);
  EXPECT_EQ(forced.fuelAtStart, 45.6);
  // The first 52 characters pin the order of the leading keys without fixing the rest of the
  // metadata.
  EXPECT_EQ(forced.metadata->substr(0, 52),
            R"({"driverName":"Driver","forcedAtSessionEnd":true,"fu)");
  const auto incomplete = incomplete_lap_row(5, lap, ctx);
  EXPECT_EQ(*incomplete.metadata, R"({"incomplete":true})");
  EXPECT_FALSE(incomplete.lapTime);
  // JSON has no NaN or infinity, so such values are written as null; in a list the null holds its
  // place.
  LapSnapshot odd;
  odd.start_track_pct = std::numeric_limits<float>::quiet_NaN();
  odd.off_track_events = {std::numeric_limits<float>::infinity(), 0.5f};
  const auto row = completed_lap_row(1, 80.0, odd, {}, {}, false, ctx);
  EXPECT_NE(row.metadata->find(R"("offTrackEvents":[null,0.5])"), std::string::npos);
  EXPECT_NE(row.metadata->find(R"("startTrackPct":null)"), std::string::npos);
}

TEST(LapRows, AJoinedLapKeepsItsTimeAsAPartialLapAndEveryRowCountsItsMissedFrames) {
  LapRowContext ctx{"sess", "Driver", std::nullopt, 0, nullptr, "2026-01-01T00:00:00+00:00"};
  LapSnapshot joined;
  joined.first_lap = 3;
  joined.started_mid_lap = true;
  LapSnapshot from_line = joined;
  from_line.started_mid_lap = false;
  LapSnapshot holed;
  holed.frames_missed = 7;
  // A partial lap is expected to be both not valid and incomplete, yet to keep its lap time.
  struct Case {
    const char* what;
    LapSnapshot lap;
    std::int32_t number;
    bool partial;
    std::uint64_t missed;
  };
  // Only the lap whose number equals first_lap, and only if it was joined after its line, is
  // partial: the same snapshot gives a partial lap 3 but a whole lap 4.
  const Case cases[] = {
      {"joined after its line", joined, 3, true, 0},
      {"the lap after the joined one", joined, 4, false, 0},
      {"first lap begun at its line", from_line, 3, false, 0},
      {"frames missed inside the lap", holed, 2, false, 7},
  };
  for (const auto& c : cases) {
    // Both ways of building a completed row must agree on these rules.
    for (const bool deferred : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (deferred ? ", deferred" : ""));
      const auto row = deferred ? deferred_lap_row(c.number, 50.154, c.lap, {}, {}, 4, ctx)
                                : completed_lap_row(c.number, 50.154, c.lap, {}, {}, false, ctx);
      EXPECT_EQ(row.lapTime, 50.154);
      EXPECT_EQ(row.isValid, !c.partial);
      EXPECT_EQ(as::is_incomplete(row), c.partial) << *row.metadata;
      auto meta = support::json::parse(*row.metadata);
      // The key must be there even when no frames were missed.
      ASSERT_TRUE(meta && meta->find("missedFrames"));
      EXPECT_EQ(meta->find("missedFrames")->as_i64(), std::int64_t(c.missed));
    }
  }
}

}  // namespace
