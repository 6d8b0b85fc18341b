// The MoTeC import against the real logs, hostile copies of them, the channel and lap tables,
// and whole imports into a real activities.db and telemetry folder.
#include "pacefold/motec_import/motec_import.hpp"

#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <test_kit/realdata_check.hpp>
#include <test_kit/temp_dir.hpp>

namespace pacefold::motec {
namespace {

// Prefers the data folder of the build and otherwise names the shared one without checking that it
// exists; the tests that read real logs pass the folder to PF_NEEDS_REALDATA first.
std::filesystem::path motec_dir() {
  const auto built = std::filesystem::path(PF_REALDATA_DIR) / "motec";
  return std::filesystem::exists(built) ? built : "/work/shared/realdata/motec";
}
const std::filesystem::path kMotecDir = motec_dir();

// A failed read is recorded as a test failure and gives an empty vector, which parse_ld_file then
// refuses as too small, so the caller's own assertion stops the test.
std::vector<std::uint8_t> motec_bytes(const std::string& name) {
  auto r = read_motec_file(kMotecDir / name, 1u << 30);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::uint8_t>{};
}

// The channel counts, the rate range and the .ldx details are pinned to these two logs, so
// replacing a log means taking new numbers from it.
TEST(MotecLdFile, RealLogsReadWithEveryChannel) {
  PF_NEEDS_REALDATA(kMotecDir);
  auto sample = parse_ld_file(motec_bytes("Sample1.ld"));
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->channels.size(), 78u);
  for (const auto& ch : sample->channels) {
    EXPECT_FALSE(ch.name.empty());
    EXPECT_FALSE(ch.values.empty()) << ch.name;
    EXPECT_GE(ch.rate, 1);
    EXPECT_LE(ch.rate, 100);
  }
  auto output = parse_ld_file(motec_bytes("output.ld"));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->channels.size(), 29u);
  for (const auto& ch : output->channels) EXPECT_FALSE(ch.values.empty()) << ch.name;
  auto ldx = parse_ldx(kMotecDir / "output.ldx");
  ASSERT_TRUE(ldx.has_value()) << ldx.error();
  EXPECT_TRUE(ldx->beacons.empty());
  EXPECT_EQ(ldx->total_laps, 1);
  EXPECT_EQ(ldx->fastest_lap, 0);
  EXPECT_EQ(ldx->fastest_time, "9:07.952");
}

// The import decodes only the channels it maps (and the first, its clock): the same values as a
// whole read, every channel still listed.
TEST(MotecLdFile, OnlyTheMappedChannelsAreDecoded) {
  PF_NEEDS_REALDATA(kMotecDir);
  for (const char* name : {"Sample1.ld", "output.ld"}) {
    SCOPED_TRACE(name);
    const auto bytes = motec_bytes(name);
    auto whole = parse_ld_file(bytes);
    auto mapped = parse_ld_file(bytes, motec_channel_is_mapped);
    ASSERT_TRUE(whole && mapped);
    ASSERT_EQ(mapped->channels.size(), whole->channels.size());
    int decoded = 0;
    for (std::size_t i = 0; i < whole->channels.size(); ++i) {
      const auto& ch = mapped->channels[i];
      EXPECT_EQ(ch.name, whole->channels[i].name);
      EXPECT_EQ(ch.rate, whole->channels[i].rate);
      // Channel 0 is decoded even if its name is not mapped, because the conversion takes its
      // sample count and rate from it.
      if (i == 0 || motec_channel_is_mapped(ch.name)) {
        EXPECT_EQ(ch.values, whole->channels[i].values) << ch.name;
        ++decoded;
      } else {
        EXPECT_TRUE(ch.values.empty()) << ch.name;
      }
    }
    // Keeps the comparison from being hollow: at least one channel besides the clock was decoded,
    // and at least one was skipped.
    EXPECT_GE(decoded, 2);
    EXPECT_LT(decoded, static_cast<int>(whole->channels.size()));
  }
  // Names are compared without regard to case or surrounding spaces.
  EXPECT_TRUE(motec_channel_is_mapped(" GROUND speed "));
  EXPECT_FALSE(motec_channel_is_mapped("Air Temp Inlet"));
}

// Every truncation and bit flip of the real log either parses or gives the size error.
TEST(MotecLdFile, TruncationsAndBitFlipsNeverCrash) {
  PF_NEEDS_REALDATA(kMotecDir);
  const auto bytes = motec_bytes("Sample1.ld");
  ASSERT_GT(bytes.size(), 4000u);
  // 1762 bytes is the smallest size accepted, so 1761 and 1762 test both sides of that limit.
  // Longer cuts may lose descriptors or samples but must still parse.
  for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{1761}, std::size_t{1762},
                          std::size_t{3000}, bytes.size() / 2, bytes.size() - 1}) {
    auto r = parse_ld_file(std::span(bytes).first(cut));
    if (cut < 1762)
      EXPECT_EQ(r.error(), "File too small for MoTeC .ld");
    else
      EXPECT_TRUE(r.has_value()) << cut;
  }
  // The header's pointers and the first descriptor's links, counts, kinds and rate.
  auto copy = bytes;
  // The header keeps the offset of the first channel descriptor at byte 8; the field offsets below
  // are counted from there.
  std::uint32_t first = 0;
  std::memcpy(&first, bytes.data() + 8, 4);
  std::vector<std::size_t> flips{8, 9, 11, 0x24, 0x27, 0x5E, 0x9E};
  for (std::size_t field : {4, 7, 8, 11, 12, 15, 18, 20, 22, 28, 30, 32})
    flips.push_back(first + field);
  for (std::size_t at : flips) {
    ASSERT_LT(at, copy.size());
    // XOR with 0xFF inverts all eight bits, and doing it again after the parse restores the byte,
    // so each position is damaged alone.
    copy[at] ^= 0xFF;
    auto r = parse_ld_file(copy);
    EXPECT_TRUE(r.has_value()) << at;
    copy[at] ^= 0xFF;
  }
}

