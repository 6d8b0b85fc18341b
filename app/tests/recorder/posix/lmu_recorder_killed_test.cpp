// The recorder killed mid-session in a forked child that shares the test's memory, and started
// again over the same store: a fork of the test process has no Windows form.
#include <signal.h>

#include <test_kit/forked.hpp>

#include "recorder/lmu_rough_cases.hpp"

namespace {

using namespace rough_test;

// The recorder dies in a child process mid-lap after a checkpoint; a recorder in this process
// then carries on with the same store while the game drives on.
struct CrashCase {
  const char* name;
  // This process's database handle was opened before the crash (the recorder starts again in a
  // process whose store stayed open), or is opened afterwards, as at the next application start.
  bool handle_survives_crash;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class LmuRecorderCrash : public LmuRoughCases, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(LmuRecorderCrash, JournalsComeBackAndTheRecordingGoesOn) {
  const CrashCase c = GetParam();
  start_game({1.00, 1.08, 1.16, 1.24, 1.32, 1.40, 1.48, 1.56, 1.64, 1.72, 1.80});
  const std::uint32_t pid = sim_->pid();
  const fs::path go = dir_ / "go";
  // Nothing in this process may hold a thread or a database handle across the fork.
  test_kit::Forked child([&](const test_kit::Forked::Channel& ready) -> int {
    if (!eventually([&] { return fs::exists(go); })) return 2;
    auto own = open_store(dir_);
    if (!own) return 3;
    Recording recording(*this, *own, pid);
    if (!recording.lister) return 5;
    auto done = recording.session();
    ready.notify();
    done.wait();
    return 4;  // the session must not end before the kill
  });
  std::optional<as::Database> db;
  if (c.handle_survives_crash) db = open_store(dir_);
  { std::ofstream(go) << "go"; }
  ASSERT_TRUE(child.wait_ready(10s));

  // The child's session folder, then two laps written.
  const fs::path root = dir_ / "telemetry";
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        auto names = file_names(root);
        if (names.size() == 1) id = names.front();
        return !id.empty() && matching(file_names(root / id), "lap_[0-9]+\\.bin").size() >= 2;
      },
      15s))
      << "session " << id;
  const fs::path folder = root / id;
  const fs::path journal = folder / as::samples_journal_name(id);
  // The game stops by itself in its pause menu in the middle of a lap ahead, however late this
  // test looks, and stays there until the recorder is back, so that a slow restart cannot let the
  // crashed lap end before anyone records it. The kill waits until the recorder has caught up
  // with the stopped game: its previous lap's file written and a checkpoint holding samples of
  // the lap the game stands in. A busy machine may hold back this test or the recorder, but
  // cannot move the kill out of that lap.
  std::string tries;
  const auto stopped_mid_lap = [&] {
    const int j = lap_at(sim_->session_time()) + 1;
    const double at = lap_start(j) + 0.4 * lap_length(j);
    if (!sim_->pause_at(at) || !eventually([&] { return sim_->paused(); }, 30s)) return false;
    // Late armed, the game stops at its next frame instead: wherever that falls.
    const double stopped = sim_->session_time();
    tries += " " + std::to_string(stopped);
    if (stopped < lap_start(j) + 0.1 * lap_length(j) || stopped > lap_start(j + 1) - 0.1) {
      (void)sim_->resume();
      return false;
    }
    return eventually(
        [&] {
          const auto held = journal_samples(journal);
          return !held.empty() && held.back().sessionTime >= lap_start(j) &&
                 fs::exists(folder / as::lap_file_name(held.back().lap - 1));
        },
        test_kit::kPatience);
  };
  ASSERT_TRUE(eventually(stopped_mid_lap, 60s)) << "stopped at" << tries;
  holding_game_lock([&] {
    child.kill();
    EXPECT_EQ(child.wait(5s), 128 + SIGKILL);
  });
  const double killed_at = sim_->session_time();

  // What the crash left: the finished laps' files and the journals, nothing for the lap in
  // progress.
  auto before = file_names(folder);
  const auto lap_files = matching(before, "lap_[0-9]+\\.bin");
  ASSERT_GE(lap_files.size(), 2u);
  const int crashed_lap = std::stoi(lap_files.back().substr(4)) + 1;
  EXPECT_EQ(matching(before, "_active_.*").size(), 3u) << ::testing::PrintToString(before);

  support::log::Capture log;
  if (!db) db = open_store(dir_);
  ASSERT_TRUE(db);
  auto crashed = db->get_session(id);
  ASSERT_TRUE(crashed && *crashed);
  const std::string started_at = (*crashed)->startedAt;
  // The start-up closed the row of the recording that died, told apart from a session that
  // ended: the next recording of the same driving continues it.
  EXPECT_EQ((*crashed)->endedAt.has_value(), !c.handle_survives_crash);
  EXPECT_EQ(as::closed_after_crash(**crashed), !c.handle_survives_crash);
  // A kill between a lap's file and its row leaves that lap to the restarted recorder, which
  // stores it from the game's scoring: on a busy machine the row can lag the file. Rows the
  // start-up gave recovered samples are untimed; the row written at a line is untimed until the
  // scoring shows the lap's time, and a recorder that dies first leaves it so. A timed lap is
  // stored, whole or not (a capture that fell behind marks its lap incomplete).
  auto rows_at_crash = db->get_laps(id);
  ASSERT_TRUE(rows_at_crash);
  std::int32_t first_unstored = 1;
  for (const auto& lap : *rows_at_crash) {
    if (lap.lapTime) {
      first_unstored = std::max(first_unstored, lap.lapNumber + 1);
    }
  }
  ASSERT_LE(first_unstored, crashed_lap);

  Recording recording(*this, *db, pid);
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.session();
  // The game stands until the restarted recorder records, however long a busy machine takes,
  // so that the rest of the crashed lap is driven with a recorder there.
  ASSERT_TRUE(eventually(
      [&] {
        const auto states = events.states();
        return std::find(states.begin(), states.end(), "recording") != states.end();
      },
      test_kit::kPatience))
      << ::testing::PrintToString(events.states());
  ASSERT_TRUE(sim_->resume());
  ASSERT_TRUE(eventually([&] {
    const auto completed = events.payloads("lap-completed");
    return std::ranges::find(completed, std::to_string(crashed_lap + 1)) != completed.end();
  })) << ::testing::PrintToString(events.payloads("lap-completed"));
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);
  ASSERT_TRUE(done.get());

  // No journal is left and nothing recovered sits beside the lap files.
  const auto after = file_names(folder);
  EXPECT_TRUE(matching(after, "recovered_lap.*").empty()) << ::testing::PrintToString(after);
  EXPECT_TRUE(matching(after, "_active_.*").empty()) << ::testing::PrintToString(after);
  EXPECT_TRUE(fs::exists(folder / "extended.bin"));
  EXPECT_TRUE(fs::exists(folder / "standings.bin"));

  // One session: the row is taken up again with its id and start, the laps before and after
  // the crash in it.
  auto sessions = db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(events.payloads("session-ended").back(), "\"" + id + "\"");
  EXPECT_EQ(sessions->front().startedAt, started_at);
  EXPECT_TRUE(sessions->front().endedAt);
  EXPECT_FALSE(as::closed_after_crash(sessions->front()));
  EXPECT_TRUE(log.contains(support::log::Level::Info, "pacefold_lib::recorder",
                           "Reusing existing session " + id));
  // Each lap the crash left without a row is completed once, from the first of them on.
  const auto completed = events.payloads("lap-completed");
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed.front(), std::to_string(first_unstored));
  for (std::size_t k = 0; k < completed.size(); ++k) {
    EXPECT_EQ(completed[k], std::to_string(first_unstored + static_cast<std::int32_t>(k)))
        << ::testing::PrintToString(completed);
  }
  auto laps = db->get_laps(id);
  ASSERT_TRUE(laps);
  for (const auto& name : lap_files) {
    EXPECT_TRUE(lap_numbered(*laps, std::stoi(name.substr(4)))) << name;
  }
  // The crashed lap's file holds what the journal kept, up to the crash, and then what was
  // driven after the restart; its row has its time and says that samples are missing.
  auto samples = as::read_lap_telemetry_at(root, id, crashed_lap);
  ASSERT_TRUE(samples) << samples.error().text();
  const std::string recovered_text = "Recovered lap " + std::to_string(crashed_lap) + " with ";
  std::size_t head = 0;
  for (const auto& r : log.records()) {
    if (r.message.starts_with(recovered_text) &&
        r.message.ends_with(" samples for session " + id)) {
      head = std::stoul(r.message.substr(recovered_text.size()));
    }
  }
  ASSERT_GT(head, 0u);
  ASSERT_LT(head, samples->size());
  for (std::size_t k = 0; k < samples->size(); ++k) {
    ASSERT_EQ((*samples)[k].lap, crashed_lap);
    if (k > 0) {
      ASSERT_LT((*samples)[k - 1].sessionTime, (*samples)[k].sessionTime);
    }
    if (k < head) {
      ASSERT_LE((*samples)[k].sessionTime, killed_at + 0.01) << k;
    }
  }
  const auto* row = lap_numbered(*laps, crashed_lap);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->lapTime);
  EXPECT_TRUE(incomplete(*row)) << row->metadata.value_or("");
  EXPECT_TRUE(lap_numbered(*laps, crashed_lap + 1));
}

