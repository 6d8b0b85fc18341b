/*
 * Checks where telemetry lives on disk and how long it stays. Names and paths are built from a
 * session id and a lap number, and the id is vetted first because it becomes a folder name.
 * Imports write a lap file and its row under such a folder. Retention removes old session folders
 * by their modification time, passes over sessions still open, and hands the same number of days
 * to the rows.
 */
#include "activity_store/telemetry_file/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activity_store/telemetry_file/container.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

TEST(FileNames, LapIncompleteRecoveredAndJournalNames) {
  const std::vector<std::pair<std::int32_t, std::string>> laps = {
      {0, "lap_000.bin"},     {7, "lap_007.bin"},  {99, "lap_099.bin"},   {100, "lap_100.bin"},
      {1000, "lap_1000.bin"}, {-1, "lap_-01.bin"}, {-123, "lap_-123.bin"}};
  // The number is padded to three characters and a sign counts as one of them: -1 gives -01, while
  // 1000 simply grows longer.
  for (const auto& [lap, name] : laps) EXPECT_EQ(lap_file_name(lap), name);
  EXPECT_EQ(incomplete_lap_file_name(7, 1718000000), "incomplete_lap7_1718000000.bin");
  EXPECT_EQ(recovered_lap_file_name(12, 5), "recovered_lap12_5.bin");
  EXPECT_EQ(samples_journal_name("s1"), "_active_s1.bin");
  EXPECT_EQ(extended_journal_name("s1"), "_active_extended_s1.bin");
  EXPECT_EQ(standings_journal_name("s1"), "_active_standings_s1.bin");
  EXPECT_EQ(relative_file_path("s1", "lap_007.bin"), "s1/lap_007.bin");
  EXPECT_EQ(*lap_file_path("/r", "s1", 3), fs::path("/r/s1/lap_003.bin"));
}

TEST(SessionIds, OnlyOnePlainComponentNamesAFolder) {
  // Near misses of the ids refused below: com0, com10 and a bare lpt are not device names, conin
  // lacks its dollar sign, and a dot or space matters at the end of a name, not at its start.
  for (std::string_view ok :
       {"s1", "2026-01-01t10-00-00_lmu", "a.b", ".s1", " s1", "sess ion", "console", "nul_lap",
        "xcon", "com10", "com0", "lpt", "lpt10.txt", "auxiliary.bin", "conin", "conout$x"}) {
    EXPECT_TRUE(validate_session_id(ok)) << ok;
  }
  // Windows drops trailing dots and spaces ("s1." is the folder of "s1") and opens a device for
  // the reserved names, whatever their case and extension.
  const std::vector<std::string> bad = {
      "", ".", "..", "...", "s1.", "s1 ", "s1. .", "a/b", "a\\b", "/abs", "C:x", "c:\\x", "../x",
      std::string("a\0b", 3), "CON", "prn", "Aux", "nul.txt", "NUL.tar.gz", "con .log", "COM1",
      "com9.bin", "LPT1", "lPt5.x", "COM\xC2\xB9", "lpt\xC2\xB3.txt", "conin$", "conout$.txt",
      "CONOUT$",
      // The store makes lower-case ids; Windows would open the
      // folder of the lower-case one for any other case.
      "E6C79C8B-2f1a-4c3e-9d7b-0a1b2c3d4e5f", "e6c79c8b-2F1A-4c3e-9d7b-0a1b2c3d4e5f"};
  for (const auto& id : bad) {
    auto r = validate_session_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::InvalidData);
    EXPECT_EQ(r.error().text().substr(0, 33), "Invalid data: Invalid session id:");
    // The path builders refuse the id themselves, so a caller that skipped the check gets no path.
    EXPECT_FALSE(lap_file_path("/r", id, 1));
    EXPECT_FALSE(session_folder("/r", id));
  }
}

