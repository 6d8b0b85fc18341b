// Reading back what a crashed session left in its journals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

// A journal built by hand, chunk by chunk, as a crashed writer could have left it.
class JournalBuilder {
 public:
  // Each call makes one chunk of its own, so a lap passed in two calls lies in the journal as two
  // chunks, as two checkpoints would leave it.
  JournalBuilder& samples(const std::vector<TelemetrySample>& s) {
    return frame(*compress_payload(encode_sample_sequence(s)));
  }
  // The length written is the chunk's real size. Damaged lengths are therefore built with prefix()
  // and raw(), which check nothing against each other.
  JournalBuilder& frame(const Bytes& f) {
    prefix(static_cast<std::uint32_t>(f.size()));
    bytes_.insert(bytes_.end(), f.begin(), f.end());
    return *this;
  }
  JournalBuilder& prefix(std::uint32_t n) {
    // Least significant byte first, whatever the machine's byte order: 67'108'865 (0x04000001) is
    // stored as 01 00 00 04.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return *this;
  }
  JournalBuilder& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // Takes bytes off the end while the length prefix already written stays as it was, so the last
  // chunk claims more than is left. `n` must not exceed the bytes held, as the unsigned
  // subtraction would wrap round to a huge size.
  JournalBuilder& cut(std::size_t n) {
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  // Creates the session folder first, since opening a session does not create it and several tests
  // delete it between cases. An earlier journal of the same name is replaced, not appended to.
  void write(const fs::path& p) const {
    fs::create_directories(p.parent_path());
    write_bytes(p, bytes_);
  }

 private:
  Bytes bytes_;
};

// Each test plants files in the folder of session "s", opens or recovers that session, then looks
// at the files and the log. The folder does not exist until a test or the store creates it.
class Recovery : public ::testing::Test {
 protected:
  fs::path folder() const { return f_.folder("s"); }
  fs::path journal() const { return folder() / "_active_s.bin"; }
  // The number in the name is the fixture clock's starting time in Unix seconds. The path matches
  // only files recovered while the clock has not been advanced.
  fs::path recovered(int lap) const {
    return folder() / ("recovered_lap" + std::to_string(lap) + "_1718000000.bin");
  }
  // Declared before f_, which takes its path when constructed. Members are destroyed in reverse,
  // so the folder outlives the slot working in it.
  Sandbox box_;
  SlotFixture f_{box_.path()};
  // Collects from the start of the test to its end, so a message from a first opening still
  // matches after a second one.
  LogCapture logs_;
};

TEST_F(Recovery, FirstOpeningTouchesNothing) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(logs_.has(support::log::Level::Debug, "Started telemetry buffer for session s"));
  // The search is case-sensitive and matches parts of words, so this rules out both "Recover..."
  // and "Recovered ..." messages.
  EXPECT_EQ(logs_.count("Recover"), 0u);
}

// Lap 3 is in the journal and also has a readable lap file; lap 4 is only in the journal, split
// over two chunks. Recovery has to decide lap by lap, not for the journal as a whole.
TEST_F(Recovery, WrittenLapsAreSkippedAndTheLapInProgressIsRecovered) {
  const auto lap3 = lap_samples(3, 40);
  const auto lap4a = lap_samples(4, 30, 100);
  const auto lap4b = lap_samples(4, 20, 200);
  JournalBuilder().samples(lap3).samples(lap4a).samples(lap4b).write(journal());
  ASSERT_TRUE(write_telemetry_file(folder() / "lap_003.bin", lap3, 60));
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_TRUE(logs_.has(support::log::Level::Debug, "Lap 3 already has a file, skipping recovery"));
  // The count covers all samples read from the journal, including those of the skipped lap: 40 +
  // 30 + 20 = 90, though only 50 reach a recovered file.
  EXPECT_TRUE(logs_.has(support::log::Level::Info,
                        "Recovered 90 telemetry samples from crashed session s"));
  EXPECT_FALSE(fs::exists(recovered(3)));
  // The two chunks of lap 4 must come back as one lap in journal order, 30 samples and then 20.
  std::vector<TelemetrySample> lap4 = lap4a;
  lap4.insert(lap4.end(), lap4b.begin(), lap4b.end());
  auto back = read_telemetry_file(recovered(4));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same(*back, lap4));
  EXPECT_FALSE(fs::exists(journal()));
  // Recovered samples go to disk only; the buffer of the reopened session starts empty.
  EXPECT_TRUE(live_samples(f_.slot, "s", 100)->empty());
}