// Writes in the host's byte order. The caller keeps at + 4 within the buffer, since memcpy checks
// nothing.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}

// Each row builds a file with one descriptor at 2000, whose link to the next one is at +4, sample
// offset at +8 and sample count at +12. A link back to a descriptor already read, or past the end
// of the file, must end the chain without losing the channel in hand.
TEST(MotecLdFile, HostileChainsAndCounts) {
  struct Case {
    const char* what;
    std::uint32_t next;
    std::uint32_t count;
    std::size_t want_channels;
    std::size_t want_values;
  };
  for (const auto& c : std::vector<Case>{{"self loop", 2000, 4, 1, 4},
                                         {"loop to earlier", 2000, 4, 1, 4},
                                         {"huge count", 0, 0xFFFFFFFF, 1, 25},
                                         {"next past end", 0xFFFFFF00, 4, 1, 4}}) {
    // Samples start at 2100 in a file of 2200 bytes, which leaves 100 bytes or 25 four-byte
    // values. That is where the count 0xFFFFFFFF is cut off, while a count of 4 is taken as it
    // stands.
    std::vector<std::uint8_t> b(2200, 0);
    put32(b, 8, 2000);
    put32(b, 2000 + 4, c.next);
    put32(b, 2000 + 8, 2100);
    put32(b, 2000 + 12, c.count);
    put16(b, 2000 + 18, 8);
    put16(b, 2000 + 20, 4);
    put16(b, 2000 + 22, 10);
    std::memcpy(b.data() + 2000 + 32, "Speed", 5);
    auto r = parse_ld_file(b);
    ASSERT_TRUE(r.has_value()) << c.what;
    ASSERT_EQ(r->channels.size(), c.want_channels) << c.what;
    EXPECT_EQ(r->channels[0].values.size(), c.want_values) << c.what;
  }
}

// Descriptors that all point at one sample array: together they never hold more values than
// the file has bytes, however many there are and whatever counts they store.
TEST(MotecLdFile, OverlappingArraysStayWithinTheFileSize) {
  // Eight descriptors of 124 bytes follow each other from 1800, so the shared array starts at 2792
  // and the file has 4792 bytes. The array's 2000 bytes give one channel 1000 two-byte values.
  // Eight such channels would want 8000, but the sum must stop at 4792, with all eight channels
  // still listed.
  constexpr std::size_t kFirst = 1800, kChannels = 8, kData = kFirst + kChannels * 124;
  std::vector<std::uint8_t> b(kData + 2000, 0);
  put32(b, 8, kFirst);
  for (std::size_t i = 0; i < kChannels; ++i) {
    const std::size_t d = kFirst + i * 124;
    // Each descriptor links to the one behind it, and a zero link ends the chain at the last.
    put32(b, d + 4, i + 1 == kChannels ? 0 : static_cast<std::uint32_t>(d + 124));
    put32(b, d + 8, kData);
    put32(b, d + 12, 0xFFFFFFFF);
    put16(b, d + 20, 2);
    b[d + 32] = static_cast<std::uint8_t>('A' + i);
  }
  auto r = parse_ld_file(b);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->channels.size(), kChannels);
  std::size_t values = 0;
  for (const auto& ch : r->channels) values += ch.values.size();
  EXPECT_EQ(r->channels[0].values.size(), 1000u);
  EXPECT_EQ(values, b.size());
}

