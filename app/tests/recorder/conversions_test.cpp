// Sample building and the conversions that untrusted simulator values go through.
#include "pacefold/recorder/conversions.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "pacefold/recorder/recorder_status.hpp"
#include "pacefold/recorder/side_channels.hpp"

namespace {

using namespace pacefold;
namespace sb = sim_bridge;
// Checks the pure functions between raw simulator values and what is stored or shown: number
// narrowing, sample building, session ids, track names, clock text and status JSON. Most tests
// feed a boundary or nonsense value and pin the exact result, so a change of scale, limit or
// rounding shows at once. NaN and infinity recur because a plain cast of either to an integer is
// undefined in C++; both keep their meaning when narrowed to float for the frame's fields.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values in range lose their fraction toward zero, so 254.99 gives 254 and -3.9 gives -3. Values
// outside stop at the target type's nearest limit, which is 0 for a negative number going into an
// unsigned type.
TEST(Saturate, NaNIsZeroAndInfinitiesSaturate) {
  EXPECT_EQ(saturate<std::uint16_t>(kNaN), 0);
  EXPECT_EQ(saturate<std::int8_t>(kNaN), 0);
  EXPECT_EQ(saturate<std::uint16_t>(kInf), 65535);
  EXPECT_EQ(saturate<std::int16_t>(-kInf), -32768);
  EXPECT_EQ(saturate<std::uint32_t>(-1.0), 0u);
  EXPECT_EQ(saturate<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate<std::uint8_t>(254.99), 254);
  EXPECT_EQ(saturate<std::int8_t>(-3.9), -3);
}

// One row of the table: set changes a default frame, get reads one field of the built sample. Both
// are plain function pointers, so the lambdas in the table must not capture anything. The 64-bit
// result lets signed and unsigned fields share one expected column.
struct SampleCase {
  const char* what;
  void (*set)(sb::TelemetryFrame&);
  std::int64_t (*get)(const activity_store::TelemetrySample&);
  std::int64_t expected;
};

// The limit applies before scaling for some fields: a lateral offset of -400 stops at -327 and is
// stored times 100 as -32700, and a track edge of 700 stops at 655 and becomes 65500. The edge is
// also stored without its sign, so -1.5 gives 150. Steering of 0.5 is 63.5 of 127 and drops to 63.
TEST(BuildTelemetrySample, ScalesAndClampsEveryField) {
  const SampleCase cases[] = {
      {"speed 700", [](auto& f) { f.speedKph = 700; },
       [](auto& s) -> std::int64_t { return s.speedKmh; }, 655},
      {"speed -3", [](auto& f) { f.speedKph = -3; },
       [](auto& s) -> std::int64_t { return s.speedKmh; }, 0},
      {"speed 123.9", [](auto& f) { f.speedKph = 123.9f; },
       [](auto& s) -> std::int64_t { return s.speedKmh; }, 123},
      {"speed NaN", [](auto& f) { f.speedKph = float(kNaN); },
       [](auto& s) -> std::int64_t { return s.speedKmh; }, 0},
      {"fuel 12.34", [](auto& f) { f.fuelLiters = 12.34f; },
       [](auto& s) -> std::int64_t { return s.fuelDl; }, 123},
      {"fuel 7000", [](auto& f) { f.fuelLiters = 7000; },
       [](auto& s) -> std::int64_t { return s.fuelDl; }, 65535},
      {"fuel inf", [](auto& f) { f.fuelLiters = float(kInf); },
       [](auto& s) -> std::int64_t { return s.fuelDl; }, 65535},
      {"gear 12", [](auto& f) { f.gear = 12; }, [](auto& s) -> std::int64_t { return s.gear; }, 10},
      {"gear -2", [](auto& f) { f.gear = -2; }, [](auto& s) -> std::int64_t { return s.gear; }, -1},
      {"steering -1.5", [](auto& f) { f.steering = -1.5f; },
       [](auto& s) -> std::int64_t { return s.steering; }, -127},
      {"steering 0.5", [](auto& f) { f.steering = 0.5f; },
       [](auto& s) -> std::int64_t { return s.steering; }, 63},
      {"latG 13", [](auto& f) { f.latG = 13; }, [](auto& s) -> std::int64_t { return s.latG; },
       127},
      {"latG -0.05", [](auto& f) { f.latG = -0.05f; },
       [](auto& s) -> std::int64_t { return s.latG; }, 0},
      {"rpm NaN", [](auto& f) { f.rpm = float(kNaN); },
       [](auto& s) -> std::int64_t { return s.rpm; }, 0},
      {"pathLateral 4.25", [](auto& f) { f.pathLateral = 4.25f; },
       [](auto& s) -> std::int64_t { return s.pathLateral; }, 425},
      {"pathLateral -400", [](auto& f) { f.pathLateral = -400.0f; },
       [](auto& s) -> std::int64_t { return s.pathLateral; }, -32700},
      {"trackEdge -1.5", [](auto& f) { f.trackEdge = -1.5f; },
       [](auto& s) -> std::int64_t { return s.trackEdge; }, 150},
      {"trackEdge 700", [](auto& f) { f.trackEdge = 700.0f; },
       [](auto& s) -> std::int64_t { return s.trackEdge; }, 65500},
      {"trackEdge NaN", [](auto& f) { f.trackEdge = float(kNaN); },
       [](auto& s) -> std::int64_t { return s.trackEdge; }, 0},
      {"replay -5", [](auto& f) { f.replayFrame = -5; },
       [](auto& s) -> std::int64_t { return s.replayFrame; }, 0},
      {"pits with limiter",
       [](auto& f) {
         // These two together give exactly 0x40 + 0x02; the 0x01 of the next case is absent here.
         f.inPits = true;
         f.pitLimiter = true;
       },
       [](auto& s) -> std::int64_t { return s.flags; }, 0x42},
      {"abs and invalid lap",
       [](auto& f) {
         // Two fields set, yet three bits result: 0x80 + 0x08 + 0x01 = 0x89. Flags therefore
         // cannot be read as one bit per field set.
         f.absActive = true;
         f.lapInvalid = true;
       },
       [](auto& s) -> std::int64_t { return s.flags; }, 0x89},
  };
  for (const auto& c : cases) {
    // A fresh frame for each row keeps one case's values out of the next.
    sb::TelemetryFrame f;
    c.set(f);
    EXPECT_EQ(c.get(build_telemetry_sample(f, 3, 0.0)), c.expected) << c.what;
  }
}

// The tyre byte holds the temperature less 50: 85.4 becomes 35.4 and is stored as 35, while 400
// becomes 350 and stops at 255. A stored 0 can thus mean a cold tyre, no reading or NaN.
TEST(BuildTelemetrySample, LapAndTyreTemperature) {
  sb::TelemetryFrame f;
  EXPECT_EQ(build_telemetry_sample(f, -4, 0).lap, 0);
  EXPECT_EQ(build_telemetry_sample(f, 70000, 0).lap, 65535);
  EXPECT_EQ(build_telemetry_sample(f, 1, 0).tireTempAvg, 0);
  EXPECT_EQ(build_telemetry_sample(f, 1, 85.4).tireTempAvg, 35);
  EXPECT_EQ(build_telemetry_sample(f, 1, 400).tireTempAvg, 255);
  EXPECT_EQ(build_telemetry_sample(f, 1, kNaN).tireTempAvg, 0);
}

TEST(SessionIds, OnlyOnePlainComponentNamesAFolder) {
  for (const char* ok : {"abc", "LMU-2026.12.15_1", "a.b"})
    EXPECT_TRUE(is_safe_session_id(ok)) << ok;
  // Each entry could leave the folder, name a drive or stream, or hold a character outside the
  // accepted set. Dots are fine inside a name, but "." and ".." alone are not. The trailing
  // newline guards against a check that stops at the line's end.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x", "a b", "é", "x\n"}) {
    EXPECT_FALSE(is_safe_session_id(bad)) << bad;
  }
  EXPECT_FALSE(is_safe_session_id(std::string(129, 'a')));
  const auto id = new_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 follows eight digits, a hyphen, four digits and a hyphen: it is the UUID's version
  // digit.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, new_uuid_v4());
}

