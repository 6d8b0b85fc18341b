/*
 * Checks how track maps are made from each of their sources: an Assetto Corsa AI line on disk,
 * recorded telemetry samples, and the stored laps of a session. The AI-line tests write small
 * files into a fake installation and tell which one was read by its number of points, so those
 * counts must stay distinct within a test. The telemetry tests use samples on a circle, where the
 * expected centre and edges are plain radii. The remaining tests compare the exact text of the
 * JSON and of the debug dump, so a change of wording or key order fails them.
 */
#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <pacefold/recorder/recorder_store.hpp>
#include <pacefold/track_map/ac_track_map.hpp>
#include <pacefold/track_map/ai_line_dump.hpp>
#include <pacefold/track_map/track_map_commands.hpp>
#include <pacefold/track_map/width_track_map.hpp>
#include <test_kit/assetto_corsa/ac_content.hpp>
#include <test_kit/temp_dir.hpp>

#include "lib/test_env.hpp"
#include "track_map/track_map_fixtures.hpp"

namespace pacefold {
namespace {

namespace fs = std::filesystem;
namespace as = activity_store;
using test::circle_samples;
using test::lap_of;

TEST(TrackMapJson, KeysInOrderNullsForAbsentAndNonFinite) {
  EXPECT_EQ(track_map_json(empty_track_map()),
            R"({"centerLine":[],"leftEdge":[],"rightEdge":[],"trackLength":0.0,)"
            R"("mapImageHref":null,"mapImageViewBox":null,"mapXOffset":null,"mapZOffset":null,)"
            R"("mapScaleFactor":null,"source":"none"})");
  TrackMap map;
  // A NaN turns only its own coordinate into null and the point stays in the list. The 0.1f has to
  // print as 0.1, not as the longer decimal it becomes when widened to double.
  map.centerLine = {{std::numeric_limits<float>::quiet_NaN(), 2.5f}, {0.1f, -3.0f}};
  map.trackLength = std::numeric_limits<float>::infinity();
  map.mapImageHref = "map.png";
  map.mapScaleFactor = 1.5f;
  map.source = TrackMapSource::AiSpline;
  EXPECT_EQ(track_map_json(map),
            R"({"centerLine":[{"x":null,"y":2.5},{"x":0.1,"y":-3.0}],"leftEdge":[],)"
            R"("rightEdge":[],"trackLength":null,"mapImageHref":"map.png","mapImageViewBox":null,)"
            R"("mapXOffset":null,"mapZOffset":null,"mapScaleFactor":1.5,"source":"aiSpline"})");
}

TEST(AcTrackMap, OffsetEdgeIsClosedAndStaysOnLineWithoutDirection) {
  using P = sim_bridge::ac::AiSplinePoint;
  // A single point has no neighbour to take a direction from, so the edge is empty rather than a
  // copy of the line.
  EXPECT_TRUE(
      offset_edge(std::vector<P>{{.x = 1, .z = 2, .left_width = 3}}, TrackEdgeSide::Left).empty());
  // Driving along +x: left is -y, right is +y; the first point looks from the last to the second.
  std::vector<P> line = {{.x = 0, .z = 0, .left_width = 2, .right_width = 3},
                         {.x = 10, .z = 0, .left_width = 2, .right_width = 3},
                         {.x = 20, .z = 0, .left_width = 2, .right_width = 3},
                         {.x = 10, .z = 0, .left_width = 2, .right_width = 3}};
  // Point 1 has neighbours (0,0) and (20,0), so travel is along +x: a left width of 2 gives
  // (10,-2) and a right width of 3 gives (10,3). Whole numbers along one axis keep the results
  // exact enough to compare with ==.
  auto left = offset_edge(line, TrackEdgeSide::Left);
  auto right = offset_edge(line, TrackEdgeSide::Right);
  ASSERT_EQ(left.size(), 4u);
  // Point 0: previous (10,0) and next (10,0) coincide, so it stays on the line.
  EXPECT_EQ(left[0], (TrackPoint{0, 0}));
  EXPECT_EQ(left[1], (TrackPoint{10, -2}));
  EXPECT_EQ(right[1], (TrackPoint{10, 3}));
}

// A fake Assetto Corsa installation in a temporary folder. GoogleTest builds a new fixture object
// for each test, so lines planted by one test are not seen by another.
struct AcFixture : ::testing::Test {
  test_kit::TempDir dir{"pf_track_map"};
  fs::path install;
  fs::path tracks;
  void SetUp() override {
    auto lib = test_kit::ac::make_fake_steam_library(dir.path());
    install = lib.install_dir;
    tracks = install / "content" / "tracks";
  }
  // Puts a line where the search looks for it, in the "ai" folder of a track or of one of its
  // layouts. Callers pass folders that may not exist yet and count on them being created.
  void write_ai(const fs::path& folder, const std::string& bytes) {
    test_kit::ac::write_file(folder / "ai" / "fast_lane.ai", bytes);
  }
  // The point count n doubles as the file's identity in the search tests. With `detail` false the
  // file ends after the positions and carries no track widths.
  std::string circle(std::size_t n, bool detail = true) {
    return test_kit::ac::encode_fast_lane(test_kit::ac::circle_fast_lane(n, 1000.0), detail);
  }
};

TEST_F(AcFixture, AiLineOfAClosedTrackGivesCentreAndBothEdges) {
  // The id names the track's folder while the name differs from it, so the 64 points of the kit's
  // magione line are reached through the id.
  auto map = find_ac_track_map_in(install, "Autodromo", std::string_view("magione"), std::nullopt);
  ASSERT_EQ(map.source, TrackMapSource::AiSpline);
  // The sizes are asserted, not just expected, because the loop below indexes all three lists up
  // to 64.
  ASSERT_EQ(map.centerLine.size(), 64u);
  ASSERT_EQ(map.leftEdge.size(), 64u);
  ASSERT_EQ(map.rightEdge.size(), 64u);
  EXPECT_GT(map.trackLength, 900.0f);
  // Edges lie 6 m and 5 m from the line, on opposite sides.
  for (std::size_t i = 0; i < 64; ++i) {
    auto d = [&](TrackPoint a) {
      return std::hypot(a.x - map.centerLine[i].x, a.y - map.centerLine[i].y);
    };
    EXPECT_NEAR(d(map.leftEdge[i]) + d(map.rightEdge[i]), 11.0f, 0.05f) << i;
    // The sum above would also hold with both edges on the same side. The distance between them
    // settles it: 6 + 5 = 11 m on opposite sides, but only 1 m on the same side.
    EXPECT_NEAR(
        std::hypot(map.leftEdge[i].x - map.rightEdge[i].x, map.leftEdge[i].y - map.rightEdge[i].y),
        11.0f, 0.05f);
  }
  // Without detail records the edges sit on the line.
  write_ai(tracks / "plain", circle(10, false));
  auto plain = find_ac_track_map_in(install, "plain", std::nullopt, std::nullopt);
  // Missing widths still give one edge point per centre point, unlike the one-point line below,
  // which has no edges at all.
  ASSERT_EQ(plain.leftEdge.size(), 10u);
  EXPECT_EQ(plain.leftEdge[3], plain.centerLine[3]);
  // One point: a one-point centre line and no edges.
  write_ai(tracks / "dot", circle(1));
  auto dot = find_ac_track_map_in(install, "dot", std::nullopt, std::nullopt);
  EXPECT_EQ(dot.centerLine.size(), 1u);
  EXPECT_TRUE(dot.leftEdge.empty());
}

TEST_F(AcFixture, LayoutAndCandidateOrder) {
  const fs::path t = tracks / "ks_vallelunga";
  write_ai(t / "club", circle(11));
  write_ai(t, circle(12));
  fs::create_directories(t / "extended");  // a layout without an AI line
  // Returns the number of centre points, which identifies the file that was read; 0 means the
  // empty map.
  auto count = [&](std::string_view name, std::optional<std::string_view> id,
                   std::optional<std::string_view> layout) {
    return find_ac_track_map_in(install, name, id, layout).centerLine.size();
  };
  // A layout folder that exists is final even when it holds no line, so "extended" gives 0 and not
  // the track's 12. Only a layout without a folder falls back to the track's own line.
  EXPECT_EQ(count("ks_vallelunga", std::nullopt, "club"), 11u);
  EXPECT_EQ(count("ks_vallelunga", std::nullopt, "extended"), 0u);  // chosen, then no file
  EXPECT_EQ(count("ks_vallelunga", std::nullopt, "missing"), 12u);  // the track's own line
  EXPECT_EQ(count("ks_vallelunga", std::string_view("nope"), std::nullopt), 12u);  // by name
  // With neither name nor id there is no folder to look in; the search must not settle on the
  // tracks folder itself.
  EXPECT_EQ(count("", std::nullopt, std::nullopt), 0u);
  // Only a layout has a line: the first layout with one.
  write_ai(tracks / "only_layouts" / "gp", circle(13));
  // A layout folder without a line is passed over here, since no layout was asked for.
  fs::create_directories(tracks / "only_layouts" / "empty");
  EXPECT_EQ(count("only_layouts", std::nullopt, std::nullopt), 13u);
  // A truncated or hostile file gives the empty map.
  std::string bytes = circle(20);
  // 16 header bytes, five whole points of 20 bytes and 7 bytes of the sixth, while the header
  // still announces 20 points. The five complete points must not be returned as a shorter line.
  write_ai(tracks / "cut", bytes.substr(0, 16 + 5 * 20 + 7));  // inside the points
  EXPECT_EQ(find_ac_track_map_in(install, "cut", std::nullopt, std::nullopt).source,
            TrackMapSource::None);
  std::string hostile = bytes.substr(0, 16);
  // Bytes 4 to 7 hold the point count. All four set to 0x7f make 2139062143, which is positive, so
  // a test for negative counts does not catch it, and multiplied by 20 bytes per point it no
  // longer fits in 32 bits.
  hostile[4] = '\x7f';  // a count far beyond the bytes there
  hostile[5] = hostile[6] = hostile[7] = '\x7f';
  write_ai(tracks / "hostile", hostile);
  EXPECT_EQ(count("hostile", std::nullopt, std::nullopt), 0u);
}

TEST_F(AcFixture, NamesThatAreNotOnePlainComponentFindNothing) {
  // Lines planted where a traversal would land: the content folder and the install folder.
  write_ai(install / "content", circle(21));
  // Without these planted files the cases below would pass merely because nothing was there to
  // read. From the tracks folder, ".." leads to the 21-point line, "." to this one and "../.." to
  // the 23-point one.
  write_ai(install / "content" / "tracks", circle(22));
  write_ai(install, circle(23));
  write_ai(tracks / "real" / "gp", circle(24));
  struct Case {
    std::string name;
    std::optional<std::string> layout;
  };
  // The name with a NUL needs its explicit length of 5; built from the literal alone it would stop
  // at "re". "real/gp" points at a line that does exist, so it shows that a separator is refused
  // even inside the tracks folder.
  const std::vector<Case> cases = {
      {"..", std::nullopt},       {".", std::nullopt},
      {"../..", std::nullopt},    {"real/gp", std::nullopt},
      {"real\\gp", std::nullopt}, {std::string("re\0al", 5), std::nullopt},
      {"/abs", std::nullopt},     {"C:", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_ac_track_map_in(install, c.name, std::nullopt, std::nullopt).source,
              TrackMapSource::None)
        << c.name;
    // The same text given as the id, beside the name "x", which has no folder and so cannot supply
    // a map of its own.
    EXPECT_EQ(find_ac_track_map_in(install, "x", std::string_view(c.name), std::nullopt).source,
              TrackMapSource::None)
        << c.name;
  }
  // An unsafe layout is ignored; the track's own search goes on inside its folder.
  for (std::string_view layout : {"..", "../..", "gp/..", "."}) {
    // "real" has no line of its own, so 24 points mean its "gp" layout was found by the ordinary
    // search. Following ".." would give 22 points and "../.." 21, while "gp/.." and "." would
    // choose the track folder itself and give none.
    auto map = find_ac_track_map_in(install, "real", std::nullopt, layout);
    EXPECT_EQ(map.centerLine.size(), 24u) << layout;
  }
}

TEST(NativeTrackMap, OnlyTheFourAssettoCorsaNames) {
  // Spelling and case both count: "AC" is refused although "ac" is a name the application accepts.
  for (std::string_view sim : {"AC", "assettocorsa", "lmu", ""}) {
    EXPECT_EQ(get_native_track_map(sim, "magione", std::nullopt, std::nullopt).source,
              TrackMapSource::None);
  }
}

TEST(WidthTrackMap, RejectsWhatCannotMakeAMap) {
  EXPECT_FALSE(build_track_map_from_width(circle_samples(500, 200, 0, 0), 1000));  // no width
  // One sample short of the minimum of 100, which the next case meets exactly.
  EXPECT_FALSE(build_track_map_from_width(circle_samples(99, 200, 0, 600), 1000));
  auto hundred = build_track_map_from_width(circle_samples(100, 200, 0, 600), 1234);
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->centerLine.size(), 100u);
  // The length is the caller's value passed through, not measured: the 200 m circle is about 1257
  // m round.
  EXPECT_EQ(hundred->trackLength, 1234.0f);
  EXPECT_EQ(hundred->source, TrackMapSource::TelemetryWidth);
  // Pit and standing samples are dropped: too few remain.
  auto pits = circle_samples(150, 200, 0, 600);
  // 60 of 150 samples in the pits leave 90, and the standing one leaves 89, below the 100 needed.
  for (std::size_t i = 0; i < 60; ++i) pits[i].flags |= as::kFlagInPits;
  pits[60].speedKmh = 0;
  EXPECT_FALSE(build_track_map_from_width(pits, 1000));
  // 12.5 m off a 10 m half-width is dropped, 12 m stays.
  auto wide = circle_samples(100, 200, -1200, 1000);
  EXPECT_TRUE(build_track_map_from_width(wide, 1000));
  wide[50].pathLateral = -1250;
  EXPECT_FALSE(build_track_map_from_width(wide, 1000));
}

TEST(WidthTrackMap, CentreFollowsThePathAndEdgesTheWidth) {
  // Two laps a quarter step apart interleave; thinning keeps one sample per 0.0005 of a lap.
  auto laps = circle_samples(1000, 200, 300, 600);
  // Samples of one lap are 0.001 apart, so the shift of 0.00025 puts each one of this lap close
  // behind its partner in the first. Each such pair falls within one 0.0005 step, and 2000 samples
  // thin to about 1000.
  auto second = circle_samples(1000, 200, 300, 600, 0.00025f);
  // The second lap is appended whole, so partners sit 1000 entries apart and the builder has to
  // bring them together by lap position.
  laps.insert(laps.end(), second.begin(), second.end());
  auto two = build_track_map_from_width(laps, 1256);
  ASSERT_TRUE(two);
  EXPECT_LE(two->centerLine.size(), 1000u);
  EXPECT_GE(two->centerLine.size(), 990u);
  // One lap with the car 3 m left of centre; the outline is the 200 m circle, 6 m either side.
  auto lap = circle_samples(1500, 200, 300, 600);
  lap[700].worldX += 500;  // a single jump is removed
  auto map = build_track_map_from_width(lap, 1256);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->centerLine.size(), 1499u);  // below 2000 points: step 1
  ASSERT_EQ(map->leftEdge.size(), map->centerLine.size());
  // The first and last ten points are left unchecked, so nothing is fixed here about the shape at
  // the join of the lap. Adding 10 to i rather than subtracting it from the size avoids unsigned
  // wrap-around on a short line.
  for (std::size_t i = 10; i + 10 < map->centerLine.size(); ++i) {
    const auto c = map->centerLine[i];
    EXPECT_NEAR(std::hypot(c.x, c.y), 200.0f, 0.5f) << i;
    const auto l = map->leftEdge[i];
    const auto r = map->rightEdge[i];
    EXPECT_NEAR(std::hypot(l.x, l.y), 206.0f, 0.5f) << i;
    EXPECT_NEAR(std::hypot(r.x, r.y), 194.0f, 0.5f) << i;
  }
}