TEST_F(Recovery, ALapFileCutShortDoesNotHideTheJournaledLap) {
  const auto lap3 = lap_samples(3, 40);
  JournalBuilder().samples(lap3).write(journal());
  // Seven bytes under the lap file's proper name. If recovery only asked whether the name exists,
  // it would skip lap 3 and then delete the journal, the one complete copy.
  write_bytes(folder() / "lap_003.bin", {'D', 'M', 'T', 'M', 5, 3, 60});
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  auto back = read_telemetry_file(recovered(3));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same(*back, lap3));
}

// Two kinds of damage are told apart. A bad length or missing data ends the reading, because the
// start of the next chunk is no longer known. A chunk with a sound length but bad contents is
// skipped, and the chunk after it is still read. What was read before the damage is kept in both
// cases.
TEST_F(Recovery, DamagedJournals) {
  const auto a = lap_samples(1, 5);
  const auto b = lap_samples(2, 5);
  // frame() gives these bytes a correct length, so only decompression can fail.
  const Bytes not_zstd(20, 0xAB);
  struct Case {
    std::string name;
    JournalBuilder journal;
    std::vector<int> laps;  // laps recovered
    std::string warning;    // empty: none
  };
  // The limit is tested on both sides: 67'108'864 (64 MiB) passes the length check and fails only
  // for want of data, while one more is refused as a length. Three stray bytes are too few for a
  // four-byte length and end the journal without a warning. After cut(3) the second chunk is
  // incomplete, so lap 2 is lost whole.
  const std::vector<Case> cases = {
      {"last chunk cut short",
       JournalBuilder().samples(a).samples(b).cut(3),
       {1},
       "Error reading active file chunk data: failed to fill whole buffer"},
      {"stray bytes after the last chunk", JournalBuilder().samples(a).raw({1, 2, 3}), {1}, ""},
      {"zero length",
       JournalBuilder().samples(a).prefix(0).raw({9, 9}).samples(b),
       {1},
       "Invalid chunk size 0 in active file, stopping recovery"},
      {"length past the limit",
       JournalBuilder().samples(a).prefix(67'108'865).samples(b),
       {1},
       "Invalid chunk size 67108865 in active file, stopping recovery"},
      {"largest length accepted, data missing",
       JournalBuilder().samples(a).prefix(67'108'864),
       {1},
       "Error reading active file chunk data: "},
      {"chunk that does not decompress is skipped",
       JournalBuilder().samples(a).frame(not_zstd).samples(b),
       {1, 2},
       "Failed to decompress recovered chunk: "},
      {"chunk that does not decode is skipped",
       JournalBuilder().frame(*compress_payload(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1})).samples(b),
       {2},
       "Failed to deserialize recovered chunk: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recovered files of the previous case, which would otherwise make a lap look
    // recovered or already present.
    fs::remove_all(folder());
    c.journal.write(journal());
    // A capture for this case alone, so a warning from an earlier case cannot satisfy the check.
    LogCapture logs;
    ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
    // Both laps are checked each time, so a lap that should have been lost must really be absent.
    for (int lap : {1, 2}) {
      const bool want = std::find(c.laps.begin(), c.laps.end(), lap) != c.laps.end();
      EXPECT_EQ(fs::exists(recovered(lap)), want) << lap;
    }
    if (c.warning.empty()) {
      // Every warning in the table contains the word "chunk", so a count of zero shows that none
      // of them was logged.
      EXPECT_EQ(logs.count("chunk"), 0u);
    } else {
      EXPECT_TRUE(logs.has(support::log::Level::Warn, c.warning));
    }
    // A damaged journal is removed as well once its readable laps are written; the next opening
    // does not meet the same damage again.
    EXPECT_FALSE(fs::exists(journal()));
  }
  // Journals that yield no sample at all: one of zero bytes, one whose only chunk does not
  // decompress. Both are removed and no empty lap file is left in their place.
  for (const auto& empty : {JournalBuilder(), JournalBuilder().frame(not_zstd)}) {
    fs::remove_all(folder());
    empty.write(journal());
    ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 0);
  }
}

