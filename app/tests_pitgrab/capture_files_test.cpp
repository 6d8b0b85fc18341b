/*
 * Checks the two files a captured lap leaves on disk, binary telemetry and JSON metadata, and the
 * session names used in the latter. The telemetry tests encode made-up samples, then look at the
 * raw header, the decompressed payload and, for the longer lap, the samples read back through the
 * activity store. The metadata tests share one sample record: its exact text is compared first,
 * then fields are changed to reach nulls, control characters and invalid UTF-8. Write errors are
 * provoked with a missing folder, which neither writer creates.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "activity_store/telemetry_file/container.hpp"
#include "pacefold/pitgrab/capture_file.hpp"
#include "pacefold/pitgrab/lap_metadata.hpp"
#include "pitgrab_test_support.hpp"

namespace {

using namespace pacefold::pitgrab;
using activity_store::TelemetrySample;

// Samples are 1/60 s apart and trackPct climbs from 0 to just under 1. For n = 1234 the last one,
// i = 1233, has time 20.55 s and speed 100 + 33 = 133. The two negative fields are there so that
// the byte checks can see how signed values are stored.
std::vector<TelemetrySample> lap_of(std::size_t n) {
  std::vector<TelemetrySample> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i].sessionTime = static_cast<float>(i) / 60.0f;
    samples[i].trackPct = static_cast<float>(i) / static_cast<float>(n);
    samples[i].lap = 3;
    samples[i].steering = -100;
    samples[i].pathLateral = -2;
    samples[i].speedKmh = static_cast<std::uint16_t>(100 + i % 200);
  }
  return samples;
}

TEST(CaptureFile, HeaderPayloadAndReadBack) {
  pitgrab_test::TempFolder tmp;
  const auto path = tmp.path() / "lap.bin";
  { std::ofstream(path) << std::string(100000, 'x'); }  // replaced, not appended to
  // 1234 is 0x04D2, so the sample count shows up as the bytes D2 04, low byte first, in both
  // header and payload.
  const auto samples = lap_of(1234);
  ASSERT_TRUE(encode_unsigned_telemetry_file(path, samples));

  const std::string bytes = pitgrab_test::read_file(path);
  ASSERT_GT(bytes.size(), 16u);
  const std::string header = bytes.substr(0, 16);
  // The length of 16 is needed because the literal holds zero bytes, at the first of which a plain
  // C string would end.
  EXPECT_EQ(header, std::string("DMTM\x05\x01\x3C\x00\xD2\x04\x00\x00\x00\x00\x00\x00", 16));
  const std::vector<std::uint8_t> frame(bytes.begin() + 16, bytes.end());
  auto plain = activity_store::decompress_payload(frame, 1 << 20);
  ASSERT_TRUE(plain);
  // The payload is an 8-byte count followed by 41 bytes a sample: 8 + 41 * 1234 = 50602.
  ASSERT_EQ(plain->size(), 8 + 41 * 1234u);
  EXPECT_EQ((*plain)[0], 0xD2);
  EXPECT_EQ((*plain)[1], 0x04);
  // The 8 skips the count and 17 is the offset within the first sample. As a signed byte, -100 is
  // 256 - 100 = 156, or 0x9C.
  EXPECT_EQ((*plain)[8 + 17], 0x9C) << "steering -100";
  EXPECT_EQ((*plain)[8 + 37], 0xFE) << "pathLateral -2, low byte";
  EXPECT_EQ((*plain)[8 + 38], 0xFF);

  auto back = activity_store::read_telemetry_file(path);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), samples.size());
  // Compares bit patterns, so a float that came back merely close would fail.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_TRUE((*back)[i].same_bits(samples[i]));
}

TEST(CaptureFile, OneSampleAndIoErrors) {
  pitgrab_test::TempFolder tmp;
  ASSERT_TRUE(encode_unsigned_telemetry_file(tmp.path() / "one.bin", lap_of(1)));
  const std::string bytes = pitgrab_test::read_file(tmp.path() / "one.bin");
  auto plain = activity_store::decompress_payload(
      std::vector<std::uint8_t>(bytes.begin() + 16, bytes.end()), 1 << 20);
  ASSERT_TRUE(plain);
  // The smallest lap confirms the layout: 8 bytes of count and 41 for the one sample.
  EXPECT_EQ(plain->size(), 49u);

  auto failed = encode_unsigned_telemetry_file(tmp.path() / "missing" / "x.bin", lap_of(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), activity_store::StoreError::Kind::Io);
  EXPECT_EQ(failed.error().detail(), pitgrab_test::missing_folder_error());
}

// Mixes the cases the encoder must tell apart: an empty car name stays "" while the track id,
// never set, becomes null, and the driver name has quotes, a line break and non-ASCII letters.
LapMetadata sample_metadata() {
  LapMetadata m;
  m.track_name = "Circuit de la Sarthe";
  m.track_length_m = 13626.0f;
  m.car_name = "";
  m.car_id = "PF_HYP_1.veh";
  m.driver_name = "Ann \"Quick\"\nSmith 日本";
  m.session_type = session_type_name(sim_bridge::SessionType::LonePractice);
  m.lap_number = 3;
  m.lap_time_seconds = 205.125;
  m.sample_count = 12000;
  m.file_name = "x-lap3-1.bin";
  // 1765800000 s after the epoch is 2025-12-15 12:00:00 UTC; the extra 250 ms appear as .250 in
  // the expected text.
  m.created_at = created_at_text(support::time::SystemTime(std::chrono::seconds(1765800000)) +
                                 std::chrono::milliseconds(250));
  m.start_track_pct = 0.05f;
  m.started_mid_lap = true;
  m.fuel_at_start_liters = 441 / 10.0;
  // A float widened to double keeps its rounding error and prints as 40.29999923706055, whereas
  // the start_track_pct float prints as a short 0.05.
  m.fuel_at_end_liters = static_cast<double>(40.3f);
  // The start value must be set before this line reads it. 44.1 - 40.29999923706055 gives the
  // 3.8000007629394545 expected below; max() keeps a lap with refuelling from going negative.
  m.fuel_used_liters = std::max(0.0, *m.fuel_at_start_liters - m.fuel_at_end_liters);
  m.incident_delta = 0;
  m.notes = {std::string(kNoteRawOnly), std::string(kNoteDeferredScoring)};
  return m;
}

// Fixes the whole layout: key order, two-space indent, ".0" on whole floating-point values and no
// line break at the end.
TEST(LapMetadataFile, ExactText) {
  EXPECT_EQ(encode_lap_metadata(sample_metadata()),
            "{\n"
            "  \"simulator\": \"lmu\",\n"
            "  \"trackName\": \"Circuit de la Sarthe\",\n"
            "  \"trackId\": null,\n"
            "  \"trackConfig\": null,\n"
            "  \"trackLengthM\": 13626.0,\n"
            "  \"carName\": \"\",\n"
            "  \"carId\": \"PF_HYP_1.veh\",\n"
            "  \"carClass\": null,\n"
            "  \"driverName\": \"Ann \\\"Quick\\\"\\nSmith 日本\",\n"
            "  \"sessionType\": \"practice\",\n"
            "  \"sessionId\": null,\n"
            "  \"lapNumber\": 3,\n"
            "  \"lapTimeSeconds\": 205.125,\n"
            "  \"sampleCount\": 12000,\n"
            "  \"fileName\": \"x-lap3-1.bin\",\n"
            "  \"createdAt\": \"2025-12-15T12:00:00.250+00:00\",\n"
            "  \"startTrackPct\": 0.05,\n"
            "  \"startedMidLap\": true,\n"
            "  \"fuelAtStartLiters\": 44.1,\n"
            "  \"fuelAtEndLiters\": 40.29999923706055,\n"
            "  \"fuelUsedLiters\": 3.8000007629394545,\n"
            "  \"incidentDelta\": 0,\n"
            "  \"notes\": [\n"
            "    \"Raw DMTM telemetry only; no DB/session-store rows written\",\n"
            "    \"Captured with deferred LMU scoring sync so lap is start-to-finish only\"\n"
            "  ]\n"
            "}");
}

TEST(LapMetadataFile, NullsControlCharactersAndWriteErrors) {
  LapMetadata m = sample_metadata();
  m.fuel_at_start_liters.reset();
  m.fuel_used_liters.reset();
  // JSON has no way to write NaN, so it has to come out as null, just like the two values that
  // were reset.
  m.fuel_at_end_liters = std::numeric_limits<double>::quiet_NaN();
  m.car_name = std::string("a\x01\b\f\t\r", 6);
  m.driver_name = "Ann \xff";  // a stray byte still leaves a valid JSON file
  const std::string text = encode_lap_metadata(m);
  EXPECT_NE(text.find("\"fuelAtStartLiters\": null,\n  \"fuelAtEndLiters\": null,\n  "
                      "\"fuelUsedLiters\": null,"),
            std::string::npos);
  EXPECT_NE(text.find(R"("carName": "a\u0001\b\f\t\r")"), std::string::npos);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8; it takes the place of the stray byte.
  EXPECT_NE(text.find("\"driverName\": \"Ann \xEF\xBF\xBD\","), std::string::npos);

  pitgrab_test::TempFolder tmp;
  ASSERT_TRUE(write_lap_metadata(tmp.path() / "m.json", m));
  EXPECT_EQ(pitgrab_test::read_file(tmp.path() / "m.json"), text);
  EXPECT_EQ(write_lap_metadata(tmp.path() / "no" / "m.json", m).error(),
            "Failed to write metadata: " + pitgrab_test::missing_folder_error());
}

TEST(SessionTypeName, EveryVariant) {
  using T = sim_bridge::SessionType;
  // Practice and LonePractice share one name, so a type cannot be recovered from the text.
  const std::vector<std::pair<T, std::string>> names = {
      {T::Unknown, "unknown"},       {T::Practice, "practice"},
      {T::Qualify, "qualify"},       {T::Race, "race"},
      {T::TimeTrial, "time_trial"},  {T::HotLap, "hotlap"},
      {T::LonePractice, "practice"}, {T::OfflineTesting, "offline_testing"},
      {T::Warmup, "warmup"}};
  for (const auto& [type, name] : names) EXPECT_EQ(session_type_name(type), name);
}

}  // namespace
