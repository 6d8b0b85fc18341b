// Checkpoints into the journals, and what a failed append leaves.
#include "activity_store/telemetry_file/journal.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "activity_store/telemetry_file/container.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

// The chunks of a journal file, each decompressed.
std::vector<Bytes> chunks(const fs::path& journal, std::vector<std::uint32_t>* prefixes = nullptr) {
  // A journal is a run of chunks, each a length prefix followed by that many compressed bytes; the
  // caller can ask for the prefixes too.
  const auto bytes = read_bytes(journal);
  std::vector<Bytes> out;
  std::size_t p = 0;
  while (bytes.size() - p >= 4) {
    // The length is little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. The last byte is widened
    // first so that its shift stays unsigned.
    const std::uint32_t len =
        bytes[p] | (bytes[p + 1] << 8) | (bytes[p + 2] << 16) | (std::uint32_t(bytes[p + 3]) << 24);
    if (prefixes) prefixes->push_back(len);
    EXPECT_LE(p + 4 + len, bytes.size());
    auto payload = decompress_payload({bytes.data() + p + 4, len}, kMaxDecompressedSize);
    EXPECT_TRUE(payload);
    out.push_back(*payload);
    p += 4 + len;
  }
  // Leftover bytes, too few for another length, mean the journal does not end on a chunk boundary.
  EXPECT_EQ(p, bytes.size());
  return out;
}

class Journals : public ::testing::Test {
 protected:
  // Opening the session first matters: samples pushed to a session that is not open are dropped,
  // and the tests would then journal nothing.
  void SetUp() override { ASSERT_TRUE(init_session_telemetry(f_.slot, "s")); }
  fs::path journal(std::string_view name) const { return f_.folder("s") / std::string(name); }
  Sandbox box_;
  SlotFixture f_{box_.path()};
};

TEST_F(Journals, EachCheckpointWithNewDataAppendsOneChunk) {
  EXPECT_EQ(*flush_active_samples(f_.slot, "s"), 0u);
  EXPECT_FALSE(fs::exists(f_.folder("s")));
  std::vector<TelemetrySample> pushed;
  for (int round = 0; round < 3; ++round) {
    auto batch = lap_samples(1, 100, round * 10.0f);
    ASSERT_TRUE(push_samples(f_.slot, "s", batch));
    pushed.insert(pushed.end(), batch.begin(), batch.end());
    EXPECT_EQ(*flush_active_samples(f_.slot, "s"), 100u);
    // The repeat finds nothing new and must add no empty chunk, so three rounds give three chunks
    // and not six.
    EXPECT_EQ(*flush_active_samples(f_.slot, "s"), 0u);
  }
  std::vector<std::uint32_t> prefixes;
  const auto found = chunks(journal("_active_s.bin"), &prefixes);
  ASSERT_EQ(found.size(), 3u);
  std::vector<TelemetrySample> journaled;
  for (const auto& c : found) {
    auto s = decode_samples(c);
    ASSERT_TRUE(s);
    journaled.insert(journaled.end(), s->begin(), s->end());
  }
  EXPECT_TRUE(same(journaled, pushed));
  EXPECT_LT(prefixes[0], found[0].size());  // the compressed size, not the payload size
}