TEST(TrackMapLaps, MiddleThreeOfTheFirstNonEmptyClass) {
  auto laps_of = [](std::initializer_list<as::LapTime> l) { return std::vector<as::LapTime>(l); };
  using V = std::vector<std::int32_t>;
  EXPECT_EQ(track_map_lap_choice(laps_of({lap_of(1, true), lap_of(2, true), lap_of(3, true),
                                          lap_of(4, true), lap_of(5, true)})),
            (V{2, 3, 4}));
  // An even count leans towards the later laps: index 6 / 2 = 3 with one lap either side gives 3,
  // 4, 5, where five laps give index 2 and laps 2, 3, 4.
  EXPECT_EQ(track_map_lap_choice(laps_of({lap_of(1, true), lap_of(2, true), lap_of(3, true),
                                          lap_of(4, true), lap_of(5, true), lap_of(6, true)})),
            (V{3, 4, 5}));
  auto out = lap_of(1, true);
  out.isOutLap = true;
  // With nothing better to choose from, an out lap and a lap begun part-way are still used, and
  // fewer than three laps come back as they are.
  EXPECT_EQ(track_map_lap_choice(laps_of({out, lap_of(2, true, R"({"startedMidLap":true})")})),
            (V{1, 2}));
  // Off-track valid laps: the valid class; the text "true" is not the boolean.
  EXPECT_EQ(track_map_lap_choice(laps_of({lap_of(1, false), lap_of(2, true, R"({"offTrack":true})"),
                                          lap_of(3, true, R"({"offTrack":true})")})),
            (V{2, 3}));
  // Metadata that is not JSON must not make the choice fail; the invalid lap 2 is simply passed
  // over for lap 1.
  EXPECT_EQ(track_map_lap_choice(laps_of(
                {lap_of(1, true, R"({"startedMidLap":"true"})"), lap_of(2, false, "not json")})),
            (V{1}));
  EXPECT_TRUE(track_map_lap_choice({}).empty());
}

