// The live preview over a real store's sample buffer and lap files, the diagnostic report and the
// resubmission against the fake cloud, and the three commands through the application's table.
#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <pacefold/recorder/recorder_store.hpp>
#include <pacefold/track_map/live_preview.hpp>
#include <pacefold/track_map/track_map_cloud.hpp>
#include <support/json.hpp>
#include <test_kit/assetto_corsa/ac_content.hpp>
#include <test_kit/fake_cloud.hpp>

#include "lib/headless_app.hpp"
#include "lib/test_env.hpp"
#include "track_map/track_map_fixtures.hpp"

namespace pacefold {
namespace {

namespace fs = std::filesystem;
namespace as = activity_store;
using support::json::Value;
using test::circle_samples;

// A real activities.db and telemetry folder under a private home.
struct StoreFixture : ::testing::Test {
  test::TempHome home;
  std::shared_ptr<RecorderStore> store;
  StoreProvider provider;

  void SetUp() override {
    auto opened =
        as::open_activity_db_at(home.root() / "activities.db", as::ActivitySource::Hangar);
    ASSERT_TRUE(opened) << opened.error().text();
    store = make_database_store(std::move(*opened));
    provider = [this] { return store; };
  }
  as::RaceSession add_session(std::string id, as::Simulator sim, std::string track,
                              std::optional<double> length = std::nullopt) {
    as::RaceSession s;
    s.id = std::move(id);
    s.sim = sim;
    s.trackName = std::move(track);
    s.trackLength = length;
    EXPECT_TRUE(store->upsert_session(s));
    return s;
  }
  void add_lap(std::string_view session, std::int32_t n, std::optional<double> time,
               bool valid = true, bool pitted = false) {
    as::LapTime lap;
    lap.id = std::string(session) + "_" + std::to_string(n);
    lap.sessionId = std::string(session);
    lap.lapNumber = n;
    lap.lapTime = time;
    lap.isValid = valid;
    lap.pitted = pitted;
    ASSERT_TRUE(store->upsert_lap(lap));
  }
  // The samples written straight as the lap's file, as a finished lap leaves them.
  void write_lap_file(std::string_view session, std::int32_t lap,
                      std::vector<as::TelemetrySample> samples) {
    auto root = as::telemetry_root();
    ASSERT_TRUE(root);
    fs::create_directories(*root / session);
    for (auto& s : samples) s.lap = static_cast<std::uint16_t>(lap);
    ASSERT_TRUE(as::write_telemetry_file(*as::lap_file_path(*root, session, lap), samples, 60));
  }
  void buffer(std::string_view session, std::uint16_t lap,
              std::vector<as::TelemetrySample> samples) {
    for (auto& s : samples) {
      s.lap = lap;
      ASSERT_TRUE(store->push_sample(session, s));
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Live preview

struct LivePreview : StoreFixture {
  void SetUp() override {
    StoreFixture::SetUp();
    add_session("live", as::Simulator::LeMansUltimate, "Circle");
    ASSERT_TRUE(store->init_session_telemetry("live"));
    // Lap 1 only as a row, lap 2 finished (its file written, gone from the buffer), lap 3 whole
    // in the buffer, lap 4 running with its last 100 samples in the pit lane.
    add_lap("live", 1, 91.0);
    add_lap("live", 2, 92.0);
    buffer("live", 2, circle_samples(1200, 200, 0, 600));
    ASSERT_TRUE(store->flush_lap_file("live", 2));
    buffer("live", 3, circle_samples(3000, 200, 0, 600, 0.0001f));
    auto running = circle_samples(1500, 200, 0, 600, 0.0002f);
    for (std::size_t i = 1400; i < 1500; ++i) running[i].flags |= as::kFlagInPits;
    buffer("live", 4, running);
    // A file for lap 3 while it is still buffered: the buffer wins.
    write_lap_file("live", 3, circle_samples(5000, 200, 0, 600));
  }
  Value preview(std::optional<std::vector<std::uint16_t>> filter,
                std::optional<std::string> session = "live") {
    auto reply = live_track_map_preview(provider, LivePreviewRecorder{session, "Circle"}, filter);
    EXPECT_TRUE(reply) << reply.error();
    auto parsed = support::json::parse(reply.value_or("null"));
    EXPECT_TRUE(parsed);
    return parsed.value_or(Value());
  }
  static std::string debug_info(const Value& v) { return *v.find("debugInfo")->as_string(); }
  static std::uint64_t sample_count(const Value& v) { return *v.find("sampleCount")->as_u64(); }
};

TEST_F(LivePreview, WithoutRecorderSessionOrStoreTheReplySaysWhy) {
  const std::string empty_tail = R"("debugInfo":"%","availableLaps":[],"currentLap":null})";
  auto expect = [&](std::string_view ids, std::string_view why) {
    std::string tail = empty_tail;
    tail.replace(tail.find('%'), 1, why);
    return std::string(R"({"map":null,"carPath":[],"rawPoints":[],"sampleCount":0,)") +
           std::string(ids) + tail;
  };
  EXPECT_EQ(live_track_map_preview(provider, std::nullopt, std::nullopt).value(),
            expect(R"("sessionId":null,"trackName":null,)", "no recorder"));
  EXPECT_EQ(
      live_track_map_preview(provider, LivePreviewRecorder{std::nullopt, "Circle"}, {}).value(),
      expect(R"("sessionId":null,"trackName":"Circle",)", "no session"));
  StoreProvider none = [] { return std::shared_ptr<RecorderStore>(); };
  EXPECT_EQ(live_track_map_preview(none, LivePreviewRecorder{"live", "Circle"}, {}).value(),
            expect(R"("sessionId":"live","trackName":"Circle",)", "no store"));
}

TEST_F(LivePreview, WholeBufferDrawnWithStrideAndPitSamplesLeftOut) {
  const Value v = preview(std::nullopt);
  // 4,500 buffered samples: every second one is drawn, the 50 drawn pit samples are not.
  EXPECT_EQ(sample_count(v), 4500u);
  EXPECT_EQ(v.find("carPath")->size(), 2250u - 50u);
  EXPECT_EQ(v.find("rawPoints")->size(), 2250u - 50u);
  EXPECT_EQ(support::json::to_json(*v.find("availableLaps")), "[1,2,3,4]");
  EXPECT_EQ(*v.find("currentLap")->as_u64(), 4u);
  EXPECT_EQ(*v.find("sessionId")->as_string(), "live");
  EXPECT_EQ(debug_info(v),
            "live laps=[1, 2, 3, 4] samples=4500 non_pit=4400 edge0=0 has_edge=true "
            "track_len=5000 map=true");
  const Value* map = v.find("map");
  ASSERT_TRUE(map->is_object());
  EXPECT_EQ(*map->find("source")->as_string(), "telemetryWidth");
  EXPECT_EQ(*map->find("trackLength")->as_f64(), 5000.0);
  // One row: position, metres, lap fraction, then the raw centimetres.
  const auto first = circle_samples(3000, 200, 0, 600, 0.0001f).front();
  EXPECT_EQ(support::json::to_json(v.find("rawPoints")->as_array()->front()),
            "[" + support::json::format_f32(first.worldX) + "," +
                support::json::format_f32(first.worldY) + ",0.0,6.0," +
                support::json::format_f32(first.trackPct) + ",0.0,600.0]");
}

TEST_F(LivePreview, LapFilterTakesBufferedLapsThenStoredOnes) {
  struct Case {
    std::vector<std::uint16_t> filter;
    std::uint64_t samples;
    std::size_t drawn;
    bool map;
  };
  const std::vector<Case> cases = {
      {{3}, 3000, 3000, true},           // buffered: the longer file of lap 3 is not read
      {{2}, 1200, 1200, true},           // no longer buffered: its lap file
      {{2, 2}, 2400, 2400, true},        // named twice: appended twice
      {{4, 2}, 2700, 2700 - 100, true},  // buffered first, then stored
      {{9}, 0, 0, false},                // neither buffered nor stored
      {{}, 0, 0, false},                 // matches nothing
  };
  for (const auto& c : cases) {
    const Value v = preview(c.filter);
    std::string filter = "[";
    for (std::size_t i = 0; i < c.filter.size(); ++i) {
      filter += (i ? ", " : "") + std::to_string(c.filter[i]);
    }
    filter += "]";
    EXPECT_EQ(sample_count(v), c.samples) << filter;
    EXPECT_EQ(v.find("carPath")->size(), c.drawn) << filter;
    EXPECT_EQ(v.find("map")->is_object(), c.map) << filter;
    EXPECT_TRUE(debug_info(v).starts_with("filter=" + filter +
                                          " samples=" + std::to_string(c.samples) + " "))
        << debug_info(v);
    EXPECT_EQ(support::json::to_json(*v.find("availableLaps")), "[1,2,3,4]");
  }
  EXPECT_EQ(debug_info(preview(std::vector<std::uint16_t>{})),
            "filter=[] samples=0 non_pit=0 edge0=0 has_edge=false track_len=5000 map=false");
}

TEST_F(LivePreview, StoredTrackLengthAndAnEmptyBuffer) {
  add_session("short", as::Simulator::LeMansUltimate, "Circle", 2400.0);
  ASSERT_TRUE(store->init_session_telemetry("short"));
  add_lap("short", 5, 90.0);
  Value empty = preview(std::nullopt, "short");
  EXPECT_TRUE(empty.find("currentLap")->is_null());
  EXPECT_TRUE(empty.find("map")->is_null());
  EXPECT_EQ(debug_info(empty),
            "live laps=[5] samples=0 non_pit=0 edge0=0 has_edge=false track_len=2400 map=false");
  buffer("short", 6, circle_samples(300, 100, 0, 500));
  Value built = preview(std::nullopt, "short");
  EXPECT_EQ(*built.find("map")->find("trackLength")->as_f64(), 2400.0);
  EXPECT_EQ(*built.find("currentLap")->as_u64(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Commands through the application's table

TEST(TrackMapCommands, AnswersWithoutRecorderStoreOrSignIn) {
  test::HeadlessApp app;
  auto preview = app.call("get_live_track_map_preview", test::HeadlessApp::args("{}"));
  ASSERT_TRUE(preview) << test::error_of(preview);
  EXPECT_EQ(*preview->find("debugInfo")->as_string(), "no recorder");
  EXPECT_EQ(test::error_of(
                app.call("diagnose_track_map", test::HeadlessApp::args(R"({"sessionId":"s"})"))),
            "Store not initialized");
  EXPECT_EQ(test::error_of(app.call("force_resubmit_track_map",
                                    test::HeadlessApp::args(R"({"sessionId":"s"})"))),
            "Not authenticated");
}

}  // namespace
}  // namespace pacefold
