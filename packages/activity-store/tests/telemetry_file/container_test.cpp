/*
 * Checks the telemetry file container: a 16-byte header, a payload holding the sample sequence
 * either zstd-compressed or as is, and, for signed files, a 32-byte SHA-256 trailer. Files made by
 * write_telemetry_file are compared with what the zstd and sha256sum tools say, then altered byte
 * by byte to see which changes fail and which merely warn. handmade() builds combinations of
 * flags, payload and trailer that the writer does not produce. The last tests hold the read with a
 * sample bound to the same results as the plain read.
 */
#include "activity_store/telemetry_file/container.hpp"

#include <zstd.h>

#include <thread>

#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

TEST(FileHeader, BytesOfAWrittenHeader) {
  // The count has four different bytes, so the expected 04 03 02 01 shows that it is stored lowest
  // byte first.
  auto h = build_file_header(0x01020304, 60);
  EXPECT_EQ(h.flags, 0);
  // build_file_header leaves the flags at 0, so whoever builds a header sets them to match the
  // payload and trailer. Both together give the 3 at offset 5.
  h.flags |= FLAG_COMPRESSED | FLAG_SIGNED;
  const HeaderBytes expected = {'D',  'M',  'T',  'M',  5, 3, 60, 1,
                                0x04, 0x03, 0x02, 0x01, 0, 2, 0,  0};
  EXPECT_EQ(encode_file_header(h), expected);
  EXPECT_EQ(decode_file_header(expected), h);
}

// Parsing never fails here: a piece that is not a number from 0 to 255 becomes 0 and keeps its
// place, so "1..2" gives 1, 0, 2. One leading plus is accepted, two are not. Pieces after the
// third are dropped, and the fourth byte stays 0.
TEST(FileHeader, WriterVersionPieces) {
  const std::vector<std::pair<std::string_view, std::array<std::uint8_t, 4>>> cases = {
      {"0.2.0", {0, 2, 0, 0}},  {"1.2.3.4", {1, 2, 3, 0}}, {"+7.255.256", {7, 255, 0, 0}},
      {"1.-2.x", {1, 0, 0, 0}}, {"3", {3, 0, 0, 0}},       {"", {0, 0, 0, 0}},
      {"1..2", {1, 0, 2, 0}},   {"++1.2", {0, 2, 0, 0}},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_writer_version(text), bytes) << text;
}

// GoogleTest builds a new fixture for each test, so each one has its own folder and its own log
// capture.
class ContainerFile : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return box_.path() / std::string(name); }
  Sandbox box_;
  LogCapture logs_;
};

TEST_F(ContainerFile, OutsideToolsAgreeWithTheLayout) {
  const auto samples = lap_samples(7, 500);
  const auto file = path("lap_007.bin");
  ASSERT_TRUE(write_telemetry_file(file, samples, 60));
  const auto bytes = read_bytes(file);
  // 48 is the header plus the trailer. The check has to stop the test here, because the slices
  // below would otherwise overlap or run out of range.
  ASSERT_GT(bytes.size(), 48u);
  const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 16);
  const std::vector<std::uint8_t> payload(bytes.begin() + 16, bytes.end() - 32);
  const std::vector<std::uint8_t> trailer(bytes.end() - 32, bytes.end());
  EXPECT_EQ(header[5], 3);
  // 500 is 0x01F4 and fits in the two low bytes of the count.
  EXPECT_EQ(header[8] | (header[9] << 8), 500);

  // zstd itself decodes the payload into the count and the 41-byte records.
  write_bytes(path("payload.zst"), payload);
  run("zstd -q -d -f '" + path("payload.zst").string() + "' -o '" + path("payload").string() + "'");
  EXPECT_EQ(read_bytes(path("payload")), encode_sample_sequence(samples));

  // sha256sum of prefix + header + payload is the trailer.
  std::vector<std::uint8_t> signed_bytes(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
  signed_bytes.insert(signed_bytes.end(), header.begin(), header.end());
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  write_bytes(path("signed"), signed_bytes);
  // sha256sum prints 64 lowercase hex digits followed by the file name, so the rest of the line is
  // cut off.
  const std::string digest = run("sha256sum '" + path("signed").string() + "'").substr(0, 64);
  std::string hex;
  for (auto b : trailer) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  EXPECT_EQ(hex, digest);

  auto back = read_telemetry_file(file);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same(*back, samples));
  // A matching trailer leaves no warning in the log.
  EXPECT_EQ(logs_.count("Signature mismatch"), 0u);
}