// Two descriptors, 124 bytes apart, test an integer channel with scaling and a half-float channel
// without. The remaining scaling fields of both stay zero, and the values still come back neither
// zeroed nor divided by zero.
TEST(MotecLdFile, ScalingAndHalfFloats) {
  std::vector<std::uint8_t> b(2200, 0);
  put32(b, 8, 1800);
  put32(b, 1800 + 8, 2100);
  put32(b, 1800 + 12, 1);
  put16(b, 1800 + 18, 3);
  put16(b, 1800 + 20, 2);
  // With 1 in both this field and the next, the raw 1234 must read as 123.4.
  put16(b, 1800 + 28, 1);
  put16(b, 1800 + 30, 1);
  std::memcpy(b.data() + 1800 + 32, "Raw", 3);
  put16(b, 2100, 1234);
  put32(b, 1800 + 4, 1924);
  put32(b, 1924 + 8, 2110);
  put32(b, 1924 + 12, 4);
  put16(b, 1924 + 18, 7);
  put16(b, 1924 + 20, 2);
  std::memcpy(b.data() + 1924 + 32, "Half", 4);
  // Half-float bit patterns: 0x3C00 is 1, 0xC000 is -2, 0x0001 is the smallest subnormal, 2 to the
  // power -24, and 0x7C00 is infinity, which the parser passes on instead of refusing.
  put16(b, 2110, 0x3C00);
  put16(b, 2112, 0xC000);
  put16(b, 2114, 0x0001);
  put16(b, 2116, 0x7C00);
  auto r = parse_ld_file(b);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->channels.size(), 2u);
  EXPECT_DOUBLE_EQ(r->channels[0].values.at(0), 123.4);
  EXPECT_EQ(r->channels[1].values,
            (std::vector<double>{1.0, -2.0, std::ldexp(1.0, -24), INFINITY}));
}

// The header's date and time fields give a start only as a real calendar date and time.
TEST(MotecLdFile, StartDateIsACalendarDate) {
  // Dates are day first, with one or two digits for day and month and four for the year; the
  // seconds may be missing and then count as 0. Signs, inner spaces and trailing text are refused.
  // 29 February passes in 2024 but not in 2023, nor in 1900, since a century year is a leap year
  // only when 400 divides it.
  struct Case {
    const char* date;
    const char* time;
    std::optional<LdDateTime> start;
  };
  const std::vector<Case> cases = {
      {"05/03/2024", "14:07:09", LdDateTime{2024, 3, 5, 14, 7, 9}},
      {"5/3/2024", "14:07", LdDateTime{2024, 3, 5, 14, 7, 0}},
      {"29/02/2024", "00:00:00", LdDateTime{2024, 2, 29, 0, 0, 0}},
      {"31/12/2023", "23:59:59", LdDateTime{2023, 12, 31, 23, 59, 59}},
      {"31/02/2024", "10:00:00", std::nullopt},
      {"29/02/2023", "10:00:00", std::nullopt},
      {"29/02/1900", "10:00:00", std::nullopt},
      {"31/04/2024", "10:00:00", std::nullopt},
      {"00/03/2024", "10:00:00", std::nullopt},
      {"05/13/2024", "10:00:00", std::nullopt},
      {"5 /03/2024", "10:00:00", std::nullopt},
      {"05/ 3/2024", "10:00:00", std::nullopt},
      {"+5/03/2024", "10:00:00", std::nullopt},
      {"05/-3/2024", "10:00:00", std::nullopt},
      {"05/03/24", "10:00:00", std::nullopt},
      {"2024-03-05", "10:00:00", std::nullopt},
      {"05/03/2024", "24:00:00", std::nullopt},
      {"05/03/2024", "10:00:00x", std::nullopt},
      {"05/03/2024", "10: 00", std::nullopt},
  };
  for (const auto& c : cases) {
    // The zeroed buffer ends both texts and names no channel, so the date at 0x5E and the time at
    // 0x7E are all that differs between rows. An unusable date leaves logStart empty and does not
    // fail the parse.
    std::vector<std::uint8_t> b(2200, 0);
    std::memcpy(b.data() + 0x5E, c.date, std::strlen(c.date));
    std::memcpy(b.data() + 0x7E, c.time, std::strlen(c.time));
    auto ld = parse_ld_file(b);
    ASSERT_TRUE(ld.has_value()) << ld.error();
    EXPECT_EQ(ld->logStart, c.start) << c.date << " " << c.time;
  }
}

// Builds a log whose first channel is the lap position. Being first it is also the reference: its
// length sets how many samples the conversion makes, and its rate sets their times.
LdFile motec_log(std::vector<double> pos, std::uint16_t rate) {
  LdFile ld;
  ld.venue = "spa";
  ld.channels.push_back({"Car Pos Norm", "", std::move(pos), rate});
  return ld;
}

TEST(MotecConversion, LapSplitting) {
  struct Case {
    std::vector<double> pos;
    std::uint16_t rate;
    std::vector<double> beacons;
    std::vector<std::size_t> lap_sizes;
  };
  const std::vector<double> wraps{0.2, 0.6, 0.97, 0.01, 0.5, 0.98, 0.02, 0.3};
  // The beacon rows have 3000 samples at 20 Hz, or 150 s. From 10 to 70.5 s is 60.5 s, so 1210
  // samples; a beacon at 200 s is cut to the log's end, leaving 3000 - 200 = 2800. In the last row
  // two laps of 1210 are taken, and the third, 10 to 131 s with 2420 samples, would bring the
  // total to 4840, above 3000, so it is left out.
  for (const auto& c : std::vector<Case>{
           {wraps, 10, {}, {3, 3, 2}},
           {std::vector<double>(101, 0.5), 10, {}, {101}},
           {std::vector<double>(100, 0.5), 10, {}, {}},
           {std::vector<double>(3000, 0.5), 20, {10.0, 70.5, 131.0}, {1210, 1210}},
           {std::vector<double>(3000, 0.5), 20, {10.0, 200.0, 131.0}, {2800}},
           // Going back in time: laps that would hold more than the log's samples are skipped.
           {std::vector<double>(3000, 0.5),
            20,
            {10.0, 70.5, 10.0, 70.5, 10.0, 131.0},
            {1210, 1210}},
       }) {
    // The summary is passed even when it has no beacons, which shows that an .ldx without them
    // still leaves the splitting to the position channel.
    LdxSummary ldx{c.beacons, {}, {}, {}};
    auto conv = convert_motec_channels(motec_log(c.pos, c.rate), &ldx, "s1");
    ASSERT_TRUE(conv.has_value());
    std::vector<std::size_t> sizes;
    for (const auto& [n, s] : conv->lapSamples) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.lap_sizes);
  }
  // An empty reference channel gives no samples and a rate of 0 gives no sample times, so both end
  // in the same error.
  EXPECT_EQ(convert_motec_channels(motec_log({}, 10), nullptr, "s").error(),
            "No telemetry data in .ld file");
  EXPECT_EQ(convert_motec_channels(motec_log({0.5}, 0), nullptr, "s").error(),
            "No telemetry data in .ld file");
}

