// Maps of a session the kit's Le Mans Ultimate drove as another process ("LMU.exe") and the
// recorder stored: the live preview while it runs, the outline from the stored laps once it ended;
// and the native map of the kit's Assetto Corsa installation found as the application finds it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <pacefold/recorder/conversions.hpp>
#include <pacefold/track_map/live_preview.hpp>
#include <pacefold/track_map/track_map_commands.hpp>
#include <pacefold/uploader/map_outline.hpp>
#include <sim_bridge/adapters/lmu/lmu_layout.hpp>
#include <sim_bridge/adapters/lmu/lmu_translate.hpp>
#include <support/json.hpp>
#include <test_kit/assetto_corsa/ac_content.hpp>
#include <test_kit/lmu/lmu_game.hpp>

#include "lib/test_env.hpp"
#include "recorder/game_process_checks.hpp"
#include "recorder/recorder_test_support.hpp"
#include "track_map/steam_registry.hpp"

namespace {

using namespace rec_test;
namespace lmu_kit = test_kit::lmu;

float radius_of(pacefold::TrackPoint p) { return std::hypot(p.x, p.y); }

class TrackMapOfAnLmuSession : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfMap") + "_";
    // Default options: lap files go to the telemetry folder under the private home, where the
    // track-map commands read them.
    auto opened =
        as::open_activity_db_at(home_.root() / "activities.db", as::ActivitySource::Hangar);
    ASSERT_TRUE(opened) << opened.error().text();
    db_.emplace(std::move(*opened));
    store_ = pacefold::make_database_store(*db_);
  }
  void TearDown() override {
    sim_.reset();
    remove_lmu_objects(prefix_);
  }

  pacefold::test::TempHome home_;
  std::optional<as::Database> db_;
  std::shared_ptr<pacefold::RecorderStore> store_;
  std::string prefix_;
  std::shared_ptr<OwnProcessLister> lister_;
  std::optional<lmu_kit::LmuSimProcess> sim_;
  sim_bridge::SimBridgeState bridge_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  EventLog events_;
  Runner runner_;
};

TEST_F(TrackMapOfAnLmuSession, LivePreviewWhileRecordingThenAClosedOutlineOfTheStoredLaps) {
  // The recorder keeps one sample per 1/60 s of game time: laps that begin a third of such a
  // slice after each other put each lap's samples between the others', so that three laps give
  // about a thousand distinct lap positions.
  const std::vector<double> laps = {1.5, 6.0 + 1.0 / 180, 6.0 + 4.0 / 180, 6.04, 6.06};
  auto script = lmu_script(prefix_, laps, 120.0);
  auto sim = lmu_kit::LmuSimProcess::start(lmu_kit::LmuSimOptions{script, "LMU.exe", {}, {}});
  ASSERT_TRUE(sim) << sim.error().text;
  sim_.emplace(std::move(*sim));
  lister_ = attach_lmu(bridge_, prefix_, sim_->pid());
  ASSERT_TRUE(lister_);

  pacefold::RecorderState status;
  const auto ctx = recorder_context(bridge_, store_, prefs_, sink_, events_);
  auto done = runner_.spawn<std::expected<void, std::string>>(
      [&]() { return pacefold::record_session(ctx, status); });
  pacefold::StoreProvider provider = [this] { return store_; };

  // While the second lap runs: the first finished lap is stored, the running one buffered.
  ASSERT_TRUE(eventually([&] { return events_.count("lap-completed") >= 2; }, 60s));
  auto sessions = db_->list_sessions(1);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const as::RaceSession row = sessions->front();
  const int finished = std::stoi(events_.payloads("lap-completed")[1]);
  const pacefold::LivePreviewRecorder recorder{row.id, row.trackName};
  auto live = pacefold::live_track_map_preview(provider, recorder, std::nullopt);
  ASSERT_TRUE(live) << live.error();
  auto parsed = support::json::parse(*live);
  ASSERT_TRUE(parsed);
  const auto* available = parsed->find("availableLaps")->as_array();
  ASSERT_FALSE(available->empty());
  EXPECT_EQ(*available->back().as_u64(), static_cast<std::uint64_t>(finished + 1));
  EXPECT_TRUE(parsed->find("debugInfo")->as_string()->starts_with("live laps=["));
  auto stored = pacefold::live_track_map_preview(
      provider, recorder, std::vector<std::uint16_t>{static_cast<std::uint16_t>(finished)});
  ASSERT_TRUE(stored) << stored.error();
  auto stored_json = support::json::parse(*stored);
  ASSERT_TRUE(stored_json);
  EXPECT_GT(*stored_json->find("sampleCount")->as_u64(), 100u) << *stored;
  ASSERT_TRUE(stored_json->find("map")->is_object()) << *stored;
  EXPECT_EQ(*stored_json->find("map")->find("source")->as_string(), "telemetryWidth");

  // Three whole laps with their times (the first recorded lap began before the recording did).
  ASSERT_TRUE(eventually(
      [&] {
        auto stored = db_->get_laps(row.id);
        return stored && std::ranges::count_if(
                             *stored, [](const auto& l) { return l.lapTime.has_value(); }) >= 4;
      },
      60s));
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done.get());

  auto map = pacefold::get_track_map_from_telemetry(provider, row.id, 2400.0f);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->source, pacefold::TrackMapSource::TelemetryWidth);
  EXPECT_EQ(map->trackLength, 2400.0f);
  const auto& centre = map->centerLine;
  RecordProperty("outline_points", static_cast<int>(centre.size()));
  // About one point per recorded sample of the three laps (fewer when a busy machine made the
  // recorder miss samples), never more than thinning allows.
  EXPECT_GE(centre.size(), 180u);
  EXPECT_LT(centre.size(), 2000u);
  ASSERT_EQ(map->leftEdge.size(), centre.size());
  ASSERT_EQ(map->rightEdge.size(), centre.size());

  // The scripted track: a circle of one lap's length, the car within 0.5 m of the centre path,
  // the edges 6 m either side. The game's lap distance and position are not read in the same
  // instant, so a neighbour's direction may be a little off.
  const float radius = 2400.0f / (2.0f * std::numbers::pi_v<float>);
  const bool left_outside = radius_of(map->leftEdge[centre.size() / 2]) > radius;
  float widest_gap = 0;
  for (std::size_t i = 0; i < centre.size(); ++i) {
    ASSERT_NEAR(radius_of(centre[i]), radius, 2.5f) << i;
    const float outer = radius_of(left_outside ? map->leftEdge[i] : map->rightEdge[i]);
    const float inner = radius_of(left_outside ? map->rightEdge[i] : map->leftEdge[i]);
    ASSERT_NEAR(outer - radius, 6.0f, 2.5f) << i;
    ASSERT_NEAR(radius - inner, 6.0f, 2.5f) << i;
    const auto next = centre[(i + 1) % centre.size()];
    widest_gap = std::max(widest_gap, std::hypot(next.x - centre[i].x, next.y - centre[i].y));
  }
  // Closed: round the whole lap, the last point back beside the first. At 400 m/s, 20 m is 50 ms:
  // a busy machine that holds the recorder up that long where every lap does the same work (the
  // line, where the lap is stored) leaves such a hole in all three laps; a lost part of the lap
  // leaves far more than a tenth of it.
  EXPECT_LT(widest_gap, 0.1f * 2400.0f);
}

