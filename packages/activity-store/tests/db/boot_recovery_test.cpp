// A recording that died without its end: the next open closes the row, marks it as closed after
// a crash, and turns the session's journals into its laps' files with their rows.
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
    // A session that ended as sessions end stays as it was.
    RaceSession done = make_session("ended");
    done.metadata = R"({"weather":"dry"})";
    ASSERT_TRUE(db.upsert_session(done));
    ASSERT_TRUE(db.end_session("ended", "2026-01-01T10:00:00+00:00"));
  }
  const fs::path folder = telemetry_root() / id;
  ASSERT_EQ(count_matching(names_in(folder), "_active.*"), 3u);

  support::log::Capture capture;
  Database db = open();
  auto row = db.get_session(id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->endedAt);
  EXPECT_TRUE(closed_after_crash(**row)) << (*row)->metadata.value_or("no metadata");
  auto ended = db.get_session("ended");
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(closed_after_crash(**ended));
  EXPECT_EQ((*ended)->metadata, R"({"weather":"dry"})");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sessions WHERE metadata LIKE '%closedAfterCrash%';"), "1");

  const auto names = names_in(folder);
  EXPECT_EQ(count_matching(names, "_active.*"), 0u) << ::testing::PrintToString(names);
  // Lap 2 existed only in the journal: it is now a lap file like lap 1's, with its row.
  EXPECT_EQ(count_matching(names, "recovered_lap.*"), 0u) << ::testing::PrintToString(names);
  auto samples = read_lap_telemetry_at(telemetry_root(), id, 2);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_EQ(samples->size(), 70u);
  auto lap_one = read_lap_telemetry_at(telemetry_root(), id, 1);
  ASSERT_TRUE(lap_one) << lap_one.error().text();
  EXPECT_EQ(lap_one->size(), 50u);
  auto files = db.list_telemetry_files(id);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(files->at(1).lap, 2);
  EXPECT_EQ(files->at(1).sampleCount, 70);
  EXPECT_EQ(files->at(1).filePath, id + "/lap_002.bin");
  // Every lap file the crash left has a lap row, untimed and marked incomplete.
  auto laps = db.get_laps(id);
  ASSERT_TRUE(laps);
  ASSERT_EQ(laps->size(), 2u);
  for (const auto& lap : *laps) {
    EXPECT_FALSE(lap.lapTime);
    EXPECT_TRUE(is_incomplete(lap)) << lap.metadata.value_or("");
  }
  EXPECT_TRUE(fs::exists(folder / "extended.bin"));
  EXPECT_TRUE(fs::exists(folder / "standings.bin"));
  EXPECT_TRUE(capture.contains(support::log::Level::Info, "activity_store",
                               "Recovered lap 2 with 70 samples for session crashed"));
  // The slot stays as an open leaves it: empty until a session opens.
  auto manager = db.telemetry().manager().lock();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(**manager);
}

// The head of a lap written as its file by an earlier recording (or an earlier recovery), the
// rest of it journaled by the recording that died: the lap file holds both, in time order, once.
TEST_F(BootRecoveryTest, JournaledSamplesJoinTheLapFileTheyBelongTo) {
  const std::string id = "resumed";
  {
    Database db = open();
    ASSERT_TRUE(db.upsert_session(make_session(id)));
    TelemetrySlot& slot = db.telemetry();
    ASSERT_TRUE(init_session_telemetry(slot, id));
    auto push = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        TelemetrySample s;
        s.lap = 3;
        s.sessionTime = 0.1f * static_cast<float>(i);
        ASSERT_TRUE(push_sample(slot, id, s));
      }
    };
    push(0, 40);
    ASSERT_TRUE(flush_lap_file(slot, db, id, 3));
    // The next recording of the lap journals its rest, twice with an overlap, and dies.
    ASSERT_TRUE(init_session_telemetry(slot, id));
    push(30, 60);
    ASSERT_TRUE(flush_active_samples(slot, id));
    push(60, 90);
    ASSERT_TRUE(flush_active_samples(slot, id));
  }
  Database db = open();
  auto samples = read_lap_telemetry_at(telemetry_root(), id, 3);
  ASSERT_TRUE(samples) << samples.error().text();
  ASSERT_EQ(samples->size(), 90u);
  for (std::size_t i = 1; i < samples->size(); ++i) {
    ASSERT_LT(samples->at(i - 1).sessionTime, samples->at(i).sessionTime) << i;
  }
  auto files = db.list_telemetry_files(id);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().sampleCount, 90);
  EXPECT_EQ(count_matching(names_in(telemetry_root() / id), "recovered_lap.*|_active.*"), 0u);
  auto laps = db.get_laps(id);
  ASSERT_TRUE(laps);
  ASSERT_EQ(laps->size(), 1u);
  EXPECT_TRUE(is_incomplete(laps->front()));
}

TEST_F(BootRecoveryTest, JournalsOfOthersAndOfSessionsStillRecordingStay) {
  // A sibling application's open session is neither closed nor recovered.
  {
    Database sibling = open(ActivitySource::Lumen);
    record_and_crash(sibling, "sibling", ActivitySource::Lumen);
  }
  { Database db = open(); }
  EXPECT_EQ(count_matching(names_in(telemetry_root() / "sibling"), "_active.*"), 3u);
  EXPECT_EQ(cli("SELECT ended_at IS NULL, metadata IS NULL FROM sessions WHERE id = 'sibling';"),
            "1|1");

  // A session open in this process owns its journals, whoever asks.
  Database db = open();
  record_and_crash(db, "live");
  ASSERT_TRUE(recover_closed_session(db.telemetry(), "live"));
  EXPECT_EQ(count_matching(names_in(telemetry_root() / "live"), "_active.*"), 3u);
  EXPECT_FALSE(recover_closed_session(db.telemetry(), "../escape"));
}

}  // namespace
}  // namespace activity_store::testing