INSTANTIATE_TEST_SUITE_P(Restart, LmuRecorderCrash,
                         ::testing::Values(CrashCase{"StoreStillOpen", true},
                                           CrashCase{"NextApplicationStart", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The recorder is killed a moment after a lap line, while the lap's file is written and its time
// is still to come from the scoring (half a second behind, as the game's), then starts again at
// the next application start while the game drives on: every lap the game timed is stored with
// its time, the killed one in the session it was driven in.
struct LineKillCase {
  const char* name;
  double after_line_s;  // game seconds from the lap file's appearance to the kill
};

void PrintTo(const LineKillCase& c, std::ostream* os) { *os << c.name; }

class LmuKilledAtTheLine : public LmuRoughCases,
                           public ::testing::WithParamInterface<LineKillCase> {};

TEST_P(LmuKilledAtTheLine, EveryTimedLapIsStoredWithItsTime) {
  const LineKillCase c = GetParam();
  start_game({2.00, 2.08, 2.16, 2.24, 2.32, 2.40, 2.48, 2.56, 2.64, 2.72, 2.80, 2.88},
             static_cast<int>(kRate / 2));
  // The game waits in its pause menu until the first recording has begun, so that a slow start of
  // the recorder on a busy machine cannot miss the game's first lap.
  ASSERT_TRUE(sim_->pause());
  const std::uint32_t pid = sim_->pid();
  const fs::path go = dir_ / "go";
  test_kit::Forked child([&](const test_kit::Forked::Channel& ready) -> int {
    if (!eventually([&] { return fs::exists(go); })) return 2;
    auto own = open_store(dir_);
    if (!own) return 3;
    Recording recording(*this, *own, pid);
    if (!recording.lister) return 5;
    auto done = recording.session();
    ready.notify();
    done.wait();
    return 4;  // the session must not end before the kill
  });
  { std::ofstream(go) << "go"; }
  ASSERT_TRUE(child.wait_ready(10s));
  const fs::path root = dir_ / "telemetry";
  (void)eventually([&] { return file_names(root).size() == 1; }, 10s);
  ASSERT_TRUE(sim_->resume());

  // Two laps written, then the kill a moment after the next lap's file appears.
  std::string id;
  std::size_t files = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto names = file_names(root);
        if (names.size() == 1) id = names.front();
        if (id.empty()) return false;
        files = matching(file_names(root / id), "lap_[0-9]+\\.bin").size();
        return files >= 2;
      },
      15s));
  ASSERT_TRUE(eventually(
      [&] { return matching(file_names(root / id), "lap_[0-9]+\\.bin").size() > files; }, 10s));
  const double line_seen = sim_->session_time();
  ASSERT_TRUE(eventually([&] { return sim_->session_time() >= line_seen + c.after_line_s; }, 10s));
  // The game waits in its pause menu from the kill until the recorder is back: collecting a
  // killed process can take seconds on a busy machine, and laps driven meanwhile would have no
  // recorder.
  ASSERT_TRUE(sim_->pause());
  holding_game_lock([&] {
    child.kill();
    EXPECT_EQ(child.wait(5s), 128 + SIGKILL);
  });
  const auto killed_files = matching(file_names(root / id), "lap_[0-9]+\\.bin");
  const int killed_lap = std::stoi(killed_files.back().substr(4));

  // The next application start, over the same folder.
  auto db = open_store(dir_);
  ASSERT_TRUE(db);
  Recording recording(*this, *db, pid);
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.session();
  // The game stands until the restarted recorder records, however long a busy machine takes,
  // so that the rest of the crashed lap is driven with a recorder there.
  ASSERT_TRUE(eventually(
      [&] {
        const auto states = events.states();
        return std::find(states.begin(), states.end(), "recording") != states.end();
      },
      test_kit::kPatience))
      << ::testing::PrintToString(events.states());
  ASSERT_TRUE(sim_->resume());
  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 2; }))
      << "laps completed: " << events.count("lap-completed");
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);
  ASSERT_TRUE(done.get());

  // Every lap from the first the game timed to the last the new recording finished has its
  // scripted time; the recorder numbers the game's first lap from where its counter stood.
  const int last = std::stoi(events.payloads("lap-completed").back());
  ASSERT_GT(last, killed_lap);
  auto sessions = db->list_sessions(10);
  ASSERT_TRUE(sessions);
  std::vector<as::LapTime> laps;
  for (const auto& session : *sessions) {
    auto stored = db->get_laps(session.id);
    ASSERT_TRUE(stored);
    laps.insert(laps.end(), stored->begin(), stored->end());
  }
  std::string stored_text;
  for (const auto& l : laps) {
    stored_text += "\n" + l.sessionId + " lap " + std::to_string(l.lapNumber) + " " +
                   (l.lapTime ? std::to_string(*l.lapTime) : "untimed") + " " +
                   l.metadata.value_or("");
  }
  SCOPED_TRACE("killed in lap " + std::to_string(killed_lap) + " of " + id + stored_text);
  int first = last;
  for (const auto& l : laps) {
    if (l.lapTime && scripted_lap(*l.lapTime) == 0) first = l.lapNumber;
  }
  ASSERT_LT(first, killed_lap);
  for (int number = first; number <= last; ++number) {
    SCOPED_TRACE("lap " + std::to_string(number));
    const auto timed = std::find_if(laps.begin(), laps.end(), [&](const auto& l) {
      return l.lapNumber == number && l.lapTime.has_value();
    });
    ASSERT_NE(timed, laps.end());
    EXPECT_EQ(scripted_lap(*timed->lapTime), number - first) << *timed->lapTime;
    if (number == killed_lap) {
      EXPECT_EQ(timed->sessionId, id);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kill, LmuKilledAtTheLine,
                         ::testing::Values(LineKillCase{"AtTheLine", 0.0},
                                           LineKillCase{"TwoTenthsAfter", 0.2},
                                           LineKillCase{"FourTenthsAfter", 0.4},
                                           LineKillCase{"AfterTheScoring", 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