TEST(MotecConversion, ChannelMapping) {
  // 101 constant positions are just enough for the whole log to become lap 1.
  LdFile ld = motec_log(std::vector<double>(101, 0.5), 10);
  ld.channels.push_back({"throttle pos", "", {50, 120, -5, 0}, 10});
  ld.channels.push_back({"Gear", "", {0, 1, 2, 200}, 10});
  ld.channels.push_back({"GEAR", "", {0, 1, 2, 200}, 10});
  ld.channels.push_back({"Steering Angle", "", {450, -900, 0, 0}, 10});
  ld.channels.push_back({"Car Coord X", "", {12.5, 0, 0, 0}, 10});
  for (const char* t :
       {"Tire Temp Core FL", "Tire Temp Core FR", "Tire Temp Core RL", "Tire Temp Core RR"})
    ld.channels.push_back({t, "", {90, 90, 90, 90}, 10});
  ld.comment = "Setup B - Tires: Soft";
  auto conv = convert_motec_channels(ld, nullptr, "s1");
  ASSERT_TRUE(conv.has_value());
  const auto& s = conv->lapSamples.at(1);
  // Throttle percent is scaled to 0..255 and truncated: 50 gives 127.5, stored as 127, while 120
  // and -5 are clamped to 255 and 0.
  EXPECT_EQ(s[0].throttle, 127);
  EXPECT_EQ(s[1].throttle, 255);
  EXPECT_EQ(s[2].throttle, 0);
  // The stored gear is one below the logged one, so 0 becomes -1 and 2 becomes 1; 200 would be 199
  // and is clamped to 127, the top of a signed byte.
  EXPECT_EQ(s[0].gear, -1);
  EXPECT_EQ(s[2].gear, 1);
  EXPECT_EQ(s[3].gear, 127);
  // Steering fills a signed byte: 450 already reaches its top and -900 its bottom.
  EXPECT_EQ(s[0].steering, 127);
  EXPECT_EQ(s[1].steering, -128);
  // The X coordinate changes sign on the way in.
  EXPECT_EQ(s[0].worldX, -12.5f);
  // Four core temperatures of 90 are stored as 40, that is 50 lower. The compound below comes from
  // the text after `Tires:` in the log's comment.
  EXPECT_EQ(s[0].tireTempAvg, 40);
  EXPECT_EQ(conv->laps.at(0).tireCompound, "Soft");
  EXPECT_TRUE(conv->laps.at(0).isOutLap);
}