// No samples still gives a payload, the eight-byte zero count, so the reader finds a complete
// sequence.
TEST_F(ContainerFile, EmptyListIsAValidFile) {
  ASSERT_TRUE(write_telemetry_file(path("e.bin"), {}, 60));
  auto back = read_telemetry_file(path("e.bin"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST_F(ContainerFile, TamperedBytesOnlyWarnWhileThePayloadDecodes) {
  const auto samples = lap_samples(1, 50);
  ASSERT_TRUE(write_telemetry_file(path("orig.bin"), samples, 60));
  const auto original = read_bytes(path("orig.bin"));
  // Offsets: rate, reserved, sample count, writer version, last trailer byte.
  for (std::size_t offset :
       {std::size_t{6}, std::size_t{7}, std::size_t{8}, std::size_t{13}, original.size() - 1}) {
    auto bytes = original;
    // XOR with a nonzero value changes the byte whatever it held before.
    bytes[offset] ^= 0x5A;
    write_bytes(path("t.bin"), bytes);
    // A new capture for each offset, so a warning from an earlier round cannot satisfy this one.
    LogCapture logs;
    auto back = read_telemetry_file(path("t.bin"));
    ASSERT_TRUE(back) << offset << ": " << back.error().text();
    EXPECT_TRUE(same(*back, samples)) << offset;
    EXPECT_TRUE(
        logs.has(support::log::Level::Warn, "Signature mismatch in " + quoted_path(path("t.bin")) +
                                                " \xE2\x80\x94 file may have been modified"))
        << offset;
  }
}

// The header has to be complete first, then magic and version are checked together, then the
// payload is decompressed. Each case breaks one stage and leaves the earlier ones intact.
TEST_F(ContainerFile, ReaderChecksInOrder) {
  const auto samples = lap_samples(1, 10);
  ASSERT_TRUE(write_telemetry_file(path("ok.bin"), samples, 60));
  const auto ok = read_bytes(path("ok.bin"));
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Copies the good file each time, so the cases do not build on each other.
  auto with = [&](std::size_t offset, std::uint8_t value) {
    auto b = ok;
    b[offset] = value;
    return b;
  };
  std::vector<std::uint8_t> payload_garbage(ok.begin(), ok.begin() + 16);
  // The header still says signed, so the last 32 of these 40 bytes are taken as the trailer and 8
  // are left as payload. The wrong digest merely warns, and it is the decompression that fails.
  payload_garbage.insert(payload_garbage.end(), 40, 0xEE);
  const std::vector<Case> cases = {
      {"short", std::vector<std::uint8_t>(ok.begin(), ok.begin() + 10),
       "IO error: failed to fill whole buffer"},
      {"version 6", with(4, 6),
       "Invalid data: Invalid telemetry file: magic=[68, 77, 84, 77], version=6"},
      {"magic", with(0, 'X'),
       "Invalid data: Invalid telemetry file: magic=[88, 77, 84, 77], version=5"},
      {"garbage payload", payload_garbage, "Invalid data: Failed to decompress samples: "},
  };
  for (const auto& c : cases) {
    write_bytes(path("c.bin"), c.bytes);
    auto r = read_telemetry_file(path("c.bin"));
    ASSERT_FALSE(r) << c.name;
    // Compares the start of the text, because the decompression case goes on with a detail that
    // the table leaves open.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << c.name;
  }
  auto v0 = with(4, 0);
  write_bytes(path("v0.bin"), v0);
  EXPECT_TRUE(read_telemetry_file(path("v0.bin"))) << "version 0 is read";

  auto missing = read_telemetry_file(path("none\\x.bin"));
  ASSERT_FALSE(missing);
  // The path is quoted with its backslash doubled, so the one backslash in the file name appears
  // as two.
  EXPECT_EQ(missing.error().text(), "Activity not found: Telemetry file not found: \"" +
                                        (box_.path() / "none\\\\x.bin").string() + "\"");
  // The writer does not create missing folders; it reports an Io error.
  auto no_folder = write_telemetry_file(path("absent/lap_001.bin"), samples, 60);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), StoreError::Kind::Io);
}

// A file as another writer could make it: any flags, any payload, any trailer.
std::vector<std::uint8_t> handmade(std::uint8_t flags, const Bytes& payload, bool trailer) {
  // The header count is 1 whatever the payload holds, so a reader that trusted it would return the
  // wrong number of samples. The trailer is chosen apart from the flags, which allows a signed
  // flag without one.
  auto h = build_file_header(1, 60);
  h.flags = flags;
  const auto hb = encode_file_header(h);
  std::vector<std::uint8_t> out(hb.begin(), hb.end());
  out.insert(out.end(), payload.begin(), payload.end());
  if (trailer) {
    // The digest covers the header with its final flags, so it has to be computed after they are
    // set.
    const auto d = file_digest(hb, payload);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

TEST_F(ContainerFile, UnsignedAndUncompressedPayloadsAndCountsFromThePayload) {
  const auto samples = lap_samples(2, 3);
  const Bytes raw = encode_sample_sequence(samples);
  const Bytes frame = *compress_payload(raw);
  // Capture-tool files: compressed, no trailer, header count disagreeing.
  write_bytes(path("a.bin"), handmade(FLAG_COMPRESSED, frame, false));
  auto a = read_telemetry_file(path("a.bin"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(same(*a, samples));
  // Stored as is.
  write_bytes(path("b.bin"), handmade(0, raw, false));
  auto b = read_telemetry_file(path("b.bin"));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(same(*b, samples));
  // Signed flag with 32 bytes or fewer after the header: all payload, nothing checked.
  const Bytes tiny(8, 0);
  write_bytes(path("c.bin"), handmade(FLAG_SIGNED, tiny, false));
  auto c = read_telemetry_file(path("c.bin"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->empty());
}

TEST_F(ContainerFile, HostilePayloadsFailBeforeAllocating) {
  // A count promising four billion samples in a few bytes.
  Bytes lying = encode_sample_sequence(lap_samples(1, 2));
  // Byte 4 of the little-endian count turns 2 into 255 * 2^32 + 2, about 1.1 trillion. The reader
  // has to notice that the bytes run out instead of reserving memory for that many records.
  lying[4] = 0xFF;
  write_bytes(path("count.bin"),
              handmade(FLAG_COMPRESSED | FLAG_SIGNED, *compress_payload(lying), true));
  auto count = read_telemetry_file(path("count.bin"));
  ASSERT_FALSE(count);
  // The compared text stops after the first letter of the detail, so its exact wording may change.
  EXPECT_EQ(count.error().text().substr(0, 46), "Invalid data: Failed to deserialize samples: u");

  // A small frame that inflates past 64 MiB.
  Bytes zeros(kMaxDecompressedSize + 1, 0);
  write_bytes(path("bomb.bin"),
              handmade(FLAG_COMPRESSED | FLAG_SIGNED, *compress_payload(zeros), true));
  zeros = {};
  auto bomb = read_telemetry_file(path("bomb.bin"));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().text().substr(0, 44), "Invalid data: Failed to decompress samples: ");

  // A frame without a declared size streams into a bounded buffer just the same.
  Bytes big(kMaxDecompressedSize + 4096, 1);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Leaves the content size out of the frame header, so the decoder cannot refuse the frame up
  // front and has to enforce the limit while it writes.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(big.size()));
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), big.data(), big.size()));
  ZSTD_freeCCtx(cctx);
  auto unbounded = decompress_payload(frame, kMaxDecompressedSize);
  ASSERT_FALSE(unbounded);
  EXPECT_NE(unbounded.error().find("limit"), std::string::npos);
  // The limit is inclusive: 1000 bytes pass under a limit of 1000.
  auto small = decompress_payload(*compress_payload(Bytes(1000, 7)), 1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 1000u);
}

}  // namespace
}  // namespace activity_store

