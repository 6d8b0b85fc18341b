// The live preview over a real store's sample buffer and lap files, the diagnostic report and the
// resubmission against the fake cloud, and the three commands through the application's table.
#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <functional>
#include <pacefold/recorder/recorder_store.hpp>
#include <pacefold/track_map/live_preview.hpp>
#include <pacefold/track_map/track_map_cloud.hpp>
#include <support/json.hpp>
#include <test_kit/assetto_corsa/ac_content.hpp>
#include <test_kit/fake_cloud.hpp>
#include <tuple>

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
  // Members are destroyed in reverse order, so this home outlives the provider and the store
  // declared below it, and the database file stays in place while the fixture lets go of the
  // store.
  test::TempHome home;
  std::shared_ptr<RecorderStore> store;
  StoreProvider provider;

  void SetUp() override {
    auto opened =
        as::open_activity_db_at(home.root() / "activities.db", as::ActivitySource::Hangar);
    ASSERT_TRUE(opened) << opened.error().text();
    store = make_database_store(std::move(*opened));
    // The provider reads the member at the time of the call, so it gives out shared ownership of
    // whichever store the fixture holds then. It captures this and must not outlive the fixture.
    provider = [this] { return store; };
  }
  // Stores a minimal session row and returns it, so a test can fill in further fields and upsert
  // it again under the same id. Leaving out the length stores a session with no known track
  // length.
  as::RaceSession add_session(std::string id, as::Simulator sim, std::string track,
                              std::optional<double> length = std::nullopt) {
    as::RaceSession s;
    s.id = std::move(id);
    s.sim = sim;
    s.trackName = std::move(track);
    s.trackLength = length;
    // An expectation and not an assertion, because GoogleTest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_TRUE(store->upsert_session(s));
    return s;
  }
  // The row id is built from session and number, such as "live_1", so laps of different sessions
  // never share an id. Without a time the lap counts as untimed, and the last two flags decide
  // whether the map tools may choose it.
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
    // The lap file must lie where the code under test looks for it, so the folder comes from the
    // library's own lookup and not from a path built here.
    auto root = as::telemetry_root();
    ASSERT_TRUE(root);
    fs::create_directories(*root / session);
    // The fixture samples know nothing of the lap they stand for. The number is stamped on this
    // function's own copy, so the caller's vector can be reused.
    for (auto& s : samples) s.lap = static_cast<std::uint16_t>(lap);
    ASSERT_TRUE(as::write_telemetry_file(*as::lap_file_path(*root, session, lap), samples, 60));
  }
  // Pushes the samples one at a time into the store's telemetry buffer, as a running recording
  // would. The session's telemetry must have been initialised first, as the live preview tests do
  // before their first push.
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
  // Builds one lap for each place a lap can live. After this the buffer holds lap 3 with 3,000
  // samples and lap 4 with 1,500, which gives the 4,500 the tests below count on.
  void SetUp() override {
    StoreFixture::SetUp();
    add_session("live", as::Simulator::LeMansUltimate, "Circle");
    ASSERT_TRUE(store->init_session_telemetry("live"));
    // Lap 1 only as a row, lap 2 finished (its file written, gone from the buffer), lap 3 whole
    // in the buffer, lap 4 running with its last 100 samples in the pit lane.
    add_lap("live", 1, 91.0);
    add_lap("live", 2, 92.0);
    buffer("live", 2, circle_samples(1200, 200, 0, 600));
    // Must follow the pushes of lap 2 and come before any preview: it moves the 1,200 samples from
    // the buffer into the lap's file, so that lap can only be found on disk.
    ASSERT_TRUE(store->flush_lap_file("live", 2));
    buffer("live", 3, circle_samples(3000, 200, 0, 600, 0.0001f));
    auto running = circle_samples(1500, 200, 0, 600, 0.0002f);
    // Marks samples 1,400 to 1,499 as pit samples. They still count as buffered samples, but the
    // drawing has to leave them out.
    for (std::size_t i = 1400; i < 1500; ++i) running[i].flags |= as::kFlagInPits;
    buffer("live", 4, running);
    // A file for lap 3 while it is still buffered: the buffer wins.
    write_lap_file("live", 3, circle_samples(5000, 200, 0, 600));
  }
  // Runs the preview and parses its reply. A filter of nullopt means the whole buffer, while an
  // empty list is a filter that matches no lap. Failures are only recorded, and a null value is
  // returned in their place so the caller can go on.
  Value preview(std::optional<std::vector<std::uint16_t>> filter,
                std::optional<std::string> session = "live") {
    auto reply = live_track_map_preview(provider, LivePreviewRecorder{session, "Circle"}, filter);
    EXPECT_TRUE(reply) << reply.error();
    auto parsed = support::json::parse(reply.value_or("null"));
    EXPECT_TRUE(parsed);
    return parsed.value_or(Value());
  }
  // Dereferences without a check, as the count below does, so both may only be used on a parsed
  // reply that has the field.
  static std::string debug_info(const Value& v) { return *v.find("debugInfo")->as_string(); }
  static std::uint64_t sample_count(const Value& v) { return *v.find("sampleCount")->as_u64(); }
};