// The .ldx text is read line by line, not as XML: a second marker on a line is missed, and so is
// one broken over two lines. Times are microseconds, so 63497300 becomes 63.4973 s. The first
// `Time="` on the line counts, even as the tail of LapTime, and beacons keep the order of the file
// even when they decrease.
TEST(MotecLdx, LinesBeaconsAndDetails) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<double> beacons;
    std::optional<std::int32_t> total_laps;
  };
  const std::vector<Case> cases{
      {"microseconds", R"(<Marker Version="100" Time="63497300.000000"/>)", {63.4973}, {}},
      {"no Time", R"(<Marker Name="x"/>)", {}, {}},
      {"MarkerGroup without Time", R"(<MarkerGroup Name="Beacons"/>)", {}, {}},
      {"two on a line", R"(<Marker Time="1000000"/><Marker Time="2000000"/>)", {1.0}, {}},
      {"broken over two lines", "<Marker Name=\"a\"\n Time=\"3000000\"/>", {}, {}},
      {"LapTime before Time", R"(<Marker LapTime="5000000" Time="1000000"/>)", {5.0}, {}},
      {"decreasing, tabs, CRLF",
       "\t<Marker Time=\"9000000\"/>\r\n   <Marker Time=\"4000000\"/>\r\n",
       {9.0, 4.0},
       {}},
      {"not a number", R"(<Marker Time="soon"/>)", {}, {}},
      {"total 12", R"(<String Id="Total Laps" Value="12"/>)", {}, 12},
      {"total with a space", R"(<String Id="Total Laps" Value="12 "/>)", {}, {}},
      {"total 12.0", R"(<String Id="Total Laps" Value="12.0"/>)", {}, {}},
      {"total +12", R"(<String Id="Total Laps" Value="+12"/>)", {}, 12},
      {"total -3", R"(<String Id="Total Laps" Value="-3"/>)", {}, -3},
      {"Id in other case", R"(<String Id="total laps" Value="12"/>)", {}, {}},
      {"later unreadable clears",
       "<String Id=\"Total Laps\" Value=\"4\"/>\n<String Id=\"Total Laps\" Value=\"x\"/>",
       {},
       {}},
  };
  for (const auto& c : cases) {
    const auto r = parse_ldx_text(c.text);
    ASSERT_EQ(r.beacons.size(), c.beacons.size()) << c.what;
    for (std::size_t i = 0; i < c.beacons.size(); ++i)
      EXPECT_DOUBLE_EQ(r.beacons[i], c.beacons[i]) << c.what;
    EXPECT_EQ(r.total_laps, c.total_laps) << c.what;
  }
  // Attribute text is kept as written, so entities such as `&amp;` are not decoded.
  const auto details = parse_ldx_text(
      "<String Id=\"Fastest Time\" Value=\"1:23.4 &amp; x\"/>\n"
      "<String Id=\"Fastest Lap\" Value=\"7\"/>");
  EXPECT_EQ(details.fastest_time, "1:23.4 &amp; x");
  EXPECT_EQ(details.fastest_lap, 7);

  test_kit::TempDir dir("pf_ldx");
  // The marker in front of the bad bytes is readable, yet the file is refused as a whole. The
  // temporary stream closes at the end of the statement, so the bytes are on disk before the
  // parse.
  std::ofstream(dir.path() / "bad.ldx", std::ios::binary) << "<Marker Time=\"1\"/>\xff\xfe";
  EXPECT_EQ(parse_ldx(dir.path() / "bad.ldx").error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(parse_ldx(dir.path() / "missing.ldx").has_value());
}

// A straight drive of `samples` samples, `step` metres apart.
LapSamples straight_lap(std::size_t samples, float step) {
  std::vector<activity_store::TelemetrySample> lap(samples);
  for (std::size_t i = 0; i < samples; ++i) lap[i].worldX = static_cast<float>(i) * step;
  // The lap is stored as number 1 and measures (samples - 1) * step, so 101 samples 54 m apart
  // make 5400 m.
  return {{1, std::move(lap)}};
}

struct AcTrack {
  test_kit::TempDir dir{"pf_ac"};
  std::filesystem::path ui(const std::string& track) const {
    return dir.path() / "content" / "tracks" / track / "ui";
  }
  // An empty layout name writes the description straight into the track's `ui` folder, which makes
  // it the base layout; other names get a folder below it.
  void layout(const std::string& track, const std::string& layout, const std::string& json) const {
    const auto folder = layout.empty() ? ui(track) : ui(track) / layout;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "ui_track.json", std::ios::binary) << json;
  }
};

// Length is written as a JSON string, the form the matcher reads; the texts go in unescaped, so
// they must not hold quotes or backslashes.
std::string ui_track(const std::string& name, const std::string& length) {
  return R"({"name":")" + name + R"(","length":")" + length + R"(","country":"x"})";
}