TEST(TelemetryRoot, FollowsTheDataFolderAndDevEnvironment) {
  Sandbox box;
  ::setenv("XDG_DATA_HOME", box.path().c_str(), 1);
  ::unsetenv("DUNMAR_ENV");
  auto root = telemetry_root();
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, box.path() / "Dunmar" / "telemetry");
  EXPECT_TRUE(fs::is_directory(*root));
  ::setenv("DUNMAR_ENV", "DeV", 1);
  // The environment is read again at this call, and the value matches in mixed case.
  EXPECT_EQ(*telemetry_root(), box.path() / "DunmarDev" / "telemetry");
  ::unsetenv("DUNMAR_ENV");
}

class ImportedLap : public ::testing::Test {
 protected:
  Sandbox box_;
  MemoryRows rows_;
  fs::path root_ = box_.path() / "telemetry";
};

TEST_F(ImportedLap, WritesFileAndImportRowWithTheRateCapped) {
  // An empty lap counts as success but leaves neither file nor row.
  EXPECT_TRUE(write_imported_lap(rows_, root_, "m1", 2, {}, 100));
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(rows_.rows_.empty());

  const auto samples = lap_samples(2, 30, 10.0f);
  ASSERT_TRUE(write_imported_lap(rows_, root_, "m1", 2, samples, 1000));
  const auto file = root_ / "m1" / "lap_002.bin";
  // The rate has one byte in the file, so 1000 is held at 255; plain truncation would store 232.
  EXPECT_EQ(read_bytes(file)[6], 255);
  ASSERT_EQ(rows_.rows_.size(), 1u);
  const auto& row = rows_.rows_[0];
  EXPECT_EQ(row.id, "tf_m1_2");
  EXPECT_EQ(row.filePath, "m1/lap_002.bin");
  EXPECT_EQ(row.source, ActivitySource::Import);
  EXPECT_EQ(row.fileSize, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_EQ(row.startTime, samples.front().sessionTime);
  EXPECT_EQ(row.endTime, samples.back().sessionTime);

  // The same session and lap give the same id and file name, so a second import replaces both: 5
  // samples instead of 30, still one row.
  ASSERT_TRUE(write_imported_lap(rows_, root_, "m1", 2, lap_samples(2, 5), 20));
  EXPECT_EQ(rows_.rows_.size(), 1u);
  EXPECT_EQ(rows_.rows_[0].sampleCount, 5);
  EXPECT_EQ(read_telemetry_file(file)->size(), 5u);
}

class Retention : public ::testing::Test {
 protected:
  void make_session(const std::string& id, const std::string& touched) {
    fs::create_directories(root_ / id);
    write_bytes(root_ / id / "lap_001.bin", {1, 2, 3});
    // The time is set last, since adding a file to a folder changes the folder's modification
    // time. A leading @ means seconds since 1970.
    run("touch -d '" + touched + "' '" + (root_ / id).string() + "'");
  }
  Sandbox box_;
  MemoryRows rows_;
  fs::path root_ = box_.path() / "telemetry";
  // 2024-06-10 06:13:20 UTC
  support::time::ManualSystemClock clock_{support::time::from_unix_seconds(1'718'000'000)};
};

TEST_F(Retention, RemovesOnlyFoldersStrictlyOlderThanTheCutoff) {
  make_session("old", "@" + std::to_string(1'718'000'000 - 31 * 86'400));
  make_session("recent", "@" + std::to_string(1'718'000'000 - 29 * 86'400));
  // The cutoff is 1718000000 - 30 * 86400 = 1715408000; a folder with exactly that time is not
  // older and stays.
  make_session("at_cutoff", "@" + std::to_string(1'718'000'000 - 30 * 86'400));
  write_bytes(root_ / "plain.txt", {1});
  run("touch -d '@1000' '" + (root_ / "plain.txt").string() + "'");
  LogCapture logs;
  auto n = cleanup_old_telemetry_at(rows_, root_, 30, clock_);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(fs::exists(root_ / "old"));
  EXPECT_TRUE(fs::exists(root_ / "recent"));
  EXPECT_TRUE(fs::exists(root_ / "at_cutoff"));
  EXPECT_TRUE(fs::exists(root_ / "plain.txt"));
  EXPECT_EQ(rows_.deleted_with_, std::vector<std::int32_t>{30});
  EXPECT_TRUE(logs.has(support::log::Level::Info, "Cleaned up 1 old telemetry directories"));
}

// An entry the listing names but whose metadata cannot be read (here its full path is longer
// than the system takes; a folder deleted at that moment fails the same way) is passed over: the
// other folders and the rows are still cleaned.
TEST_F(Retention, AnEntryWhoseMetadataCannotBeReadIsPassedOver) {
  // The path grows by 101 characters a step, so it ends between 3900 and 4000. The old session
  // under it still fits into Linux's limit of 4096 bytes, while the 250-character entry goes past
  // it: 3900 + 2 + 251 = 4153.
  fs::path deep = box_.path();
  while (deep.string().size() < 3900) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  root_ = deep / "t";
  make_session("old", "@1000");
  const std::string unreadable(250, 'x');
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // mkdirat takes the name relative to the open folder, so the kernel sees 250 characters and not
  // the full path.
  ASSERT_EQ(::mkdirat(fd, unreadable.c_str(), 0700), 0);
  ::close(fd);
  std::error_code ec;
  (void)fs::status(root_ / unreadable, ec);
  ASSERT_TRUE(ec) << "the long entry was readable after all";

  LogCapture logs;
  auto n = cleanup_old_telemetry_at(rows_, root_, 30, clock_);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(fs::exists(root_ / "old"));
  EXPECT_EQ(rows_.deleted_with_, std::vector<std::int32_t>{30});
  EXPECT_TRUE(logs.has(support::log::Level::Info, "Cleaned up 1 old telemetry directories"));
  // The sandbox cannot remove what it cannot name; remove it relative to its folder.
  const int again = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::unlinkat(again, unreadable.c_str(), AT_REMOVEDIR), 0);
  ::close(again);
}

TEST_F(Retention, ZeroDaysKeepsOpenSessionsAndNegativeTouchesNothing) {
  make_session("a", "@1000");
  make_session("open", "@1000");
  const std::string before = tree(box_.path());
  // The negative count is refused before folders or rows are touched; the tree and the empty list
  // of deletions show it.
  auto refused = cleanup_old_telemetry_at(rows_, root_, -1, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::InvalidData);
  EXPECT_EQ(tree(box_.path()), before);
  EXPECT_TRUE(rows_.deleted_with_.empty());

  const std::vector<std::string> open = {"open"};
  // With zero days the cutoff is the present, so both folders are old enough and the list of open
  // ids is what spares one.
  auto n = cleanup_old_telemetry_at(rows_, root_, 0, clock_, open);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(fs::exists(root_ / "open"));
  EXPECT_FALSE(fs::exists(root_ / "a"));

  // A cutoff hundreds of thousands of years back neither overflows nor removes anything.
  make_session("b", "@1000");
  // 2147483647 days is about 1.86e14 seconds, which no longer fits 64 bits once counted in
  // nanoseconds.
  auto far =
      cleanup_old_telemetry_at(rows_, root_, std::numeric_limits<std::int32_t>::max(), clock_);
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, 0);
}

TEST_F(Retention, TheManagersOpenSessionIsNeverRemoved) {
  SlotFixture f(box_.path());
  ASSERT_TRUE(init_session_telemetry(f.slot, "live"));
  ASSERT_TRUE(push_sample(f.slot, "live", sample(1, 1.0f)));
  ASSERT_TRUE(flush_active_samples(f.slot, "live"));
  fs::create_directories(f.root / "gone");
  // The times are set after the checkpoint, because creating the journal renewed the folder's own.
  run("touch -d '@1000' '" + f.folder("live").string() + "' '" + (f.root / "gone").string() + "'");
  // No open list is passed: the manager in the slot supplies its open sessions. Without that, zero
  // days would remove live as well.
  auto n = cleanup_old_telemetry(f.slot, f.rows, 0);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(fs::exists(f.folder("live") / "_active_live.bin"));
  EXPECT_FALSE(cleanup_old_telemetry(f.slot, f.rows, -5));
}

}  // namespace
}  // namespace activity_store