TEST(TrackMapFromTelemetry, StoredLapsOfARealDatabase) {
  // Has to come before the telemetry root is asked for, and being declared first it also outlives
  // the store that keeps its files there.
  test::TempHome home;  // the telemetry folder lives under the private home
  auto root = as::telemetry_root();
  ASSERT_TRUE(root);
  auto opened = as::open_activity_db_at(home.root() / "activities.db", as::ActivitySource::Hangar);
  ASSERT_TRUE(opened) << opened.error().text();
  auto store = make_database_store(std::move(*opened));
  StoreProvider provider = [store] { return store; };

  as::RaceSession session;
  session.id = "s1";
  session.sim = as::Simulator::LeMansUltimate;
  session.trackName = "Circle";
  // The session row and its telemetry come first; the laps and samples below refer to them by
  // "s1", the session id that lap_of also writes.
  ASSERT_TRUE(store->upsert_session(session));
  ASSERT_TRUE(store->init_session_telemetry("s1"));
  for (std::int32_t n = 1; n <= 5; ++n) {
    auto lap = lap_of(n, true);
    // The row is stored for lap 3 as well, so the choice among five laps is still 2, 3, 4 and one
    // chosen lap has no file to read.
    ASSERT_TRUE(store->upsert_lap(lap));
    // Lap 3's file is left unwritten: the other chosen laps make the map.
    if (n == 3) continue;
    for (auto s : circle_samples(600, 150, 0, 500)) {
      // circle_samples leaves the lap number unset, so each sample gets the number its file is
      // flushed under.
      s.lap = static_cast<std::uint16_t>(n);
      ASSERT_TRUE(store->push_sample("s1", s));
    }
    ASSERT_TRUE(store->flush_lap_file("s1", n));
  }
  auto map = get_track_map_from_telemetry(provider, "s1", 942.0f);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->source, TrackMapSource::TelemetryWidth);
  EXPECT_EQ(map->trackLength, 942.0f);
  // Laps 2 and 4 hold the same 600 lap positions, which thinning merges, so about 600 points are
  // expected and not 1200.
  EXPECT_GT(map->centerLine.size(), 500u);

  // No laps: the empty map carrying the length; no store: the error.
  auto none = get_track_map_from_telemetry(provider, "other", 5000);
  ASSERT_TRUE(none);
  // Comparing the JSON covers all the written fields at once, the length of 5000 included.
  EXPECT_EQ(track_map_json(*none), track_map_json(empty_track_map(5000)));
  EXPECT_EQ(get_track_map_from_telemetry([] { return std::shared_ptr<RecorderStore>(); }, "s1", 1)
                .error(),
            "Store not initialized");
}

}  // namespace
}  // namespace pacefold