TEST_F(Journals, StandingsChunksRepeatTheDriversAndHoldOnlyNewSnapshots) {
  ASSERT_TRUE(
      push_standings(f_.slot, "s", std::vector{driver(1, "A"), driver(2, "B")}, snapshot(1)));
  EXPECT_EQ(*flush_active_standings(f_.slot, "s"), 1u);
  ASSERT_TRUE(push_standings(f_.slot, "s", std::vector{driver(3, "C")}, snapshot(2)));
  EXPECT_EQ(*flush_active_standings(f_.slot, "s"), 1u);
  EXPECT_EQ(*flush_active_standings(f_.slot, "s"), 0u);
  const auto found = chunks(journal("_active_standings_s.bin"));
  ASSERT_EQ(found.size(), 2u);
  // The second chunk is decoded by itself: it names A, B and C, although A and B were pushed
  // earlier, so its snapshot can be read without the first chunk.
  auto second = decode_standings(found[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->drivers.size(), 3u);
  ASSERT_EQ(second->snapshots.size(), 1u);
  EXPECT_EQ(second->snapshots[0].sessionTime, 2.0f);
}

TEST_F(Journals, AFailedCheckpointOffersTheSameDataAgain) {
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 10)));
  ASSERT_TRUE(push_extended_sample(f_.slot, "s", extended(1)));
  ASSERT_TRUE(push_standings(f_.slot, "s", std::vector{driver(1, "A")}, snapshot(1)));
  // A folder where each journal should be: opening it for appending fails.
  for (auto name : {"_active_s.bin", "_active_extended_s.bin", "_active_standings_s.bin"}) {
    fs::create_directories(journal(name));
  }
  auto samples = flush_active_samples(f_.slot, "s");
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().kind(), StoreError::Kind::Io);
  EXPECT_FALSE(flush_active_extended(f_.slot, "s"));
  EXPECT_FALSE(flush_active_standings(f_.slot, "s"));
  for (auto name : {"_active_s.bin", "_active_extended_s.bin", "_active_standings_s.bin"}) {
    fs::remove(journal(name));
  }
  // Ten samples from the failed checkpoint and five new ones go out together: 15. The journaled
  // count moves on success alone.
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 5, 50)));
  EXPECT_EQ(*flush_active_samples(f_.slot, "s"), 15u);
  EXPECT_EQ(*flush_active_extended(f_.slot, "s"), 1u);
  EXPECT_EQ(*flush_active_standings(f_.slot, "s"), 1u);
}

TEST_F(Journals, AFailedAppendCutsTheJournalBack) {
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 50)));
  ASSERT_EQ(*flush_active_samples(f_.slot, "s"), 50u);
  const auto path = journal("_active_s.bin");
  const auto size_before = fs::file_size(path);
  // Distinct samples so that the chunk does not compress to a few bytes.
  std::vector<TelemetrySample> noisy;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // The unsigned product wraps around, which scatters the frame numbers and leaves the
    // compressor little to repeat.
    auto s = sample(1, static_cast<float>(i) * 1.37f, i * 2654435761u);
    s.worldX = static_cast<float>(i * 7919 % 10007);
    noisy.push_back(s);
  }
  ASSERT_TRUE(push_samples(f_.slot, "s", noisy));

  // The child may only grow files to a few bytes past the journal: the append fails midway.
  const pid_t child = ::fork();
  // The child works on a copy of the buffer and takes the file size limit on itself, so its
  // failure changes nothing in the parent's memory; the journal file is shared.
  ASSERT_GE(child, 0);
  // Passing the limit raises SIGXFSZ, which would kill the process by default; with the signal
  // ignored, the write fails with an error the append can handle.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{size_before + 100, size_before + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips destructors, so the child does not delete the sandbox the parent still uses. The
    // exit code carries the outcome back, 0 for the expected I/O error.
    auto r = flush_active_samples(f_.slot, "s");
    ::_exit(!r && r.error().kind() == StoreError::Kind::Io ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The limit left room for 100 bytes of the new chunk; the same size as before shows that none of
  // them stayed.
  EXPECT_EQ(fs::file_size(path), size_before);
  ASSERT_EQ(chunks(path).size(), 1u);

  // Here the same samples are offered again and the journal stays readable end to end.
  EXPECT_EQ(*flush_active_samples(f_.slot, "s"), 3000u);
  EXPECT_EQ(chunks(path).size(), 2u);
}

// Samples that do not compress to a few bytes.
std::vector<TelemetrySample> noisy_samples(std::uint32_t lap, std::uint32_t n, std::uint32_t seed) {
  std::vector<TelemetrySample> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    // seed is the index of the first sample: calls with 0, 200, 3200 and 3700 continue one
    // another, so their batches join into one lap with rising times.
    auto s = sample(lap, static_cast<float>(seed + i) * 0.0167f, (seed + i) * 2654435761u);
    s.worldX = static_cast<float>((seed + i) * 7919 % 10007);
    out.push_back(s);
  }
  return out;
}