TEST_F(Recovery, TheJournalStaysWhenARecoveredLapCannotBeWritten) {
  JournalBuilder().samples(lap_samples(4, 10)).samples(lap_samples(5, 10)).write(journal());
  // A directory under the target name makes the write of lap 4 fail without touching permissions.
  // It stays empty, so the plain remove below can delete it.
  fs::create_directories(recovered(4));  // a folder in the file's place
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_TRUE(logs_.has(support::log::Level::Warn, "Failed to write recovered lap 4: IO error: "));
  // The failure of lap 4 does not stop lap 5, but the journal has to stay because it holds the
  // only copy of lap 4.
  EXPECT_TRUE(fs::exists(recovered(5)));
  EXPECT_TRUE(fs::exists(journal()));
  fs::remove(recovered(4));
  // The second opening reads the same journal again, now with lap 5 already on disk and the way
  // free for lap 4. Only then may the journal go.
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  // A plain existence check would also accept a directory, which is what stood here before.
  EXPECT_TRUE(fs::is_regular_file(recovered(4)));
  EXPECT_FALSE(fs::exists(journal()));
}

// A journal holding more of one lap than a lap file may: with rows, recovery writes no lap file
// that no read would accept, and the journal stays with the samples.
TEST_F(Recovery, AJournaledLapBeyondTheLapFileBoundStaysInTheJournal) {
  // Lap 3 is one sample past the bound, the smallest lap that must be refused; lap 2 shows that
  // its neighbour is unaffected.
  JournalBuilder()
      .samples(lap_samples(2, 10))
      .samples(lap_samples(3, kMaxLapFileSamples + 1, 10.0f))
      .write(journal());
  // With rows given, recovered laps are looked for under the ordinary lap file name, not under a
  // "recovered_lap" name.
  ASSERT_TRUE(recover_closed_session(f_.slot, "s", &f_.rows));
  EXPECT_TRUE(logs_.has(support::log::Level::Warn, "Failed to write recovered lap 3: "));
  EXPECT_FALSE(fs::exists(folder() / lap_file_name(3)));
  EXPECT_TRUE(fs::exists(journal()));
  auto lap2 = read_lap_telemetry_at(f_.root, "s", 2);
  ASSERT_TRUE(lap2) << lap2.error().text();
  EXPECT_EQ(lap2->size(), 10u);
}

TEST_F(Recovery, ExtendedJournalMergesWithTheExistingFileByTime) {
  // File and journal interleave on purpose: times 1 and 5 here, 3 and 7 in the journal. Simply
  // appending would give 1, 5, 3, 7 instead of the ordered list expected below.
  ASSERT_TRUE(write_extended_file(f_.root, "s", std::vector{extended(1), extended(5)}));
  JournalBuilder()
      .frame(*compress_payload(encode_extended_samples(std::vector{extended(3), extended(7)})))
      .write(folder() / "_active_extended_s.bin");
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  auto merged = read_extended_file(f_.root, "s");
  ASSERT_TRUE(merged);
  std::vector<float> times;
  for (const auto& e : *merged) times.push_back(e.sessionTime);
  EXPECT_EQ(times, (std::vector<float>{1, 3, 5, 7}));
  EXPECT_FALSE(fs::exists(folder() / "_active_extended_s.bin"));
}