// A track with one usable layout matches whatever length it declares, provided the lap has more
// than 100 samples and is long enough: 48.7 m is refused, 100 m is taken. With several layouts the
// nearest length wins, and only when it is near enough.
TEST(MotecTrackConfig, LayoutsMatchedByTheLongestLap) {
  AcTrack ac;
  ac.layout("only_base", "", ui_track("Base", "9999"));
  ac.layout("only_layout", "club", ui_track("Club", "1"));
  ac.layout("tie", "", ui_track("Tie Base", "5000"));
  ac.layout("tie", "gp", ui_track("Tie GP", "5800"));
  ac.layout("far", "a", ui_track("Far A", "3000"));
  ac.layout("far", "b", ui_track("Far B", "4000"));
  ac.layout("edge", "a", ui_track("Edge A", "4000"));
  ac.layout("edge", "b", ui_track("Edge B", "9000"));
  ac.layout("close", "a", ui_track("Close A", "4000"));
  ac.layout("close", "b", ui_track("Close B", "9000"));
  ac.layout("unusable", "km", ui_track("Km", "5.8 km"));
  ac.layout("unusable", "number", R"({"name":"Number","length":5800})");
  ac.layout("unusable", "bom", "\xEF\xBB\xBF" + ui_track("Bom", "5800"));
  ac.layout("linked", "real", ui_track("Real", "5000"));
  ac.layout("linked", "other", ui_track("Other", "9000"));
  // A link to a layout is no layout of its own. Windows lets only privileged users make one (and
  // Wine none): there the case runs without it.
  std::error_code linked;
  std::filesystem::create_directory_symlink(ac.ui("linked") / "real", ac.ui("linked") / "alias",
                                            linked);
#ifndef _WIN32
  ASSERT_FALSE(linked) << linked.message();
#endif
  // This lands in `content/ui`, a folder that really exists, so the `..` row is refused for its
  // name and not for a missing file.
  ac.layout("..", "", ui_track("Outside", "5000"));

  // An empty config string is a match on the base layout, unlike an empty optional.
  struct Case {
    const char* track;
    LapSamples laps;
    std::optional<std::string> config;  // none: no match
    std::string name;
  };
  // The `tie` lap of 5400 m is 400 m from both 5000 and 5800, and the base layout wins. `far` is
  // 1000 m from its nearest layout and finds none. `edge` drives 4600 m against 4000, 15 percent
  // off, and is refused, while `close` with 4590 m, 14.75 percent off, is taken.
  const std::vector<Case> cases{
      {"only_base", straight_lap(100, 60.0f), {}, ""},
      {"only_base", straight_lap(101, 0.487f), {}, ""},
      {"only_base", straight_lap(101, 1.0f), "", "Base"},
      {"only_layout", straight_lap(101, 1.0f), "club", "Club"},
      {"tie", straight_lap(101, 54.0f), "", "Tie Base"},
      {"far", straight_lap(101, 50.0f), {}, ""},
      {"edge", straight_lap(101, 46.0f), {}, ""},
      {"close", straight_lap(101, 45.9f), "a", "Close A"},
      {"unusable", straight_lap(101, 58.0f), {}, ""},
      {"linked", straight_lap(101, 50.0f), "real", "Real"},
      {"../tracks/only_base", straight_lap(101, 1.0f), {}, ""},
      {"..", straight_lap(101, 50.0f), {}, ""},
      {"missing", straight_lap(101, 50.0f), {}, ""},
  };
  for (const auto& c : cases) {
    const auto m = detect_ac_track_config(ac.dir.path(), c.track, c.laps);
    ASSERT_EQ(m.has_value(), c.config.has_value()) << c.track;
    if (!m) continue;
    EXPECT_EQ(m->config, *c.config) << c.track;
    EXPECT_EQ(m->name, c.name) << c.track;
  }
  // The layout's declared length comes back, not the measured one.
  EXPECT_EQ(detect_ac_track_config(ac.dir.path(), "tie", straight_lap(101, 54.0f))->length, 5000.0);
}

// A real database and telemetry folder for one test. The order of the members matters: telemetry
// is built from the folder's path, and the database, declared last, is destroyed first, while its
// folder still exists.
struct MotecStore {
  test_kit::TempDir folder{"pf_motec"};
  std::filesystem::path telemetry = folder.path() / "telemetry";
  std::optional<activity_store::Database> db;
  MotecStore() {
    std::filesystem::create_directories(telemetry);
    activity_store::DbOpenOptions options;
    options.telemetry.root =
        [root = telemetry]() -> std::expected<std::filesystem::path, activity_store::StoreError> {
      return root;
    };
    auto opened = activity_store::open_activity_db_at(
        folder.path() / "activities.db", activity_store::ActivitySource::Hangar, options);
    EXPECT_TRUE(opened.has_value());
    db = std::move(*opened);
  }
  // The lap-file hook starts out empty; a test that wants a write to fail sets it on the returned
  // context.
  ImportContext context() const {
    return {.store = db, .ac_dir = std::filesystem::path(), .before_lap_file = {}};
  }
};

TEST(MotecImport, RealLogsStoreLapsThatReadBack) {
  PF_NEEDS_REALDATA(kMotecDir);
  MotecStore store;
  for (const char* name : {"Sample1.ld", "output.ld"}) {
    auto r = import_motec(kMotecDir / name, std::nullopt, store.context());
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    const std::string id = *r->find("sessionId")->as_string();
    const auto laps = store.db->get_laps(id);
    ASSERT_TRUE(laps.has_value());
    EXPECT_EQ(laps->size(), r->find("lapCount")->as_u64().value());
    EXPECT_GE(laps->size(), 1u) << name;
    const auto files = store.db->list_telemetry_files(id);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), laps->size());
    // Reads every stored lap back from disk; the sum must equal the count the import reported, so
    // a lap file that is short or missing shows up here.
    std::uint64_t total = 0;
    for (const auto& lap : *laps) {
      auto samples = activity_store::read_lap_telemetry_at(store.telemetry, id, lap.lapNumber);
      ASSERT_TRUE(samples.has_value());
      total += samples->size();
    }
    EXPECT_EQ(total, r->find("totalSamples")->as_u64().value());
  }
}

