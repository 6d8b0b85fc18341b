// The extended and standings records and their files.
#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/extended_file.hpp"
#include "activity_store/telemetry_file/standings_file.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

// Pins the byte layout of extended and standings records in memory, then writes the same records
// to session files and reads them back. The early tests check offsets, unit conversions and the
// refusal of damaged payloads, with no files involved. The SessionFiles tests then go through
// headers, compression and digests on disk, first with genuine data and then with payloads that
// promise or inflate to too much. The last test holds the record-at-a-time streams to the
// whole-file readers, which serve as the reference for both records and error texts.
TEST(ExtendedRecord, SeventyEightBytesAtTheirOffsets) {
  ExtendedSample s;
  s.sessionTime = 1.0f;
  // The two bytes differ so that a swapped byte order shows: little-endian 0x0102 must put 0x02 at
  // offset 4.
  s.lap = 0x0102;
  s.tireTemps = {1, 2, 3, 4};
  s.tirePressures = {0x1112, 0, 0, 0x2122};
  s.suspensionTravel = {-1, 0, 0, 0};
  s.rideHeightFront = 0x3132;
  s.fuelUsedCl = 0x4142;
  s.waterTemp = 0x51;
  s.energyMode = 0x57;
  s.incidents = 0x6162;
  s.incidentLimit = 0x7172;
  s.trackTemp = 0x81;
  s.carsInSession = 0x99;
  const Bytes b = encode_extended_samples(std::vector{s});
  ASSERT_EQ(b.size(), 8 + kExtendedRecordSize);
  // The payload opens with an 8-byte record count, so offsets in r are relative to the first
  // record.
  const std::uint8_t* r = b.data() + 8;
  EXPECT_EQ(r[3], 0x3F);  // 1.0f
  EXPECT_EQ(r[4], 0x02);
  EXPECT_EQ(r[10], 1);
  EXPECT_EQ(r[13], 4);
  EXPECT_EQ(r[26], 0x12);
  EXPECT_EQ(r[33], 0x21);
  // -1 as a signed 16-bit value is 0xFFFF, so both bytes of the first suspension value are 0xFF.
  EXPECT_EQ(r[42], 0xFF);
  EXPECT_EQ(r[43], 0xFF);
  EXPECT_EQ(r[50], 0x32);
  EXPECT_EQ(r[56], 0x42);
  EXPECT_EQ(r[58], 0x51);
  EXPECT_EQ(r[64], 0x57);
  // A two-byte field starts at an odd offset here: the record is packed, and padding would shift
  // everything after energyMode.
  EXPECT_EQ(r[65], 0x62);
  EXPECT_EQ(r[67], 0x72);
  EXPECT_EQ(r[69], 0x81);
  EXPECT_EQ(r[77], 0x99);
  auto back = decode_extended_samples(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), s);
  EXPECT_FALSE(decode_extended_samples(Bytes(b.begin(), b.end() - 1)));
  // Seven bytes cannot even hold the count.
  EXPECT_FALSE(decode_extended_samples(Bytes(7, 0)));
}

// A payload cut short names what is missing, and a count larger than the bytes allow is refused
// before anything is allocated.
TEST(SampleSequences, ShortPayloadsAreNamedErrors) {
  const Bytes too_short(7, 0);
  Bytes count_of_two(8, 0);
  // Two records are promised but 50 bytes follow. One 41-byte sample would fit, yet the decoder
  // must refuse the whole payload rather than return that one.
  count_of_two[0] = 2;
  count_of_two.resize(8 + 50);
  EXPECT_EQ(decode_samples(too_short).error(),
            "unexpected end of input: 7 bytes, the sample count needs 8");
  EXPECT_EQ(decode_extended_samples(too_short).error(),
            "unexpected end of input: 7 bytes, the sample count needs 8");
  EXPECT_EQ(decode_samples(count_of_two).error(),
            "unexpected end of input: 2 samples need 82 bytes, 50 present");
  EXPECT_EQ(decode_extended_samples(count_of_two).error(),
            "unexpected end of input: 2 extended samples need 156 bytes, 50 present");
  // Neither 41 nor 78 times this count fits in 64 bits, and no record bytes follow it.
  Bytes huge(8, 0xFF);  // 2^64 - 1 records
  EXPECT_FALSE(decode_samples(huge));
  EXPECT_FALSE(decode_extended_samples(huge));
}