namespace activity_store {
namespace {

using namespace activity_store::testing;

// Takes over the sandbox and log capture and gives these tests a suite name of their own.
class BoundedRead : public ContainerFile {};

// A bounded read keeps the samples up to its bound and reports the payload's own count beyond
// it; records that straddle the decoder's blocks come out whole, compressed or stored as is.
TEST_F(BoundedRead, KeepsSamplesWithinTheBoundAndCountsBeyondIt) {
  struct Case {
    std::string name;
    std::size_t samples;
    std::uint64_t bound;
    bool compressed;
  };
  // "within" has the bound equal to the count, and "beyond" sets it one lower, so the pair fixes
  // the comparison as count <= bound.
  const std::vector<Case> cases = {
      {"within", 3000, 3000, true},
      {"beyond", 3000, 2999, true},
      {"stored within", 900, 5000, false},
      {"stored beyond", 900, 10, false},
      {"empty", 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto samples = lap_samples(4, c.samples);
    const Bytes raw = encode_sample_sequence(samples);
    const Bytes payload = c.compressed ? *compress_payload(raw) : raw;
    write_bytes(path("b.bin"), handmade(c.compressed ? FLAG_COMPRESSED | FLAG_SIGNED : FLAG_SIGNED,
                                        payload, true));
    auto read = read_telemetry_file(path("b.bin"), c.bound);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(read->count, c.samples) << c.name;
    if (c.samples <= c.bound) {
      EXPECT_TRUE(same(read->samples, samples)) << c.name;
    } else {
      // Beyond the bound no samples are returned at all, not the first `bound` of them, so a
      // caller has to compare count with its bound before using the list.
      EXPECT_TRUE(read->samples.empty()) << c.name;
    }
  }
}

// Past its bound a read still checks the whole payload, so a short or oversized one fails with
// the same text as an unbounded read.
TEST_F(BoundedRead, FailsLikeTheUnboundedRead) {
  Bytes lying = encode_sample_sequence(lap_samples(1, 2));
  lying[4] = 0xFF;
  Bytes trailing = encode_sample_sequence(lap_samples(1, 3));
  trailing.insert(trailing.end(), 100, 0xAB);  // bytes after the last record are ignored
  // Half a frame: the decoder can start on it but never reaches its end.
  Bytes truncated = *compress_payload(encode_sample_sequence(lap_samples(1, 3000)));
  truncated.resize(truncated.size() / 2);
  const std::vector<std::pair<std::string, Bytes>> payloads = {
      {"count beyond the records", *compress_payload(lying)},
      {"trailing bytes", *compress_payload(trailing)},
      {"truncated frame", truncated},
      {"beyond 64 MiB", *compress_payload(Bytes(kMaxDecompressedSize + 1, 0))},
      {"short count", *compress_payload(Bytes(5, 1))},
  };
  for (const auto& [name, payload] : payloads) {
    write_bytes(path("h.bin"), handmade(FLAG_COMPRESSED | FLAG_SIGNED, payload, true));
    const auto whole = read_telemetry_file(path("h.bin"));
    // 0 and 2 lie below the three samples of the "trailing bytes" payload. 2^40 lies just above
    // the false count of 255 * 2^32 + 2, so that count passes the bound and has to fail because
    // the records run out.
    for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{1} << 40}) {
      const auto bounded = read_telemetry_file(path("h.bin"), bound);
      // Success has to agree first, since the branches below read either the error or the value of
      // both results.
      ASSERT_EQ(bounded.has_value(), whole.has_value()) << name << " " << bound;
      if (!whole) {
        EXPECT_EQ(bounded.error().text(), whole.error().text()) << name << " " << bound;
      } else if (whole->size() <= bound) {
        EXPECT_TRUE(same(bounded->samples, *whole)) << name << " " << bound;
      }
    }
  }
}

// Each thread keeps its read state until it ends, and the state goes with the thread: threads
// that read and end one after another all read right, and the program lives on (on Windows a
// thread-local with a destructor is freed out of order at thread exit, which crashed a program
// when a thread that had read a lap file ended).
TEST_F(BoundedRead, ThreadsThatReadAndEndLeaveTheirStateBehindSafely) {
  const auto samples = lap_samples(2, 1200);
  ASSERT_TRUE(write_telemetry_file(path("lap_002.bin"), samples, 60));
  for (int round = 0; round < 200; ++round) {
    bool whole = false;
    bool bounded = false;
    // The thread stores its findings in the two flags, and join() waits for it, so the main thread
    // reads them after the writes are done and the captured references stay valid.
    std::thread([&] {
      const auto all = read_telemetry_file(path("lap_002.bin"));
      whole = all && same(*all, samples);
      // 5000 is above the 1200 samples in the file, so the bounded read has to return the whole
      // list as well as the count.
      const auto some = read_telemetry_file(path("lap_002.bin"), 5000);
      bounded = some && some->count == samples.size() && same(some->samples, samples);
    }).join();
    ASSERT_TRUE(whole) << round;
    ASSERT_TRUE(bounded) << round;
  }
}

}  // namespace
}  // namespace activity_store