TEST_F(Recovery, StandingsChunksMergeDriversOnceAndKeepEverySnapshot) {
  // Builds one checkpoint: the drivers known at that moment and a single snapshot, compressed as a
  // chunk.
  auto chunk = [](std::vector<StandingsDriver> drivers, float time) {
    StandingsData d;
    d.drivers = std::move(drivers);
    d.snapshots.push_back(snapshot(time));
    return *compress_payload(encode_standings(d));
  };
  // Car 1 appears in all three chunks and once under another name. Drivers are merged by car, so
  // five distinct-looking entries reduce to cars 1, 2 and 3, while the three snapshots are all
  // kept. The two trailing bytes are too short for a length.
  JournalBuilder()
      .frame(chunk({driver(1, "A"), driver(2, "B")}, 1))
      .frame(chunk({driver(1, "A-later"), driver(2, "B")}, 2))
      .frame(chunk({driver(1, "A"), driver(3, "C")}, 3))
      .raw({0, 0})
      .write(folder() / "_active_standings_s.bin");
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  auto data = read_standings_file_at(f_.root, "s");
  ASSERT_TRUE(data && *data);
  ASSERT_EQ((*data)->drivers.size(), 3u);
  // The first name seen for a car wins; "A-later" from the second chunk does not replace it.
  EXPECT_EQ((*data)->drivers[0].name, "A");
  ASSERT_EQ((*data)->snapshots.size(), 3u);
  EXPECT_EQ((*data)->snapshots[2].sessionTime, 3.0f);
  EXPECT_TRUE(logs_.has(support::log::Level::Info,
                        "Recovered 3 standings snapshots (3 drivers) for session s"));

  // One good chunk, then a length of 1000 with only two bytes behind it. Chunks are counted from 0
  // in the warning, so the broken one is chunk 1.
  JournalBuilder()
      .frame(chunk({driver(1, "A")}, 9))
      .prefix(1000)
      .raw({1, 2})
      .write(folder() / "_active_standings_s.bin");
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_TRUE(logs_.has(support::log::Level::Warn,
                        "Standings active file truncated at chunk 1 for session s"));
  // The earlier file's snapshots stay; the journal adds its own.
  auto again = read_standings_file_at(f_.root, "s");
  ASSERT_TRUE(again && *again);
  std::vector<float> times;
  for (const auto& snap : (*again)->snapshots) times.push_back(snap.sessionTime);
  EXPECT_EQ(times, (std::vector<float>{1, 2, 3, 9}));
}

// A crash after the session end wrote its files but before it removed the journals: the next
// opening must find nothing to add and keep every final file as it was.
TEST_F(Recovery, JournalsBesideTheFinalFilesOfAnEndedSessionAddNothing) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  const std::vector<StandingsDriver> drivers{driver(0, "A"), driver(1, "B")};
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 60)));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(2, 20, 1.0f)));
  // Twenty extended samples and twenty snapshots are pushed, one pair per step. The standings
  // checkpoint at i == 9 journals snapshots 0 to 9; the other ten are left for the session end to
  // write.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(push_extended_sample(f_.slot, "s", extended(static_cast<float>(i))));
    ASSERT_TRUE(push_standings(f_.slot, "s", drivers, snapshot(static_cast<float>(i))));
    // The last checkpoint came halfway: the journal holds ten snapshots.
    if (i == 9) {
      ASSERT_TRUE(flush_active_standings(f_.slot, "s"));
    }
  }
  ASSERT_TRUE(flush_active_samples(f_.slot, "s"));
  ASSERT_TRUE(flush_active_extended(f_.slot, "s"));
  ASSERT_TRUE(flush_lap_file(f_.slot, f_.rows, "s", 1));
  // The journals are copied out before the session ends and put back afterwards, which recreates
  // the state of a crash between writing the final files and removing the journals.
  const fs::path kept = box_.path() / "journals";
  fs::create_directories(kept);
  for (const auto& entry : fs::directory_iterator(folder())) {
    if (entry.path().filename().string().starts_with("_active_")) {
      fs::copy_file(entry.path(), kept / entry.path().filename());
    }
  }
  // One journal each for samples, extended samples and standings; with fewer, the test would pass
  // without trying every kind.
  ASSERT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 3);
  ASSERT_TRUE(end_session_telemetry(f_.slot, f_.rows, "s"));
  for (const auto& entry : fs::directory_iterator(kept)) {
    fs::copy_file(entry.path(), folder() / entry.path().filename());
  }
  // Taken after the journals were put back, so this listing contains them too and they are
  // filtered out before the comparison at the end.
  const std::string before = tree(folder());
  const auto standings_bytes = read_bytes(folder() / "standings.bin");
  const auto extended_bytes = read_bytes(folder() / "extended.bin");

  // Moves the clock on, so a file named after the time of this opening gets a new name and shows
  // up in the listing.
  f_.clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_EQ(read_bytes(folder() / "standings.bin"), standings_bytes);
  EXPECT_EQ(read_bytes(folder() / "extended.bin"), extended_bytes);
  // The ten journaled snapshots are already among the twenty in the file; adding them again would
  // give 30.
  EXPECT_EQ((*read_standings_file_at(f_.root, "s"))->snapshots.size(), 20u);
  EXPECT_EQ(read_extended_file(f_.root, "s")->size(), 20u);
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("recovered_lap"))
        << entry.path().filename();
    EXPECT_FALSE(entry.path().filename().string().starts_with("_active_"))
        << entry.path().filename();
  }
  // What is left is exactly the session end's files.
  std::string after = tree(folder());
  // The listing holds one line per path, with sizes for files. Dropping the journal lines from the
  // earlier one leaves what must remain, so an added, missing or resized file breaks the equality.
  std::string expected;
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("_active_") == std::string::npos) expected += line + "\n";
  }
  EXPECT_EQ(after, expected);
}