// The outline sent with map submissions and session uploads, from one lap the kit's game drives
// at 60 frames a second: each frame's bytes as the game lays them out, through the adapter's frame
// and the recorder's sample. A 40-second lap puts its samples closer together than the outline's
// merge step.
TEST(TelemetryOutlineOfAnLmuLap, A60HzLapGivesHundredsOfPointsOnTheTrack) {
  lmu_kit::LmuScript script;
  script.player_lap_seconds = {40.0};
  script.rate_hz = 60.0;
  script.cars = 1;
  script.corner_depth = 0.0;
  lmu_kit::LmuSession session(script);
  lmu_kit::LmuImage image;
  auto data = std::make_unique<sim_bridge::lmu::LmuData>();
  std::vector<activity_store::TelemetrySample> lap;
  for (int frame = 0; frame < 41 * 60; ++frame) {
    session.step(image);
    std::memcpy(static_cast<void*>(data.get()), image.bytes().data(), sizeof(*data));
    lap.push_back(
        pacefold::build_telemetry_sample(sim_bridge::lmu::lmu_build_frame(*data), 1, 80.0));
  }
  const auto outline = pacefold::lap_samples_outline(lap);
  EXPECT_GE(outline.size(), 300u);
  const double radius = script.track_length_m / (2.0 * std::numbers::pi);
  for (const auto& p : outline) ASSERT_NEAR(std::hypot(p.x, p.y), radius, 2.0);
}

TEST(NativeTrackMapOfTheKit, ReadsTheFixturesAiLineWhereTheApplicationLooks) {
  pacefold::test::TempHome home;
  const auto lib = test_kit::ac::make_fake_steam_library(home.root());
#ifdef _WIN32
  // Windows finds Steam through the registry rather than the home folder.
  auto steam = pacefold::test::SteamRegistryOverride::set(lib.steam_root);
  if (!steam) GTEST_SKIP() << steam.error();
#else
  pacefold::test::set_env("HOME", lib.home.string());
#endif
  auto map = pacefold::get_native_track_map("ac", "magione", std::nullopt, std::nullopt);
  EXPECT_EQ(map.source, pacefold::TrackMapSource::AiSpline);
  EXPECT_EQ(map.centerLine.size(), 64u);
  EXPECT_EQ(map.leftEdge.size(), 64u);
  EXPECT_EQ(map.rightEdge.size(), 64u);
}

}  // namespace