// The lap file of output.ld holds the log's own values: sample j is value j of each channel,
// at the reference channel's 21 Hz.
TEST(MotecImport, LapFilesHoldTheChannelValuesAtTheirRate) {
  PF_NEEDS_REALDATA(kMotecDir);
  MotecStore store;
  auto r = import_motec(kMotecDir / "output.ld", std::nullopt, store.context());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->find("sampleRate")->as_u64(), 21u);
  const std::string id = *r->find("sessionId")->as_string();
  auto samples = activity_store::read_lap_telemetry_at(store.telemetry, id, 1);
  ASSERT_TRUE(samples.has_value());
  auto ld = parse_ld_file(motec_bytes("output.ld"));
  ASSERT_TRUE(ld.has_value());
  const auto& rpm = ld->channels.at(0);
  const auto& throttle = ld->channels.at(6);
  // The channels are fetched by index, so the names are checked before their values are compared.
  ASSERT_EQ(rpm.name, "Engine RPM");
  ASSERT_EQ(throttle.name, "Throttle Pos");
  // Lap 1 holds the whole log, which is why sample j can be compared with value j directly.
  ASSERT_EQ(samples->size(), rpm.values.size());
  for (std::size_t j = 0; j < samples->size(); j += 97) {
    const auto& s = (*samples)[j];
    EXPECT_FLOAT_EQ(s.sessionTime, static_cast<float>(j) / 21.0f) << j;
    // Engine speed is rounded before it is clamped to 16 bits, whereas throttle below is
    // truncated; the expected values have to repeat that difference.
    EXPECT_EQ(s.rpm,
              static_cast<std::uint16_t>(std::clamp(std::round(rpm.values[j]), 0.0, 65535.0)))
        << j;
    EXPECT_EQ(s.throttle,
              static_cast<std::uint8_t>(std::clamp(throttle.values[j] / 100 * 255, 0.0, 255.0)))
        << j;
    EXPECT_EQ(s.lap, 1);
  }
}

// Sample1.ld's first channel runs at 2 Hz; the mapped ones at 2 to 10 Hz. Every stored sample
// holds each channel's value logged at or before the sample's own time.
TEST(MotecImport, ChannelsAtOtherRatesKeepTheirOwnTimes) {
  PF_NEEDS_REALDATA(kMotecDir);
  MotecStore store;
  auto r = import_motec(kMotecDir / "Sample1.ld", std::nullopt, store.context());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto ld = parse_ld_file(motec_bytes("Sample1.ld"));
  ASSERT_TRUE(ld.has_value());
  const std::uint16_t rate = ld->channels.front().rate;
  EXPECT_EQ(r->find("sampleRate")->as_u64(), rate);
  // Returns a reference into `ld`, which has to stay alive and unchanged while the channels are in
  // use.
  const auto channel = [&](std::string_view name) -> const LdChannel& {
    const auto it = std::find_if(ld->channels.begin(), ld->channels.end(),
                                 [&](const LdChannel& c) { return c.name == name; });
    EXPECT_NE(it, ld->channels.end()) << name;
    return *it;
  };
  const LdChannel& speed = channel("Ground Speed");
  const LdChannel& rpm = channel("Engine RPM");
  const LdChannel& throttle = channel("Throttle Pos");
  const LdChannel& gear = channel("Gear");
  // The test proves something only if the rates differ, so equal ones stop it here.
  ASSERT_NE(speed.rate, rate);
  ASSERT_NE(throttle.rate, speed.rate);
  const std::string id = *r->find("sessionId")->as_string();
  std::vector<activity_store::TelemetrySample> all;
  const auto laps = store.db->get_laps(id);
  ASSERT_TRUE(laps.has_value());
  for (const auto& lap : *laps) {
    auto samples = activity_store::read_lap_telemetry_at(store.telemetry, id, lap.lapNumber);
    ASSERT_TRUE(samples.has_value());
    all.insert(all.end(), samples->begin(), samples->end());
  }
  // The laps joined together have one sample for each value of the first channel: none is lost or
  // stored twice where laps meet.
  ASSERT_EQ(all.size(), ld->channels.front().values.size());
  const auto value_at = [](const LdChannel& c, double t) {
    // Rounding down picks the last value logged at or before t: at 1.5 s a 5 Hz channel gives 7.5,
    // so index 7. The tiny addition keeps a product that lands just under a whole number from
    // falling to the value before, and at() throws if the index is past the end.
    return c.values.at(static_cast<std::size_t>(std::floor(t * c.rate + 1e-9)));
  };
  int moving = 0;
  for (const auto& s : all) {
    const double t = s.sessionTime;
    SCOPED_TRACE(t);
    EXPECT_EQ(s.speedKmh, static_cast<std::uint16_t>(std::round(value_at(speed, t))));
    EXPECT_EQ(s.rpm, static_cast<std::uint16_t>(std::round(value_at(rpm, t))));
    EXPECT_EQ(s.throttle,
              static_cast<std::uint8_t>(std::clamp(value_at(throttle, t) / 100 * 255, 0.0, 255.0)));
    EXPECT_EQ(s.gear, static_cast<std::int8_t>(std::lround(value_at(gear, t)) - 1));
    if (s.speedKmh > 30) ++moving;
  }
  // The log's last seconds still read the car's values, not the zeros past a channel's end.
  EXPECT_GT(moving, static_cast<int>(all.size() / 2));
}

