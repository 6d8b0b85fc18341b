// What someone else may leave under a telemetry file's name (a FIFO, a link to a device) fails
// that one read or write at once; and what the store writes is the user's alone.
#include <sys/stat.h>
#include <unistd.h>

#include "activity_store/telemetry_file/extended_file.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/standings_file.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

// Keeps the set-user-ID, set-group-ID and sticky bits along with the permissions, so a stray
// special bit fails the comparison too. If stat fails, the test is marked as failed and the zeroed
// structure gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SpecialFiles, AFifoOrADeviceUnderAFileNameNeverBlocks) {
  Sandbox box;
  SlotFixture f(box.path());
  ASSERT_TRUE(init_session_telemetry(f.slot, "s"));
  ASSERT_TRUE(push_samples(f.slot, "s", lap_samples(1, 50)));
  ASSERT_TRUE(flush_lap_file(f.slot, f.rows, "s", 1));
  const fs::path folder = f.folder("s");
  // Opening a FIFO normally waits for the other end, and /dev/zero never reaches an end of file,
  // so a careless read would hang or grow without limit. Both are tried for lap files, then one
  // each for the extended and standings files.
  ASSERT_EQ(::mkfifo((folder / lap_file_name(50)).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder / lap_file_name(51));
  ASSERT_EQ(::mkfifo((folder / "extended.bin").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder / "standings.bin");

  for (int lap : {50, 51}) {
    auto read = read_lap_telemetry_at(f.root, "s", lap);
    ASSERT_FALSE(read) << lap;
    EXPECT_EQ(read.error().kind(), StoreError::Kind::Io) << read.error().text();
  }
  EXPECT_FALSE(read_extended_file(f.root, "s"));
  EXPECT_FALSE(read_standings_file_at(f.root, "s"));
  // The real lap in the same folder still reads, so the failures above come from the planted
  // entries and not from the folder.
  EXPECT_TRUE(read_lap_telemetry_at(f.root, "s", 1)) << "the real lap file still reads";

  // A FIFO as the journal: the checkpoint fails instead of waiting for a reader.
  ASSERT_EQ(::mkfifo((folder / samples_journal_name("s")).c_str(), 0600), 0);
  ASSERT_TRUE(push_samples(f.slot, "s", lap_samples(2, 10)));
  auto checkpoint = flush_active_samples(f.slot, "s");
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().kind(), StoreError::Kind::Io) << checkpoint.error().text();
}

TEST(SpecialFiles, FoldersAreOnlyTheUsersAndFilesTooWhateverTheUmask) {
  Sandbox box;
  SlotFixture f(box.path());
  // With the mask at 0 nothing is taken away from the modes the store asks for. A mask such as 077
  // would turn 0666 into 0600 and hide a wrong request. The mask belongs to the whole process, so
  // it is restored afterwards.
  const mode_t before = ::umask(0);
  ASSERT_TRUE(init_session_telemetry(f.slot, "s"));
  ASSERT_TRUE(push_samples(f.slot, "s", lap_samples(1, 50)));
  ASSERT_TRUE(flush_active_samples(f.slot, "s"));
  ASSERT_TRUE(flush_lap_file(f.slot, f.rows, "s", 1));
  ASSERT_TRUE(write_extended_file(f.root, "s", std::vector{extended(1)}));
  StandingsData data;
  data.snapshots.push_back(snapshot(1));
  ASSERT_TRUE(write_standings_file(f.root, "s", data));
  ::umask(before);

  EXPECT_EQ(mode_of(f.root), 0700u);
  EXPECT_EQ(mode_of(f.folder("s")), 0700u);
  // One file from each of the four write paths used above: checkpoint, lap flush, extended file
  // and standings file.
  for (const auto& name : {samples_journal_name("s"), lap_file_name(1), std::string("extended.bin"),
                           std::string("standings.bin")}) {
    EXPECT_EQ(mode_of(f.folder("s") / name), 0600u) << name;
  }
}

}  // namespace
}  // namespace activity_store