// Each conversion is pinned by one stored value, such as 115 for 57.5 percent or 90 for 180
// degrees; 255 marks a brake bias that is not available. The doubles are compared exactly, so a
// change in how a result is rounded can fail here too.
TEST(ExtendedRecord, StoredUnits) {
  EXPECT_FALSE(brake_bias_available(255));
  EXPECT_EQ(brake_bias_percent(115), 57.5);
  EXPECT_EQ(air_temp_celsius(0), -20.0);
  EXPECT_EQ(brake_temp_celsius(150), 600.0);
  EXPECT_EQ(oil_pressure_kpa(45), 450.0);
  EXPECT_EQ(wind_dir_degrees(90), 180.0);
  EXPECT_EQ(fuel_laps(37), 3.7);
}

TEST(StandingsRecord, BinaryFormOfADriverAndAnEntry) {
  StandingsData data;
  data.drivers.push_back(driver(5, "Al"));
  StandingsEntry e;
  e.carIdx = 5;
  e.position = 2;
  e.lapsCompleted = 0x0304;
  e.lastLapTimeMs = 90'000;
  // A negative gap checks the sign: -2100 is 0xFFFFF7CC, stored as CC F7 FF FF.
  e.gapToLeaderMs = -2100;
  e.trackPct = 32767;
  e.flags = kStandingInPits | kStandingFinished;
  e.pitStops = 1;
  data.snapshots.push_back({12.5f, {e}});
  const Bytes b = encode_standings(data);
  ASSERT_EQ(b.size(), encoded_standings_size(data));
  // drivers: count, car 5, "Al", "car5", three absent optionals, two bools, no rating, no licence
  const Bytes driver_bytes = {1, 0, 0, 0, 0, 0, 0, 0, 5,   2,   0,   0,   0, 0, 0, 0, 0, 'A', 'l',
                              4, 0, 0, 0, 0, 0, 0, 0, 'c', 'a', 'r', '5', 0, 0, 0, 0, 0, 0,   0};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + driver_bytes.size()), driver_bytes);
  // Between the drivers and the first entry lie the snapshot count (8 bytes), the snapshot's time
  // (4) and its entry count (8), so the entry starts at 38 + 20 = 58.
  const std::size_t entry_at = driver_bytes.size() + 8 + 4 + 8;
  ASSERT_EQ(b.size(), entry_at + kStandingsEntrySize);
  const Bytes entry(b.begin() + entry_at, b.end());
  // In order: car, position, class position, laps (2 bytes), last lap (4), best lap (4), gap (4),
  // track share (2), flags, pit stops, 21 bytes in all. 90'000 is 0x00015F90, hence 90 5F 01 00,
  // and the two flags combine to 3.
  const Bytes expected_entry = {5, 2, 0,    0x04, 0x03, 0x90, 0x5F, 0x01, 0x00, 0, 0,
                                0, 0, 0xCC, 0xF7, 0xFF, 0xFF, 0xFF, 0x7F, 3,    1};
  EXPECT_EQ(entry, expected_entry);
  auto back = decode_standings(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, data);
}

TEST(StandingsRecord, DecoderRefusesBadTagsAndImpossibleCounts) {
  StandingsData data;
  data.drivers.push_back(driver(1, "Z"));
  data.drivers[0].skillRating = 4000;
  data.snapshots.push_back(snapshot(1.0f, 3));
  const Bytes good = encode_standings(data);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // Copies the good payload and changes one byte, so a refusal can only come from that byte.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Offsets follow the driver layout: bytes 0-7 count, 8 car, 9-16 name length, 17 the name "Z",
  // then 12 bytes for the length and text of "car1". That puts the first optional tag at 30 and,
  // after three absent optionals of one byte each, the first bool at 33. Setting byte 7 or 16
  // changes the top byte of a 64-bit length, which makes it enormous. 0xFF never occurs in UTF-8.
  const std::vector<Case> cases = {
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"driver count", with(7, 0x7F)},
      {"string length", with(16, 0xFF)},
      {"optional tag", with(8 + 1 + 9 + 12, 2)},
      {"bool byte", with(8 + 1 + 9 + 12 + 3, 7)},
      {"invalid utf-8", with(17, 0xFF)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_standings(c.bytes)) << c.name;
}