// With both names blank, the simulator's name plus "Track" fills both. With only a display name,
// the name is taken from it, trimmed.
TEST(TrackDefaults, BlankNamesAreFilled) {
  sb::SessionInfo s;
  s.track.name = "  ";
  apply_track_defaults(s, sb::Simulator::ForzaHorizon6);
  EXPECT_EQ(s.track.name, "Forza Horizon 6 Track");
  EXPECT_EQ(s.track.displayName, "Forza Horizon 6 Track");
  sb::SessionInfo t;
  t.track.displayName = "  Spa ";
  apply_track_defaults(t, sb::Simulator::IRacing);
  EXPECT_EQ(t.track.name, "Spa");
}

TEST(TimeOfDay, RoundsAndWraps) {
  EXPECT_EQ(time_of_day_text(3725.0f), "01:02");
  // This is 23:59:59.6, which rounds up to a full day and wraps to midnight instead of showing
  // 24:00.
  EXPECT_EQ(time_of_day_text(86399.6f), "00:00");
  EXPECT_EQ(time_of_day_text(-5.0f), "");
  EXPECT_EQ(time_of_day_text(float(kNaN)), "");
  EXPECT_EQ(time_of_day_text(std::nullopt), "");
}

TEST(RecorderStatusJson, DefaultHasAllFourteenKeysInOrder) {
  // The whole text is compared, so adding, renaming or reordering a key fails here. Unset values
  // appear as null instead of being left out.
  EXPECT_EQ(to_json_text(RecorderStatus{}),
            R"({"state":"idle","simName":null,"sessionId":null,"trackName":null,)"
            R"("trackInternalId":null,"carName":null,"carInternalId":null,"currentLap":0,)"
            R"("lapsRecorded":0,"samplesBuffered":0,"warnings":[],"acInstallDir":null,)"
            R"("isReplay":false,"recordReplays":false})");
  RecorderStatus s;
  s.state = RecordingState::WaitingForSession;
  // The warning is three characters, a"b; the raw string expected below contains the backslash
  // that JSON escaping adds.
  s.warnings = {"a\"b"};
  EXPECT_NE(to_json_text(s).find(R"("state":"waitingForSession")"), std::string::npos);
  EXPECT_NE(to_json_text(s).find(R"("warnings":["a\"b"])"), std::string::npos);
}