// Two of the journal's three records are already in the file. Only time 7 is new, so the result is
// 1, 5, 7 and not 1, 1, 5, 5, 7.
TEST_F(Recovery, ExtendedJournalAlreadyInTheFileIsNotMergedTwice) {
  ASSERT_TRUE(write_extended_file(f_.root, "s", std::vector{extended(1), extended(5)}));
  JournalBuilder()
      .frame(*compress_payload(
          encode_extended_samples(std::vector{extended(1), extended(5), extended(7)})))
      .write(folder() / "_active_extended_s.bin");
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  auto merged = read_extended_file(f_.root, "s");
  ASSERT_TRUE(merged);
  std::vector<float> times;
  for (const auto& e : *merged) times.push_back(e.sessionTime);
  EXPECT_EQ(times, (std::vector<float>{1, 5, 7}));
}

// An unreadable final file may be all that is left of a session: it is renamed, never replaced.
TEST_F(Recovery, UnreadableFinalFilesAreMovedAsideBeforeTheJournalIsWritten) {
  const Bytes garbage{'n', 'o', 't', ' ', 'a', ' ', 'f', 'i', 'l', 'e'};
  fs::create_directories(folder());
  write_bytes(folder() / "extended.bin", garbage);
  write_bytes(folder() / "standings.bin", garbage);
  // The name recovery will choose for lap 4 is occupied too, so recovered lap files are held to
  // the same rule as the two session-wide files.
  write_bytes(recovered(4), garbage);
  JournalBuilder().samples(lap_samples(4, 10)).write(journal());
  JournalBuilder()
      .frame(*compress_payload(encode_extended_samples(std::vector{extended(3)})))
      .write(folder() / "_active_extended_s.bin");
  StandingsData standings;
  standings.drivers = {driver(0, "A")};
  standings.snapshots = {snapshot(2)};
  JournalBuilder()
      .frame(*compress_payload(encode_standings(standings)))
      .write(folder() / "_active_standings_s.bin");

  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  for (const auto& name : {std::string("extended.bin"), std::string("standings.bin"),
                           recovered(4).filename().string()}) {
    SCOPED_TRACE(name);
    // The suffix is the fixture clock's time, and the contents must be byte for byte what was
    // found.
    const fs::path aside = folder() / (name + ".unreadable-1718000000");
    ASSERT_TRUE(fs::exists(aside)) << tree(folder());
    EXPECT_EQ(read_bytes(aside), garbage);
    EXPECT_TRUE(logs_.has(support::log::Level::Warn,
                          "Moved unreadable " + name + " aside to " + aside.filename().string()));
  }
  EXPECT_EQ(read_extended_file(f_.root, "s")->size(), 1u);
  EXPECT_EQ((*read_standings_file_at(f_.root, "s"))->snapshots.size(), 1u);
  auto lap4 = read_telemetry_file(recovered(4));
  ASSERT_TRUE(lap4) << lap4.error().text();
  EXPECT_TRUE(same(*lap4, lap_samples(4, 10)));
  // Three files moved aside and three newly written from the journals; a journal left behind would
  // make it more than six.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 6);
}