class SessionFiles : public ::testing::Test {
 protected:
  Sandbox box_;
  // Initialised from box_, so it must stay declared after it. The folder is not created here; the
  // empty-write test relies on that.
  fs::path root_ = box_.path() / "telemetry";
};

TEST_F(SessionFiles, ExtendedFileRoundTripAndEmptyCases) {
  // Writing no samples succeeds without creating even the root, and reading the absent file gives
  // an empty list, not an error.
  EXPECT_TRUE(write_extended_file(root_, "s", {}));
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(read_extended_file(root_, "s")->empty());
  const std::vector<ExtendedSample> samples = {extended(1), extended(2), extended(3)};
  ASSERT_TRUE(write_extended_file(root_, "s", samples));
  const auto bytes = read_bytes(root_ / "s" / "extended.bin");
  EXPECT_EQ(bytes[6], 1);
  // The header's count, low byte first, matches the three samples.
  EXPECT_EQ(bytes[8], 3);
  EXPECT_EQ(*read_extended_file(root_, "s"), samples);

  // A foreign magic and version are not checked here; a digest mismatch only warns.
  auto foreign = bytes;
  // The digest covers the header as well as the payload, so these two changes break it while the
  // records stay intact.
  foreign[0] = 'X';
  foreign[4] = 9;
  write_bytes(root_ / "s" / "extended.bin", foreign);
  // Must exist before the read, or the warning would go uncaptured.
  LogCapture logs;
  EXPECT_EQ(*read_extended_file(root_, "s"), samples);
  EXPECT_TRUE(logs.has(support::log::Level::Warn,
                       "Signature mismatch in extended.bin for session s \xE2\x80\x94 file may "
                       "have been modified"));
}

TEST_F(SessionFiles, ExtendedPayloadPromisingMoreRecordsFails) {
  Bytes payload = encode_extended_samples(std::vector{extended(1)});
  payload[0] = 2;
  // The header also says two, in line with the damaged payload. Only the compressed flag is set,
  // so no digest is needed after the frame and the failure comes from decoding the records.
  auto h = build_file_header(2, 1);
  h.flags = FLAG_COMPRESSED;
  const auto hb = encode_file_header(h);
  Bytes file(hb.begin(), hb.end());
  const Bytes frame = *compress_payload(payload);
  file.insert(file.end(), frame.begin(), frame.end());
  fs::create_directories(root_ / "s");
  write_bytes(root_ / "s" / "extended.bin", file);
  auto r = read_extended_file(root_, "s");
  ASSERT_FALSE(r);
  // 54 is the length of the prefix compared here; the decoder's own text follows it.
  EXPECT_EQ(r.error().text().substr(0, 54),
            "Invalid data: Failed to deserialize extended samples: ");
}

TEST_F(SessionFiles, StandingsFileRoundTripAndDriversOnly) {
  StandingsData drivers_only;
  drivers_only.drivers.push_back(driver(1, "A"));
  EXPECT_TRUE(write_standings_file(root_, "s", drivers_only));
  EXPECT_FALSE(fs::exists(root_ / "s" / "standings.bin"));
  // The outer result is a success holding an empty optional: a missing standings file is not an
  // error.
  EXPECT_FALSE(read_standings_file_at(root_, "s")->has_value());

  StandingsData data = drivers_only;
  data.snapshots = {snapshot(1), snapshot(2, 5)};
  ASSERT_TRUE(write_standings_file(root_, "s", data));
  // The header counts snapshots, not drivers: there are two of the former and one of the latter.
  EXPECT_EQ(read_bytes(root_ / "s" / "standings.bin")[8], 2);
  auto back = read_standings_file_at(root_, "s");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, data);
  EXPECT_EQ(support::json::to_json(data.snapshots[0].entries[1]),
            R"({"carIdx":1,"position":2,"positionInClass":0,"lapsCompleted":0,)"
            R"("lastLapTimeMs":0,"bestLapTimeMs":0,"gapToLeaderMs":1500,"trackPct":0,)"
            R"("flags":0,"pitStops":0})");
}