// A reference at 50 Hz and Gear at 20 Hz: each gear value spans 2.5 samples, up to the log's
// tenth second, where both channels have run out.
TEST(MotecConversion, ChannelsAreHeldAtTheirOwnRate) {
  // 501 samples at 50 Hz end at exactly 10 s, while 200 gears at 20 Hz and 10 speeds at 1 Hz cover
  // just the time before it. The table therefore stops at sample 499.
  LdFile ld = motec_log(std::vector<double>(501, 0.5), 50);
  std::vector<double> gears(200);
  for (std::size_t k = 0; k < gears.size(); ++k) gears[k] = double(1 + k % 6);
  ld.channels.push_back({"Gear", "", gears, 20});
  ld.channels.push_back(
      {"Ground Speed", "", {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 1});
  auto conv = convert_motec_channels(ld, nullptr, "s1");
  ASSERT_TRUE(conv.has_value());
  const auto& s = conv->lapSamples.at(1);
  ASSERT_EQ(s.size(), 501u);
  struct Case {
    std::size_t j;
    int gear;
    int speed;
  };
  // Sample 3 is at 0.06 s, and 0.06 * 20 = 1.2 picks gear value 1, a logged 2 stored as 1. Sample
  // 5 falls exactly on value 2 and must already take it. Sample 499, at 9.98 s, picks gear value
  // 199 and speed value 9, the last of each.
  for (const auto& c : std::vector<Case>{{0, 0, 100},
                                         {2, 0, 100},
                                         {3, 1, 100},
                                         {5, 2, 100},
                                         {49, 1, 100},
                                         {50, 2, 200},
                                         {497, 0, 1000},
                                         {499, 1, 1000}}) {
    EXPECT_EQ(s[c.j].gear, c.gear) << c.j;
    EXPECT_EQ(s[c.j].speedKmh, c.speed) << c.j;
  }
}

// Three imports fail at different stages: no file, a file cut to 1000 bytes, and a refused lap
// file. The checks at the end cover all of them, and the telemetry folder must be empty, without
// even a folder for the failed session.
TEST(MotecImport, FailuresStoreNothing) {
  PF_NEEDS_REALDATA(kMotecDir);
  MotecStore store;
  auto missing = import_motec(store.folder.path() / "none.ld", std::nullopt, store.context());
  EXPECT_EQ(missing.error(), "Selected .ld file does not exist");
  const auto bytes = motec_bytes("Sample1.ld");
  const auto cut = store.folder.path() / "cut.ld";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 1000);
  EXPECT_EQ(import_motec(cut, std::nullopt, store.context()).error(),
            "Failed to parse .ld file: File too small for MoTeC .ld");

  auto ctx = store.context();
  // Returning false makes the import treat the coming lap file as a failed write, so the error
  // path runs without a real disk fault.
  ctx.before_lap_file = [](std::int32_t) { return false; };
  auto failed = import_motec(kMotecDir / "output.ld", std::nullopt, ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to write telemetry for lap")) << failed.error();
  EXPECT_TRUE(store.db->list_sessions(-1)->empty());
  EXPECT_TRUE(std::filesystem::is_empty(store.telemetry));
}

// Beacons split output.ld into three laps; the last lap file fails after two were written. The
// session imported before stays as it was, and nothing of the failed import is left.
TEST(MotecImport, FailureAtTheLastLapLeavesTheStoreAsItWas) {
  PF_NEEDS_REALDATA(kMotecDir);
  MotecStore store;
  const auto ldx = store.folder.path() / "three.ldx";
  // Four markers at 0, 150, 300 and 450 s enclose three laps; what was logged after 450 s belongs
  // to none.
  std::ofstream(ldx) << "<Marker Time=\"0\"/>\n<Marker Time=\"150000000\"/>\n"
                        "<Marker Time=\"300000000\"/>\n<Marker Time=\"450000000\"/>\n";
  // The same log and markers are imported twice, so the second run differs from this one only by
  // its hook.
  auto kept = import_motec(kMotecDir / "output.ld", ldx.string(), store.context());
  ASSERT_TRUE(kept.has_value()) << kept.error();
  ASSERT_EQ(kept->find("lapCount")->as_u64(), 3u);
  const std::string kept_id = *kept->find("sessionId")->as_string();
  // Paths are relative and sorted because directory iteration has no fixed order; two listings can
  // then be compared directly.
  auto listing = [&] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store.telemetry))
      files.push_back(std::filesystem::relative(e.path(), store.telemetry).string());
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto files_before = listing();

  auto ctx = store.context();
  std::vector<std::int32_t> attempted;
  // Records each lap number it is asked about and refuses lap 3. The sequence 1, 2, 3 shows that
  // the import went past two laps before it failed, so there was something to undo.
  ctx.before_lap_file = [&](std::int32_t lap) {
    attempted.push_back(lap);
    return lap != 3;
  };
  auto failed = import_motec(kMotecDir / "output.ld", ldx.string(), ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(attempted, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_TRUE(failed.error().starts_with("Failed to write telemetry for lap 3: "))
      << failed.error();
  // The database and the disk are checked separately: one session with its three laps and three
  // file records, and the same files as before the failed run.
  const auto sessions = store.db->list_sessions(-1);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, kept_id);
  EXPECT_EQ(store.db->get_laps(kept_id)->size(), 3u);
  EXPECT_EQ(store.db->list_telemetry_files(kept_id)->size(), 3u);
  EXPECT_EQ(listing(), files_before);
}

}  // namespace
}  // namespace pacefold::motec