// The recorder's life in a child process: laps, checkpoints, and a kill in the middle of a lap.
TEST_F(Recovery, EveryJournaledSampleSurvivesAKillMidLap) {
  // The child sends its count of journaled samples through this pipe, so the parent knows what
  // must survive without relying on timing.
  int announce[2];
  ASSERT_EQ(::pipe(announce), 0);
  // The child works on its own copy of the slot but in the same folder. The parent's slot has not
  // opened the session yet, so its opening further down behaves like a fresh start after the
  // crash.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(announce[0]);
    // The child leaves only through _exit: a normal return would run the fixture's destructors and
    // remove the folder the parent still needs. An early exit is also noticed by the parent, which
    // insists on death by signal.
    if (!init_session_telemetry(f_.slot, "s")) ::_exit(2);
    // Lap 1 is completed and written as its lap file.
    push_samples(f_.slot, "s", lap_samples(1, 120));
    flush_active_samples(f_.slot, "s");
    if (!flush_lap_file(f_.slot, f_.rows, "s", 1)) ::_exit(3);
    // Lap 2 runs on and on, with a checkpoint every 60 samples.
    for (std::uint32_t i = 0;; ++i) {
      // Every field follows from `i`, so the parent can rebuild each sample and compare it without
      // receiving it.
      push_sample(f_.slot, "s", sample(2, 2.0f + static_cast<float>(i) / 60.0f, i));
      // True after 60, 120, 180 samples and so on: at i = 59 the count announced is 60.
      if (i % 60 == 59) {
        auto n = flush_active_samples(f_.slot, "s");
        if (!n) ::_exit(4);
        const std::uint32_t journaled = i + 1;
        // Sent only after the flush has returned, so an announced number is a promise that those
        // samples are in the journal.
        if (::write(announce[1], &journaled, sizeof journaled) != sizeof journaled) ::_exit(5);
      }
    }
  }
  ::close(announce[1]);
  std::uint32_t journaled = 0;
  // Waits for ten checkpoints, so that the journal holds many chunks when the kill comes.
  while (journaled < 600) {
    // The parent has closed its own write end. If the child exits early, the read therefore
    // returns 0 and the test fails instead of waiting for ever.
    ASSERT_EQ(::read(announce[0], &journaled, sizeof journaled),
              static_cast<ssize_t>(sizeof journaled));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Announcements that were on their way when the child died.
  std::uint32_t later = 0;
  // Ends when the pipe is empty, since the child's death closed the last write end. Counts only
  // grow, so the last one read is the highest.
  while (::read(announce[0], &later, sizeof later) == static_cast<ssize_t>(sizeof later)) {
    journaled = later;
  }
  ::close(announce[0]);

  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_TRUE(logs_.has(support::log::Level::Debug, "Lap 1 already has a file, skipping recovery"));
  auto lap2 = read_telemetry_file(recovered(2));
  ASSERT_TRUE(lap2) << lap2.error().text();
  // Every announced checkpoint is there, plus at most the one the kill interrupted.
  ASSERT_GE(lap2->size(), journaled);
  // The kill may fall after a flush but before its announcement, which leaves one further chunk of
  // 60 on disk.
  ASSERT_LE(lap2->size(), journaled + 60);
  // A chunk is recovered whole or not at all, so a half-written one must not add a few stray
  // samples.
  EXPECT_EQ(lap2->size() % 60, 0u);
  for (std::uint32_t i = 0; i < lap2->size(); ++i) {
    ASSERT_TRUE((*lap2)[i].same_bits(sample(2, 2.0f + static_cast<float>(i) / 60.0f, i))) << i;
  }
  EXPECT_FALSE(fs::exists(recovered(1)));
  EXPECT_FALSE(fs::exists(journal()));
}