namespace pacefold {
namespace {

// Copies the integer's bytes in the machine's own order, which matches the file format on
// little-endian machines.
std::string le32(std::int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

TEST(AiLineDump, SixteenBytesAndAFileWithDetailRecords) {
  // With 4 points, a header of 8 leaves 8 bytes or 2 per point and one of 12 leaves 4 or 1 per
  // point; both divide evenly and are listed. The positions would end at 16 + 4 * 20 = 96, past
  // the file, so no bytes are shown after them. The integer 7 read as a float is so tiny that it
  // prints as 0.0000.
  const std::string sixteen = le32(7) + le32(4) + le32(0) + le32(0);
  EXPECT_EQ(dump_ai_line_bytes(sixteen),
            "File size: 16 bytes\n"
            "Header: version=7, points=4, field3=0, field4=0\n"
            "  header=8 → per_point=2 EXACT\n"
            "  header=12 → per_point=1 EXACT\n"
            "Pos section ends at offset 96\n"
            "Last 40 bytes (from offset 0):\n"
            "  +0: f32=0.0000 i32=7\n"
            "  +4: f32=0.0000 i32=4\n"
            "  +8: f32=0.0000 i32=0\n"
            "  +12: f32=0.0000 i32=0\n");
  EXPECT_EQ(dump_ai_line_bytes("short"), "File size: 5 bytes\nFile too small\n");
  std::string big = le32(7) + le32(1000) + le32(0) + le32(0);
  // The file is 16 + 20000 + 4 + 72000 = 92020 bytes. Taking 20 as the header leaves 92 bytes for
  // each of 1000 points, 20 of position and 72 of detail, while 16 leaves a remainder and is not
  // listed. The second count sits at 16 + 1000 * 20 = 20016, where the dump shows it.
  big += std::string(20000, '\0') + le32(1000) + std::string(72000, '\0');
  const auto text = dump_ai_line_bytes(big);
  EXPECT_NE(text.find("Header: version=7, points=1000"), std::string::npos);
  EXPECT_NE(text.find("  header=20 → per_point=92 EXACT\n"), std::string::npos);
  EXPECT_EQ(text.find("  header=16"), std::string::npos);
  EXPECT_NE(text.find("Pos section ends at offset 20016\nAfter pos section:\n  +0: f32=0.0000 "
                      "i32=1000\n"),
            std::string::npos);
  // A hostile count never reads past the file.
  for (std::int32_t count : {-1, -2147483647 - 1, 2147483647}) {
    // The file is 16 + 30 = 46 bytes, so its last 40 begin at offset 6 whatever the count says.
    auto hostile = le32(7) + le32(count) + le32(0) + le32(0) + std::string(30, '\0');
    EXPECT_NE(dump_ai_line_bytes(hostile).find("Last 40 bytes (from offset 6)"), std::string::npos);
  }
}

TEST_F(AcFixture, DebugDumpFindsTheLineAndListsNothingOutside) {
  auto found = debug_track_map_in(install, "magione", std::nullopt);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix;
  // the installation path after it differs from run to run.
  EXPECT_EQ(found.rfind("Track: magione\nConfig: None\nAC Install: ", 0), 0u) << found;
  EXPECT_NE(found.find("Spline file: "), std::string::npos);
  EXPECT_NE(found.find("Header: version=7, points=64"), std::string::npos);
  // Without an installation the dump ends after three lines. Quotes and line breaks in the layout
  // are escaped, so a value cannot add lines of its own to the report.
  EXPECT_EQ(debug_track_map_in(std::nullopt, "x", std::string_view("a\"b")),
            "Track: x\nConfig: Some(\"a\\\"b\")\nAC Install: NOT FOUND\n");
  EXPECT_EQ(debug_track_map_in(std::nullopt, "x", std::string_view("a\nb")),
            "Track: x\nConfig: Some(\"a\\nb\")\nAC Install: NOT FOUND\n");
  write_ai(install / "content", circle(5));
  auto outside = debug_track_map_in(install, "..", std::nullopt);
  // The content folder does exist and holds a line, yet ".." is reported as absent and its
  // subfolders are not listed.
  EXPECT_NE(outside.find("(exists: false)\nBase path tried: "), std::string::npos) << outside;
  EXPECT_EQ(outside.find("Subdirectories:"), std::string::npos);
  EXPECT_NE(outside.find("Spline file NOT FOUND\n"), std::string::npos);
  fs::create_directories(tracks / "bare" / "gp");
  auto bare = debug_track_map_in(install, "bare", std::string_view(""));
  // A real track folder is listed even when it yields no line, and each layout says whether it has
  // an "ai" folder.
  EXPECT_NE(bare.find("Subdirectories:\n  gp (has ai: false)\nSpline file NOT FOUND\n"),
            std::string::npos)
      << bare;
}

}  // namespace
}  // namespace pacefold