// The slow-rate samples are grouped by lap beside the lap records, so they carry the recorder's
// lap number; the game's own counter may count from 0 where the records count from 1.
TEST(BuildExtendedSample, CarriesTheRecordersLapNumber) {
  struct Case {
    std::int32_t frame_lap;
    std::optional<std::int32_t> recorder_lap;
    std::uint16_t lap;
  };
  // A recorder lap wins over the frame's, as 1 does over 0 in the first case; without one, the
  // frame's 3 is used.
  for (const Case c : {Case{0, 1, 1}, Case{4, 5, 5}, Case{3, std::nullopt, 3}, Case{-1, 0, 0}}) {
    sb::ExtendedTelemetry x;
    sb::TelemetryFrame f;
    f.lap = c.frame_lap;
    ExtendedInputs in;
    // The inputs only point at the telemetry and the frame, so both must outlive the build call.
    in.extended = &x;
    in.frame = &f;
    in.lap = c.recorder_lap;
    EXPECT_EQ(build_extended_sample(in).lap, c.lap) << c.frame_lap;
  }
}

// Fuel in the slow-rate sample rounds to its unit as the lap's does: 48.8 l arrives as
// 487.99999 dl, and the 0.6 l burned from 48.8 l to 48.2 l as 59.9998 cl.
TEST(BuildExtendedSample, FuelRoundsToItsUnit) {
  sb::ExtendedTelemetry x;
  sb::TelemetryFrame f;
  f.fuelLiters = 48.8f;
  ExtendedInputs in;
  in.extended = &x;
  in.frame = &f;
  // Subtracting the two float readings brings in their rounding error, which a literal 0.6 would
  // not show.
  in.fuel_used_l = double(48.8f) - double(48.2f);
  const auto s = build_extended_sample(in);
  // Cutting off the fraction would give 487 here and 59 below.
  EXPECT_EQ(s.fuelDl, 488);
  EXPECT_EQ(s.fuelUsedCl, 60);
}

}  // namespace