// A final file beyond what its kind may hold is not merged with the journal into a file that
// could not be read back: it goes aside and the journal's genuine records are what the session
// keeps. A journal whose records would not fit leaves the file and itself as they are.
TEST_F(Recovery, NothingIsWrittenThatCouldNotBeReadBack) {
  const fs::path ext_journal = folder() / "_active_extended_s.bin";
  const fs::path std_journal = folder() / "_active_standings_s.bin";
  StandingsData journaled;
  journaled.drivers = {driver(0, "A")};
  journaled.snapshots = {snapshot(2), snapshot(3)};
  // A standings payload put together by hand, so that one snapshot can claim far more entries than
  // a session would produce. The count 100'000 (0x186A0) goes in as A0 86 01 and five zero bytes,
  // and the zeroed entries follow. Before those entries the payload is 16 + 4 + 8 = 28 bytes.
  Bytes wide_snapshot(16, 0);
  wide_snapshot[8] = 1;
  wide_snapshot.resize(wide_snapshot.size() + 4, 0);
  const std::uint64_t entries = 100'000;
  for (int i = 0; i < 8; ++i)
    wide_snapshot.push_back(static_cast<std::uint8_t>(entries >> (8 * i)));
  wide_snapshot.resize(wide_snapshot.size() + entries * kStandingsEntrySize, 0);

  struct Case {
    const char* name;
    Bytes extended_file;   // the final extended.bin, as found
    Bytes standings_file;  // the final standings.bin, as found
    bool moved_aside;      // the final files go aside and the journals are written
  };
  // The first extended file holds as many whole records as fit in the decompression limit beside
  // their 8-byte count: it inflates, but has too many records. The second holds exactly the
  // permitted number, so it is readable by itself and only the merge would go too far. That case
  // has no standings file.
  const std::vector<Case> cases = {
      {"bombs inflating to 64 MiB",
       container_file(
           zero_records((kMaxDecompressedSize - 8) / kExtendedRecordSize, kExtendedRecordSize)),
       container_file(wide_snapshot), true},
      {"files full to the bound",
       container_file(zero_records(kMaxSessionRecords, kExtendedRecordSize)),
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_bytes(folder() / "extended.bin", c.extended_file);
    if (!c.standings_file.empty()) write_bytes(folder() / "standings.bin", c.standings_file);
    JournalBuilder()
        .frame(*compress_payload(encode_extended_samples(std::vector{extended(3), extended(7)})))
        .write(ext_journal);
    JournalBuilder().frame(*compress_payload(encode_standings(journaled))).write(std_journal);

    ASSERT_TRUE(recover_closed_session(f_.slot, "s"));
    auto ext = read_extended_file(f_.root, "s");
    ASSERT_TRUE(ext) << ext.error().text();
    if (c.moved_aside) {
      EXPECT_TRUE(fs::exists(folder() / "extended.bin.unreadable-1718000000")) << tree(folder());
      EXPECT_TRUE(fs::exists(folder() / "standings.bin.unreadable-1718000000")) << tree(folder());
      // Only the journal's two records are present; none of the oversized file's zero records were
      // carried over.
      EXPECT_EQ(*ext, (std::vector{extended(3), extended(7)}));
      EXPECT_EQ(**read_standings_file_at(f_.root, "s"), journaled);
      EXPECT_FALSE(fs::exists(ext_journal));
      EXPECT_FALSE(fs::exists(std_journal));
    } else {
      // The full file stays readable and the journal stays for a later look.
      EXPECT_EQ(ext->size(), kMaxSessionRecords);
      // The full file already has 172800 records and the journal's two would make 172802. Dropping
      // either side would lose data, so neither is touched.
      EXPECT_TRUE(fs::exists(ext_journal));
      EXPECT_TRUE(logs_.has(support::log::Level::Warn,
                            "The recovered extended file holds 172802, more than the 172800"));
    }
  }
}

}  // namespace
}  // namespace activity_store