// Sets or clears the append-only attribute: such a file takes appends but cannot be cut back.
bool set_append_only(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A full disk cuts a chunk short in a journal that cannot be cut back; once space returns, the
// chunks appended after it are still read back by recovery.
TEST(FullDiskJournal, ChunksAfterATornChunkStayRecoverable) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Sandbox box;
  const fs::path disk = box.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // Declared after box, so it unmounts before the sandbox is deleted, and also when an assertion
  // or a skip returns early.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  std::vector<TelemetrySample> pushed;
  const fs::path journal = disk / "telemetry" / "s" / "_active_s.bin";
  {
    // The inner scope drops this manager without ending the session, so the journal stays as a
    // dying process would leave it.
    SlotFixture f(disk);
    ASSERT_TRUE(init_session_telemetry(f.slot, "s"));
    auto first = noisy_samples(1, 200, 0);
    ASSERT_TRUE(push_samples(f.slot, "s", first));
    ASSERT_EQ(*flush_active_samples(f.slot, "s"), 200u);
    pushed = first;
    // Without the attribute the failed append would be cut back, as in
    // AFailedAppendCutsTheJournalBack, and no torn chunk would remain.
    if (!set_append_only(journal, true)) {
      GTEST_SKIP() << "this file system cannot mark a file append-only: " << std::strerror(errno);
    }

    // Fill the disk, then free two pages: the next chunk is cut short.
    const fs::path filler = disk / "filler";
    {
      std::FILE* out = std::fopen(filler.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      std::vector<char> block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
      }
      std::fclose(out);
    }
    fs::resize_file(filler, fs::file_size(filler) - 8192);
    const auto size_before = fs::file_size(journal);
    auto second = noisy_samples(1, 3000, 200);
    ASSERT_TRUE(push_samples(f.slot, "s", second));
    pushed.insert(pushed.end(), second.begin(), second.end());
    auto failed = flush_active_samples(f.slot, "s");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
    ASSERT_GT(fs::file_size(journal), size_before) << "the append was not cut short";

    // Space returns: the samples not journaled yet and those that came since are appended.
    fs::remove(filler);
    auto third = noisy_samples(1, 500, 3200);
    ASSERT_TRUE(push_samples(f.slot, "s", third));
    pushed.insert(pushed.end(), third.begin(), third.end());
    // 3000 from the failed checkpoint plus 500 new: the part that did reach the disk is not
    // counted as journaled.
    EXPECT_EQ(*flush_active_samples(f.slot, "s"), 3500u);
    auto fourth = noisy_samples(1, 100, 3700);
    ASSERT_TRUE(push_samples(f.slot, "s", fourth));
    pushed.insert(pushed.end(), fourth.begin(), fourth.end());
    EXPECT_EQ(*flush_active_samples(f.slot, "s"), 100u);
    // An append-only file cannot be deleted or renamed either, so the attribute goes before the
    // session is opened again.
    ASSERT_TRUE(set_append_only(journal, false));
  }

  // The process dies here; the session opens again and reads its journal back.
  SlotFixture after(disk);
  // A new manager over the same folder: opening the session turns the journal left there into a
  // recovered lap file.
  ASSERT_TRUE(init_session_telemetry(after.slot, "s"));
  const auto recovered = disk / "telemetry" / "s" / "recovered_lap1_1718000000.bin";
  auto back = read_telemetry_file(recovered);
  ASSERT_TRUE(back) << back.error().text();
  // 200 + 3000 + 500 + 100 = 3800: the torn chunk costs no sample and, although its samples were
  // appended again, adds no duplicate.
  EXPECT_EQ(back->size(), pushed.size());
  EXPECT_TRUE(same(*back, pushed));
}

TEST_F(Journals, CleanupRemovesOnlyTheSamplesJournal) {
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 2)));
  ASSERT_TRUE(push_extended_sample(f_.slot, "s", extended(1)));
  ASSERT_TRUE(flush_active_samples(f_.slot, "s"));
  ASSERT_TRUE(flush_active_extended(f_.slot, "s"));
  LogCapture logs;
  cleanup_active_file(f_.root, "s");
  // A session without a folder is passed over in silence, which the log count below confirms.
  cleanup_active_file(f_.root, "never");
  EXPECT_FALSE(fs::exists(journal("_active_s.bin")));
  EXPECT_TRUE(fs::exists(journal("_active_extended_s.bin")));
  EXPECT_EQ(logs.count("cleanup"), 0u);
}

}  // namespace
}  // namespace activity_store