// A small file that inflates to more than its kind may hold is refused with an error naming the
// bound, by every session reader, and a genuine file beside it still reads.
TEST_F(SessionFiles, FilesBeyondWhatTheirKindMayHoldAreRefused) {
  // A payload of standings with one snapshot of `entries` zero entries, or `snapshots` empty ones.
  auto standings = [](std::uint64_t snapshots, std::uint64_t entries) {
    // Eight bytes of zero drivers, then eight for the snapshot count, filled in below.
    Bytes out(16, 0);
    out[8] = static_cast<std::uint8_t>(snapshots);
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(snapshots >> (8 * i));
    for (std::uint64_t s = 0; s < snapshots; ++s) {
      out.resize(out.size() + 4, 0);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(entries >> (8 * i)));
      out.resize(out.size() + entries * kStandingsEntrySize, 0);
    }
    return out;
  };
  // An empty snapshot takes 12 bytes, 4 of time and 8 of entry count. The payload is complete and
  // about 2 MB, so only the snapshot count can be at fault.
  Bytes many_snapshots(16 + (kMaxSessionRecords + 1) * 12, 0);
  for (int i = 0; i < 8; ++i) {
    many_snapshots[8 + i] = static_cast<std::uint8_t>((kMaxSessionRecords + 1) >> (8 * i));
  }
  struct Case {
    const char* name;
    const char* file;
    Bytes payload;
    std::string error;      // the start of the error's text
    // Left empty, it is found at position 0 of any text, so the second check then passes by
    // itself.
    std::string also = {};  // and a text further in
  };
  // Cases are sized to meet one particular bound. Extended files may inflate to 8 + 78 * 172800 =
  // 13,478,408 bytes, so one more sample already fails while decompressing. Three million entries
  // take about 63 MB, under the 64 MiB limit, so the 256-entry rule must catch them; 3,195,661
  // entries pass that limit and fail earlier.
  const std::vector<Case> cases = {
      {"extended inflating to 64 MiB", "extended.bin",
       zero_records((kMaxDecompressedSize - 8) / kExtendedRecordSize, kExtendedRecordSize),
       "Invalid data: Failed to decompress extended samples: Decompressed size ",
       "exceeds the limit of " + std::to_string(8 + kExtendedRecordSize * kMaxSessionRecords) +
           " bytes"},
      {"extended one sample too many", "extended.bin",
       zero_records(kMaxSessionRecords + 1, kExtendedRecordSize),
       "Invalid data: Failed to decompress extended samples: Decompressed size ",
       "exceeds the limit"},
      {"extended count beyond the bound", "extended.bin",
       [] {
         Bytes b = zero_records(10, kExtendedRecordSize);
         // Byte 3 of the count adds 2^24 to 10. The payload itself is only 788 bytes, so the size
         // limit lets it through.
         b[3] = 1;  // 16,777,226 promised
         return b;
       }(),
       "Invalid data: Failed to deserialize extended samples: the file holds 16777226, more than "
       "the 172800 samples of 48 hours at one a second"},
      {"standings snapshot of 3 million entries", "standings.bin", standings(1, 3'000'000),
       "Invalid data: Failed to deserialize standings: the file has a snapshot that holds "
       "3000000, more than the 256 entries of one per car index"},
      {"standings of two days and a second", "standings.bin", many_snapshots,
       "Invalid data: Failed to deserialize standings: the file holds 172801, more than the "
       "172800 snapshots of 48 hours at one a second"},
      {"standings inflating past 64 MiB", "standings.bin",
       standings(1, (kMaxDecompressedSize / kStandingsEntrySize) + 1),
       "Invalid data: Failed to decompress standings: Decompressed size ",
       "exceeds the limit of 67108864 bytes"},
      {"lap file of two hours and a sample", "lap_001.bin",
       zero_records(kMaxLapFileSamples + 1, kSampleRecordSize), "Invalid data: Lap file \"",
       "holds 432001, more than the 432000 samples of two hours at 60 Hz"},
  };
  const std::vector<ExtendedSample> genuine = {extended(1), extended(2)};
  StandingsData genuine_standings;
  genuine_standings.snapshots = {snapshot(1)};
  ASSERT_TRUE(write_extended_file(root_, "real", genuine));
  ASSERT_TRUE(write_standings_file(root_, "real", genuine_standings));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so each case starts from an empty folder.
    fs::remove_all(root_ / "bomb");
    fs::create_directories(root_ / "bomb");
    const auto file = container_file(c.payload);
    // Shows the file on disk stays under 1 MiB however far its zeros inflate.
    ASSERT_LT(file.size(), 1u << 20);
    write_bytes(root_ / "bomb" / c.file, file);
    std::string error;
    if (std::string_view(c.file) == "extended.bin") {
      auto r = read_extended_file(root_, "bomb");
      ASSERT_FALSE(r) << r->size();
      error = r.error().text();
    } else if (std::string_view(c.file) == "standings.bin") {
      auto r = read_standings_file_at(root_, "bomb");
      ASSERT_FALSE(r);
      error = r.error().text();
    } else {
      auto r = read_lap_telemetry_at(root_, "bomb", 1);
      ASSERT_FALSE(r) << r->size();
      error = r.error().text();
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_NE(error.find(c.also), std::string::npos) << error;
    // Repeated after every refusal, to show that a rejected file does not disturb reading another
    // session.
    EXPECT_EQ(*read_extended_file(root_, "real"), genuine);
    EXPECT_EQ(**read_standings_file_at(root_, "real"), genuine_standings);
  }
  // At the bound itself everything reads.
  fs::remove_all(root_ / "bomb");
  fs::create_directories(root_ / "bomb");
  write_bytes(root_ / "bomb" / "extended.bin",
              container_file(zero_records(kMaxSessionRecords, kExtendedRecordSize)));
  // This payload is exactly as large as the extended limit, so the comparison must let equality
  // through.
  EXPECT_EQ(read_extended_file(root_, "bomb")->size(), kMaxSessionRecords);
  write_bytes(root_ / "bomb" / "lap_001.bin",
              container_file(zero_records(kMaxLapFileSamples, kSampleRecordSize)));
  EXPECT_EQ(read_lap_telemetry_at(root_, "bomb", 1)->size(), kMaxLapFileSamples);
}