// A missing source is a successful reply with empty data, not an error. The whole JSON text is
// compared, so the order of the keys and the nulls are part of what is fixed here.
TEST_F(LivePreview, WithoutRecorderSessionOrStoreTheReplySaysWhy) {
  const std::string empty_tail = R"("debugInfo":"%","availableLaps":[],"currentLap":null})";
  // Puts the reason in place of the percent sign and the two id fields in the middle, as these are
  // the only parts that differ between the three replies.
  auto expect = [&](std::string_view ids, std::string_view why) {
    std::string tail = empty_tail;
    tail.replace(tail.find('%'), 1, why);
    return std::string(R"({"map":null,"carPath":[],"rawPoints":[],"sampleCount":0,)") +
           std::string(ids) + tail;
  };
  EXPECT_EQ(live_track_map_preview(provider, std::nullopt, std::nullopt).value(),
            expect(R"("sessionId":null,"trackName":null,)", "no recorder"));
  // The empty braces make an empty optional, so no filter is given. The track name is still
  // reported when the recorder has no session yet.
  EXPECT_EQ(
      live_track_map_preview(provider, LivePreviewRecorder{std::nullopt, "Circle"}, {}).value(),
      expect(R"("sessionId":null,"trackName":"Circle",)", "no session"));
  // The provider itself exists but gives a null store. Session and track are already known at that
  // point and both appear in the reply.
  StoreProvider none = [] { return std::shared_ptr<RecorderStore>(); };
  EXPECT_EQ(live_track_map_preview(none, LivePreviewRecorder{"live", "Circle"}, {}).value(),
            expect(R"("sessionId":"live","trackName":"Circle",)", "no store"));
}

// Without a filter the lap list joins stored rows with buffered laps, and the current lap is the
// one still being recorded. The session has no stored length, so 5000 stands in for it in the
// debug text and in the map.
TEST_F(LivePreview, WholeBufferDrawnWithStrideAndPitSamplesLeftOut) {
  const Value v = preview(std::nullopt);
  // 4,500 buffered samples: every second one is drawn, the 50 drawn pit samples are not.
  EXPECT_EQ(sample_count(v), 4500u);
  // Lap 3 gives 1,500 drawn samples and lap 4 gives 750. Of the 100 pit samples the even positions
  // 1,400 to 1,498 would be drawn, which makes the 50 taken off here.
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
  // The fixture was built with a lateral offset of 0 and an edge of 600. Both appear twice in the
  // row: divided by 100 as 0.0 and 6.0, and unchanged at the end.
  EXPECT_EQ(support::json::to_json(v.find("rawPoints")->as_array()->front()),
            "[" + support::json::format_f32(first.worldX) + "," +
                support::json::format_f32(first.worldY) + ",0.0,6.0," +
                support::json::format_f32(first.trackPct) + ",0.0,600.0]");
}

// Each lap in the filter is looked up on its own, first in the buffer and then on disk. The lap
// counts are all different, so the sample count alone tells which source was read.
TEST_F(LivePreview, LapFilterTakesBufferedLapsThenStoredOnes) {
  struct Case {
    std::vector<std::uint16_t> filter;
    std::uint64_t samples;
    // Samples drawn after the pit samples are left out. The largest selection here, 3,000 samples,
    // is still drawn without a stride, unlike the 4,500 of the whole buffer.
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
    // Rebuilds the filter the way the debug text prints it, with a comma and a space between laps
    // in the order they were asked for: laps 4 and 2 become "[4, 2]".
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
    // The list of available laps does not depend on the filter, so a user who narrowed the view
    // can still see the others.
    EXPECT_EQ(support::json::to_json(*v.find("availableLaps")), "[1,2,3,4]");
  }
  // An empty filter is reported as "filter=[]" and not as the live view, which shows that it is
  // kept apart from no filter at all.
  EXPECT_EQ(debug_info(preview(std::vector<std::uint16_t>{})),
            "filter=[] samples=0 non_pit=0 edge0=0 has_edge=false track_len=5000 map=false");
}

