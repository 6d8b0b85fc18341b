// A recording that died without its end: the next open closes the row and turns the session's
// journals into its files, since no recording opens a closed row again.
#include <gtest/gtest.h>

#include <regex>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "db_test_support.hpp"
#include "support/log.hpp"

namespace activity_store::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_matching(const std::vector<std::string>& names, const std::string& re) {
  const std::regex pattern(re);
  return static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [&](const auto& n) { return std::regex_match(n, pattern); }));
}

class BootRecoveryTest : public DbTest {
 protected:
  // A session with two laps' samples journaled, one lap of them also written as its file, and
  // an extended sample and a standings snapshot journaled; the handle then goes without an end.
  void record_and_crash(Database& db, const std::string& id,
                        ActivitySource source = ActivitySource::Hangar) {
    ASSERT_TRUE(db.upsert_session(make_session(id, source)));
    TelemetrySlot& slot = db.telemetry();
    ASSERT_TRUE(init_session_telemetry(slot, id));
    for (int i = 0; i < 120; ++i) {
      TelemetrySample s;
      s.lap = i < 50 ? 1 : 2;
      s.sessionTime = 0.1f * static_cast<float>(i);
      ASSERT_TRUE(push_sample(slot, id, s));
    }
    ASSERT_TRUE(push_extended_sample(slot, id, ExtendedSample{}));
    StandingsDriver driver;
    driver.name = "Alex Pace";
    StandingsSnapshot snapshot;
    snapshot.sessionTime = 5.0f;
    ASSERT_TRUE(push_standings(slot, id, std::span(&driver, 1), snapshot));
    ASSERT_TRUE(flush_active_samples(slot, id));
    ASSERT_TRUE(flush_active_extended(slot, id));
    ASSERT_TRUE(flush_active_standings(slot, id));
    ASSERT_TRUE(flush_lap_file(slot, db, id, 1));
  }
};

TEST_F(BootRecoveryTest, NextOpenClosesTheRowAndRecoversItsJournals) {
  const std::string id = "crashed";
  {
    Database db = open();
    record_and_crash(db, id);
  }
  const fs::path folder = telemetry_root() / id;
  ASSERT_EQ(count_matching(names_in(folder), "_active.*"), 3u);

  support::log::Capture capture;
  Database db = open();
  auto row = db.get_session(id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->endedAt);
  const auto names = names_in(folder);
  EXPECT_EQ(count_matching(names, "_active.*"), 0u) << ::testing::PrintToString(names);
  // Lap 1 already had its file; lap 2 existed only in the journal.
  EXPECT_EQ(count_matching(names, "recovered_lap1_.*"), 0u);
  ASSERT_EQ(count_matching(names, "recovered_lap2_[0-9]+\\.bin"), 1u)
      << ::testing::PrintToString(names);
  const auto recovered = std::find_if(
      names.begin(), names.end(), [](const auto& n) { return n.rfind("recovered_lap2_", 0) == 0; });
  auto samples = read_telemetry_file(folder / *recovered);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_EQ(samples->size(), 70u);
  EXPECT_TRUE(fs::exists(folder / "extended.bin"));
  EXPECT_TRUE(fs::exists(folder / "standings.bin"));
  EXPECT_TRUE(capture.contains(support::log::Level::Info, "activity_store",
                               "Recovered lap 2 with 70 samples for session crashed"));
  // The slot stays as an open leaves it: empty until a session opens.
  auto manager = db.telemetry().manager().lock();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(**manager);
}

TEST_F(BootRecoveryTest, JournalsOfOthersAndOfSessionsStillRecordingStay) {
  // A sibling application's open session is neither closed nor recovered.
  {
    Database sibling = open(ActivitySource::Lumen);
    record_and_crash(sibling, "sibling", ActivitySource::Lumen);
  }
  { Database db = open(); }
  EXPECT_EQ(count_matching(names_in(telemetry_root() / "sibling"), "_active.*"), 3u);
  EXPECT_EQ(cli("SELECT ended_at IS NULL FROM sessions WHERE id = 'sibling';"), "1");

  // A session open in this process owns its journals, whoever asks.
  Database db = open();
  record_and_crash(db, "live");
  ASSERT_TRUE(recover_closed_session(db.telemetry(), "live"));
  EXPECT_EQ(count_matching(names_in(telemetry_root() / "live"), "_active.*"), 3u);
  EXPECT_FALSE(recover_closed_session(db.telemetry(), "../escape"));
}

}  // namespace
}  // namespace activity_store::testing