// Read a record at a time, a file gives what the whole read gives: the same records, or the same
// error before the first record is handed out; stored compressed or as it stands.
TEST_F(SessionFiles, StreamsReadWhatTheWholeReadGives) {
  StandingsData data;
  data.drivers = {driver(1, "Zoë"), driver(4, "Bo")};
  data.drivers[0].skillRating = 4000;
  data.drivers[1].team = "Penske";
  // The empty snapshot between two filled ones matters for the stream, which reuses one snapshot
  // object below.
  data.snapshots = {snapshot(1.0f, 3), snapshot(2.5f, 0), snapshot(4.0f, 20)};
  const Bytes standings = encode_standings(data);
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.end() - n); };
  std::vector<ExtendedSample> samples;
  // 300 is 0x012C, so the count spans two bytes; changing its low byte to 0xFF promises 511
  // records.
  for (std::uint16_t i = 0; i < 300; ++i) samples.push_back(extended(i));
  const Bytes ext = encode_extended_samples(samples);
  // The entry count case steps back over the last snapshot's 20 entries of 21 bytes and one byte
  // more, to the top byte of that count, which becomes 2^56 + 20.
  const struct {
    const char* name;
    const char* file;
    Bytes payload;
  } cases[] = {
      {"standings", "standings.bin", standings},
      {"standings one byte short", "standings.bin", cut(standings, 1)},
      {"standings cut in a count", "standings.bin",
       Bytes(standings.begin(), standings.begin() + 5)},
      {"standings driver count", "standings.bin", with(standings, 7, 0x7F)},
      {"standings string length", "standings.bin", with(standings, 16, 0xFF)},
      {"standings optional tag", "standings.bin", with(standings, 8 + 1 + 9 + 13, 2)},
      {"standings invalid utf-8", "standings.bin", with(standings, 17, 0xFF)},
      {"standings entry count", "standings.bin",
       with(standings, standings.size() - 21 * 20 - 1, 1)},
      {"empty standings payload", "standings.bin", {}},
      {"extended", "extended.bin", ext},
      {"extended promising more", "extended.bin", with(ext, 0, 0xFF)},
      {"extended beyond the bound", "extended.bin", with(ext, 3, 1)},
      {"extended short count", "extended.bin", Bytes(ext.begin(), ext.begin() + 5)},
      {"extended trailing bytes", "extended.bin",
       [&] {
         Bytes b = ext;
         b.resize(b.size() + 40, 7);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    for (const bool compressed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", compressed" : ", as it stands"));
      fs::remove_all(root_ / "s");
      fs::create_directories(root_ / "s");
      auto file = container_file(c.payload);
      if (!compressed) {
        // Replaces the compressed file with header, raw payload and digest, in that order. Leaving
        // out the compressed flag tells the readers to take the payload as it stands.
        auto h = build_file_header(1, 1);
        h.flags = FLAG_SIGNED;
        const auto hb = encode_file_header(h);
        file.assign(hb.begin(), hb.end());
        file.insert(file.end(), c.payload.begin(), c.payload.end());
        const auto d = file_digest(hb, c.payload);
        file.insert(file.end(), d.begin(), d.end());
      }
      write_bytes(root_ / "s" / c.file, file);
      if (std::string_view(c.file) == "standings.bin") {
        const auto whole = read_standings_file_at(root_, "s");
        auto opened = StandingsFileStream::open(root_, "s");
        ASSERT_TRUE(opened && *opened);
        auto checked = (*opened)->check();
        // Must be an ASSERT: the lines below take the error or the value of both results on the
        // strength of this agreement.
        ASSERT_EQ(checked.has_value(), whole.has_value());
        if (!whole) {
          EXPECT_EQ(checked.error().text(), whole.error().text());
          continue;
        }
        StandingsData streamed{(*opened)->drivers(), {}};
        // Reused for every call, so entries left over from the previous snapshot would show up as
        // a difference.
        StandingsSnapshot snap;
        while (*(*opened)->next(snap)) streamed.snapshots.push_back(snap);
        EXPECT_EQ(streamed, **whole);
      } else {
        const auto whole = read_extended_file(root_, "s");
        auto opened = ExtendedFileStream::open(root_, "s");
        ASSERT_TRUE(opened && *opened);
        auto checked = (*opened)->check();
        ASSERT_EQ(checked.has_value(), whole.has_value());
        if (!whole) {
          EXPECT_EQ(checked.error().text(), whole.error().text());
          continue;
        }
        // The second pass shows that restart goes back to the first record after the stream has
        // run to its end.
        for (int pass = 0; pass < 2; ++pass) {
          std::vector<ExtendedSample> streamed;
          ExtendedSample one;
          while (*(*opened)->next(one)) streamed.push_back(one);
          EXPECT_EQ(streamed, *whole);
          ASSERT_TRUE((*opened)->restart());
        }
      }
    }
  }
  // Opening a missing file succeeds with an empty optional, as the whole standings read does.
  EXPECT_FALSE(*StandingsFileStream::open(root_, "none"));
  EXPECT_FALSE(*ExtendedFileStream::open(root_, "none"));
}

}  // namespace
}  // namespace activity_store