// A stored length of 2400 replaces the 5000 used for a session without one. The session starts
// with a lap row and no samples, then gets samples for a later lap.
TEST_F(LivePreview, StoredTrackLengthAndAnEmptyBuffer) {
  add_session("short", as::Simulator::LeMansUltimate, "Circle", 2400.0);
  ASSERT_TRUE(store->init_session_telemetry("short"));
  add_lap("short", 5, 90.0);
  Value empty = preview(std::nullopt, "short");
  EXPECT_TRUE(empty.find("currentLap")->is_null());
  EXPECT_TRUE(empty.find("map")->is_null());
  // The word "live" here is the label of the unfiltered view, not a session id, since this session
  // is called "short". Lap 5 is known only from its row, so it is listed but is not the current
  // lap.
  EXPECT_EQ(debug_info(empty),
            "live laps=[5] samples=0 non_pit=0 edge0=0 has_edge=false track_len=2400 map=false");
  // Samples for lap 6 are enough to make it the current lap, though no row for it was ever stored.
  buffer("short", 6, circle_samples(300, 100, 0, 500));
  Value built = preview(std::nullopt, "short");
  EXPECT_EQ(*built.find("map")->find("trackLength")->as_f64(), 2400.0);
  EXPECT_EQ(*built.find("currentLap")->as_u64(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Diagnostic report and resubmission

using test_kit::Misbehaviour;

struct CloudTools : StoreFixture {
  test_kit::FakeCloud cloud;
  fs::path install;
  fs::path tracks;
  // Read each time access to the cloud is asked for, so a test can sign in or out even after it
  // has made its services.
  bool signed_in = true;

  // The base setup has to run first because the fake Steam library is created inside the private
  // home it prepares. The library comes with the track magione, whose AI line has 64 points.
  void SetUp() override {
    StoreFixture::SetUp();
    install = test_kit::ac::make_fake_steam_library(home.root() / "steam").install_dir;
    tracks = install / "content" / "tracks";
  }
  TrackMapServices services() {
    TrackMapServices s;
    s.store = provider;
    s.find_ac_install_dir = [this] { return std::optional<fs::path>(install); };
    // Signing out removes only the token. The address of the fake cloud is still given, so a
    // request sent without a token would show up in its list.
    s.cloud = [this] {
      return TrackMapCloudAccess{signed_in ? std::optional(cloud.token()) : std::nullopt,
                                 cloud.origin()};
    };
    return s;
  }
  // Puts an encoded AI line where the game keeps it, under the track's own folder. With detail off
  // the file carries no width data, which the report shows as false with widths of zero.
  void write_ai(const std::string& track, const std::vector<test_kit::ac::FastLanePoint>& points,
                bool detail = true) {
    test_kit::ac::write_file(tracks / track / "ai" / "fast_lane.ai",
                             test_kit::ac::encode_fast_lane(points, detail));
  }
  // The report is expected to succeed even where single sections fail, since those problems are
  // written into its text.
  std::string report(std::string_view id) {
    auto r = diagnose_track_map_report(services(), id);
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }
};

// Fixes the whole text for a simulator without a map strategy. Each section is still printed, with
// the reason why it has nothing to show.
TEST_F(CloudTools, ReportOfASessionWithoutNativeMapOrCloudAccess) {
  add_session("ir", as::Simulator::IRacing, "Spa", 7004.0);
  signed_in = false;
  EXPECT_EQ(report("ir"),
            "=== Track Map Diagnostic for session ir ===\n"
            "Sim: IRacing\n"
            "Track name: Spa\n"
            "Track internal ID: None\n"
            "Track config: None\n"
            "Track display: None / None\n"
            "Track length: Some(7004.0)\n"
            "\n--- Strategy ---\n"
            "No track map strategy for this sim (track map upload disabled)\n"
            "\n--- Native Map Load Result ---\n"
            "center_line: 0 pts\nleft_edge: 0 pts\nright_edge: 0 pts\n"
            "⚠️ Native map is EMPTY — will fall back to telemetry worldX/worldY\n"
            "\n--- Telemetry Fallback ---\n"
            "Total laps: 0\n"
            "No valid non-pit laps found\n"
            "\n--- Cloud Status ---\n"
            "Not authenticated — cannot check cloud\n"
            "\n--- Summary ---\n"
            "No native map available. Only telemetry outline would be submitted.\n");
  // Being signed out must stop the report before it sends anything, not just change the wording of
  // its cloud section.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(diagnose_track_map_report(services(), "nope").error(), "Session nope not found");
  TrackMapServices no_store = services();
  no_store.store = [] { return std::shared_ptr<RecorderStore>(); };
  EXPECT_EQ(diagnose_track_map_report(no_store, "ir").error(), "Store not initialized");
}

TEST_F(CloudTools, ReportFollowsTheAiLineFromInternalIdToDisplayName) {
  auto session = add_session("ac", as::Simulator::AssettoCorsa, "magione");
  session.trackInternalId = "ks_internal";
  ASSERT_TRUE(store->upsert_session(session));
  // Creates the folder of the internal id as well as its subfolder, but no AI line. The first
  // lookup therefore finds a folder, fails on the file and has to go on to the display name.
  fs::create_directories(tracks / "ks_internal" / "extra");
  // The reply has no id and a score that is not a whole number, so the report must print "?" and
  // -1 for them. Its missing edges count as 0 points.
  cloud.set_track_map_reply(*support::json::parse(R"({"outline":[1,2,3],"qualityScore":2.5})"));
  const std::string text = report("ac");
  const std::string magione_ai = (tracks / "magione" / "ai" / "fast_lane.ai").string();
  for (const std::string& line : std::vector<std::string>{
           "Track internal ID: Some(\"ks_internal\")\n",
           "Lookup name: ks_internal (from track_internal_id)\n",
           "Track dir: " + (tracks / "ks_internal").string() + " (exists=true)\n",
           "Display name dir: " + (tracks / "magione").string() + " (exists=true)\n",
           "Subdirectories:\n  extra (has fast_lane.ai: false)\n",
           "Internal ID lookup failed, trying display name...\nSpline file: " + magione_ai + "\n",
           "Parse OK: 64 points, track_length=",
           "Width data present: true (avg left=",
           "Aspect ratio: 1.000 OK\n",
           "center_line: 64 pts\nleft_edge: 64 pts\nright_edge: 64 pts\n",
           "Server map id=?: outline=3pts, leftEdge=0pts, rightEdge=0pts, score=-1, hasSvg=false\n",
           "Would submit: 64 center pts + edges → score 5064\n"
           "Use `force_resubmit_track_map` to push this to the server.\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The cloud is asked once, with both names: the internal id stays in the request even though the
  // native map was found under the display name.
  const auto checks = cloud.requests_to("/api/trpc/telemetry.getTrackMap");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].input,
            R"({"json":{"sim":"ac","trackInternalId":"ks_internal","trackName":"magione"}})");
  EXPECT_EQ(checks[0].header("authorization"), "Bearer " + cloud.token());
  EXPECT_EQ(checks[0].header("x-trpc-source"), "desktop-pacefold");
}

// The ratio compares the smaller extent with the larger one. At 5 to 100 it is 0.050 and passes,
// at 4.9 to 100 it is 0.049 and gets the warning, so the limit itself still counts as OK.
TEST_F(CloudTools, ReportOfUnusualAiLines) {
  using P = test_kit::ac::FastLanePoint;
  struct Case {
    std::string track;
    std::vector<P> points;
    bool detail;
    // A text spanning several lines is searched for as one piece, so the order of those lines and
    // the lack of anything between them are checked too.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"flat", {{.x = 0, .z = 0}, {.x = 100, .z = 5}}, true, {"Aspect ratio: 0.050 OK\n"}},
      {"flatter",
       {{.x = 0, .z = 0}, {.x = 100, .z = 4.9f}},
       true,
       {"Aspect ratio: 0.049 ⚠️ NEARLY FLAT\n"}},
      {"dot",
       {{.x = 5, .y = 2, .z = 7}},
       false,
       {"First point: x=5.0, y=7.0, elev=2.0, left_w=0.00, right_w=0.00\n"
        "Mid point: x=5.0, y=7.0, elev=2.0, left_w=0.00, right_w=0.00\n"
        "Width data present: false (avg left=0.00m, avg right=0.00m)\n"
        "X range: 5.0 → 5.0 (Δ0.0m)\nY range: 7.0 → 7.0 (Δ0.0m)\n"
        "Aspect ratio: 0.000 ⚠️ NEARLY FLAT\n"}},
  };
  for (const auto& c : cases) {
    // The track name also serves as session id, which keeps the cases apart in one store and one
    // tracks folder.
    write_ai(c.track, c.points, c.detail);
    add_session(c.track, as::Simulator::AssettoCorsa, c.track);
    const std::string text = report(c.track);
    for (const auto& line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << c.track << ": " << line << "\n" << text;
    }
  }
  // A truncated file: the reader's error, the report goes on.
  const std::string whole =
      test_kit::ac::encode_fast_lane(test_kit::ac::circle_fast_lane(8, 100), true);
  // Cutting a valid file to 40 bytes leaves a file that exists and can be opened, so the failure
  // comes from parsing and not from the lookup.
  test_kit::ac::write_file(tracks / "cut" / "ai" / "fast_lane.ai", whole.substr(0, 40));
  add_session("cut", as::Simulator::AssettoCorsa, "cut");
  const std::string cut = report("cut");
  EXPECT_NE(cut.find("File size: 40 bytes\nParse FAILED: "), std::string::npos) << cut;
  EXPECT_NE(cut.find("center_line: 0 pts\n"), std::string::npos) << cut;
}

TEST_F(CloudTools, ReportNeverLooksOutsideTheTracksFolder) {
  // A names that climbs out of the tracks folder is shown, never listed or read.
  for (std::string name : {"../tracks/magione", "..", "magione/..", ""}) {
    add_session("t", as::Simulator::AssettoCorsa, name);
    const std::string text = report("t");
    EXPECT_NE(text.find("(exists=false)\nSpline file NOT FOUND\n"), std::string::npos)
        << name << "\n"
        << text;
    // No listing may appear, as it would show the contents of a folder the name should not reach.
    EXPECT_EQ(text.find("Subdirectories:"), std::string::npos) << name;
    EXPECT_NE(text.find("center_line: 0 pts\n"), std::string::npos) << name;
  }
}

TEST_F(CloudTools, ReportOfTheCloudsAnswers) {
  add_session("ac", as::Simulator::AssettoCorsa, "magione");
  const std::string route = "/api/trpc/telemetry.getTrackMap";
  struct Case {
    // Prepares the fake cloud just before the report is made. The rows must stay in this order:
    // the first needs a cloud without a map, and the last leaves one set.
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[] {}, "No track map on server\n"},
      {[&] { cloud.misbehave(route, Misbehaviour::reply(500, "{}")); },
       "Cloud check failed: status=500 Internal Server Error\n"},
      {[&] { cloud.misbehave(route, Misbehaviour::malformed()); },
       "Failed to parse cloud response: "},
      {[&] {
         cloud.set_track_map_reply(*support::json::parse(
             R"({"id":"m1","outline":[1,2],"leftEdge":[1],"rightEdge":{},"qualityScore":7000,)"
             R"("svgPath":"M0"})"));
       },
       "Server map id=m1: outline=2pts, leftEdge=1pts, rightEdge=0pts, score=7000, "
       "hasSvg=true\n"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const std::string text = report("ac");
    EXPECT_NE(text.find("\n--- Cloud Status ---\n" + c.line), std::string::npos) << text;
  }
}

TEST_F(CloudTools, ReportOfTheRecordedFallback) {
  add_session("lmu", as::Simulator::LeMansUltimate, "Circle", 1256.0);
  add_lap("lmu", 1, 95.0, true, true);  // pitted
  add_lap("lmu", 2, 93.0, false);       // invalid
  add_lap("lmu", 3, 94.0);
  add_lap("lmu", 4, 92.0);
  auto samples = circle_samples(720, 200, 0, 600);
  // A position of exactly 0, 0 counts as missing. That is why 719 of the 720 samples are reported
  // as valid.
  samples[0].worldX = 0;
  samples[0].worldY = 0;
  write_lap_file("lmu", 3, samples);
  signed_in = false;
  const std::string text = report("lmu");
  EXPECT_NE(text.find("max_points=500, min_outline_points=10\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("--- AC AI Spline Resolution ---"), std::string::npos);
  EXPECT_NE(text.find("Total laps: 4\nBest lap 3 samples: 720 total, 719 with valid worldX/Y\n"
                      "First valid world pos: x="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Telemetry outline: "), std::string::npos);
  // The native map of recorded positions needs samples: the report passes none.
  EXPECT_NE(text.find("center_line: 0 pts\n"), std::string::npos);
  // A chosen lap without its file.
  add_session("gone", as::Simulator::LeMansUltimate, "Circle");
  // The row qualifies the lap, but nothing was written to disk for it. The report has to carry on
  // and say that the telemetry could not be read.
  add_lap("gone", 1, 90.0);
  EXPECT_NE(report("gone").find("Could not read lap telemetry: "), std::string::npos);
}

// Sign-in is checked before the store, the store's session before the map. The first call lacks
// both token and store and must name the token.
TEST_F(CloudTools, ResubmissionRefusalsInOrder) {
  add_session("ir", as::Simulator::IRacing, "Spa");
  add_session("short", as::Simulator::LeMansUltimate, "Circle", 99.0);
  signed_in = false;
  TrackMapServices no_store = services();
  no_store.store = [] { return std::shared_ptr<RecorderStore>(); };
  EXPECT_EQ(force_resubmit_track_map(no_store, "ir").error(), "Not authenticated");
  signed_in = true;
  EXPECT_EQ(force_resubmit_track_map(services(), "x").error(), "Session x not found");
  EXPECT_EQ(force_resubmit_track_map(services(), "ir").error(),
            "No native track map available for Spa / None (sim: IRacing). Make sure AC has "
            "fast_lane.ai for this track.");
  // Recorded positions give no map here either, and the refusal has the same wording as for a
  // simulator without any strategy. A missing track config is printed as None.
  EXPECT_EQ(force_resubmit_track_map(services(), "short").error(),
            "No native track map available for Circle / None (sim: LeMansUltimate). Make sure AC "
            "has fast_lane.ai for this track.");
  // Every refusal above is decided locally, before anything is sent.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudTools, ResubmissionSendsEvenWhenTheCloudHasAMap) {
  add_session("ac", as::Simulator::AssettoCorsa, "magione");
  cloud.set_track_map_reply(*support::json::parse(R"({"id":"m1","outline":[1,2,3]})"));
  auto sent = force_resubmit_track_map(services(), "ac");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent,
            "Track map re-submitted for magione / None: 64 center pts, 64 left edge pts, 64 right "
            "edge pts");
  // A forced submission skips the question whether a map is already held, so no lookup may be
  // seen, only the submission itself.
  EXPECT_TRUE(cloud.requests_to("/api/trpc/telemetry.getTrackMap").empty());
  ASSERT_EQ(cloud.track_maps().size(), 1u);
  // The cloud's refusal is the command's error, unchanged.
  cloud.misbehave("/api/trpc/telemetry.submitTrackMap", Misbehaviour::reply(500, "down"));
  EXPECT_EQ(force_resubmit_track_map(services(), "ac").error(),
            "API error 500 Internal Server Error: down");
}

TEST_F(CloudTools, ResubmissionOfRecordedPositionsUsesTheFastestCleanLap) {
  // A circle of radius 200 has a circumference of about 1,256.6, so the stored length fits the lap
  // that should be chosen.
  add_session("lmu", as::Simulator::LeMansUltimate, "Circle", 1256.0);
  // Laps 2 and 3 tie: lap 2 (radius 200) is used; untimed lap 1 and pitted lap 4 are slower.
  const std::vector<std::tuple<int, std::optional<double>, bool, float>> laps = {
      {1, std::nullopt, false, 400},
      {2, 91.0, false, 200},
      {3, 91.0, false, 300},
      {4, 80.0, true, 500}};
  for (auto [n, time, pitted, radius] : laps) {
    add_lap("lmu", n, time, true, pitted);
    write_lap_file("lmu", n, circle_samples(600, radius, 0, 600));
  }
  auto sent = force_resubmit_track_map(services(), "lmu");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(cloud.track_maps().size(), 1u);
  const auto map = cloud.track_maps()[0];
  const auto* outline = map.find("outline")->as_array();
  // Makes sure the outline is well filled before its middle point is taken by index.
  ASSERT_GT(outline->size(), 100u);
  const auto& p = (*outline)[outline->size() / 2];
  // The distance of an outline point from the origin is the radius of its lap. The tolerance of 1
  // allows for resampling, and the nearest other radius, 300, is far outside it.
  EXPECT_NEAR(std::hypot(*p.find("x")->as_f64(), *p.find("y")->as_f64()), 200.0, 1.0);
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
