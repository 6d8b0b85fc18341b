// Rough days with the kit's Le Mans Ultimate run as another process: the game killed mid-lap, the
// recorder itself killed mid-session and started again over the same store, and the player
// changing car or session while the recording runs.
#include <signal.h>

#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <support/log.hpp>
#include <test_kit/forked.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <test_kit/temp_dir.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace lmu_kit = test_kit::lmu;
namespace fs = std::filesystem;

// Real time sped up `factor` times from the clock's creation: the recorder's 5 s checks and 10 s
// checkpoints come round in a fraction of a second while the game keeps its own real pace.
class FastClock final : public support::time::SteadyClock {
 public:
  explicit FastClock(int factor) : origin_(std::chrono::steady_clock::now()), factor_(factor) {}
  support::time::SteadyTime now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) * factor_;
  }

 private:
  support::time::SteadyTime origin_;
  int factor_;
};

std::optional<as::Database> open_store(const fs::path& dir) {
  as::DbOpenOptions options;
  const fs::path root = dir / "telemetry";
  options.telemetry.root = [root]() -> std::expected<fs::path, as::StoreError> {
    fs::create_directories(root);
    return root;
  };
  auto opened = as::open_activity_db_at(dir / "activities.db", as::ActivitySource::Hangar, options);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& re) {
  std::vector<std::string> out;
  const std::regex pattern(re);
  for (const auto& n : names) {
    if (std::regex_match(n, pattern)) out.push_back(n);
  }
  return out;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

bool incomplete(const as::LapTime& lap) {
  return lap.metadata && lap.metadata->find("\"incomplete\":true") != std::string::npos;
}

const as::LapTime* lap_numbered(const std::vector<as::LapTime>& laps, std::int32_t n) {
  auto it = std::find_if(laps.begin(), laps.end(), [n](const auto& l) { return l.lapNumber == n; });
  return it == laps.end() ? nullptr : &*it;
}

bool has_text(const std::vector<std::string>& payloads, std::string_view text) {
  return std::any_of(payloads.begin(), payloads.end(),
                     [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

class LmuRoughCases : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = test_kit::unique_name("pfRough") + "_"; }
  void TearDown() override {
    sim_.reset();
    remove_lmu_objects(prefix_);
  }

  // The player's scripted laps all differ, so a stored lap time tells which lap it was.
  void start_game(std::vector<double> laps, std::optional<int> scoring_delay_frames = {}) {
    laps_ = laps;
    auto script = lmu_script(prefix_, std::move(laps), kRate);
    if (scoring_delay_frames) script.scoring_delay_frames = *scoring_delay_frames;
    auto sim =
        lmu_kit::LmuSimProcess::start(lmu_kit::LmuSimOptions{std::move(script), "LMU.exe", {}, {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
  }

  // Where the game's player is in its current lap, 0..1, from its session clock and the script.
  double lap_progress() const {
    double t = sim_->session_time();
    for (std::size_t k = 0;; ++k) {
      const double len = laps_[std::min(k, laps_.size() - 1)];
      if (t < len) return t / len;
      t -= len;
    }
  }
  // Which scripted lap (index) took this long; -1 when none did.
  int scripted_lap(double seconds) const {
    for (std::size_t k = 0; k < laps_.size(); ++k) {
      if (std::fabs(laps_[k] - seconds) < 2.0 / kRate) return static_cast<int>(k);
    }
    return -1;
  }

  pacefold::RecorderContext context(sb::SimBridgeState& bridge, as::Database& db,
                                    EventLog& events) {
    auto ctx = recorder_context(bridge, pacefold::make_database_store(db), prefs_, sink_, events);
    ctx.steady = &clock_;
    ctx.first_session_delay = 0ms;
    ctx.between_sessions = 50ms;
    return ctx;
  }

  // A recorder over `db` and the game with process id `pid`, on a runtime thread of its own
  // (stopped first when it goes).
  struct Recording {
    Recording(LmuRoughCases& test, as::Database& db, std::uint32_t pid)
        : lister(attach_lmu(bridge, test.prefix_, pid)), ctx(test.context(bridge, db, events)) {}
    std::future<std::expected<void, std::string>> session() {
      return runner.spawn<std::expected<void, std::string>>(
          [this] { return pacefold::record_session(ctx, status); });
    }

    sb::SimBridgeState bridge;
    std::shared_ptr<test_kit::OnlyProcessLister> lister;
    EventLog events;
    pacefold::RecorderContext ctx;
    pacefold::RecorderState status;
    Runner runner;
  };

  fs::path session_folder(const std::string& id) const { return dir_ / "telemetry" / id; }

  static constexpr double kRate = 120.0;
  std::string prefix_;
  test_kit::TempDir temp_{"pf_rough"};
  fs::path dir_ = temp_.path();
  std::vector<double> laps_;
  std::optional<lmu_kit::LmuSimProcess> sim_;
  FastClock clock_{20};
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(LmuRoughCases, GameKilledMidLapEndsTheSessionWithItsLapsAndTheUnfinishedLap) {
  start_game({1.50, 1.62, 1.74, 1.86, 1.98, 2.10});
  auto db = open_store(dir_);
  ASSERT_TRUE(db);
  Recording recording(*this, *db, sim_->pid());
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.session();

  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 2; }))
      << "laps completed: " << events.count("lap-completed");
  // Into the middle of the next lap, then the game dies without a word.
  // Far enough that the lap holds more than 59 samples at 60 Hz, so it gets its incomplete row.
  ASSERT_TRUE(eventually([&] { return lap_progress() > 0.75; }));
  ASSERT_TRUE(sim_->kill());
  const double killed_at = sim_->session_time();  // the game's last frame
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error();

  const auto debug = events.payloads("sim-debug-log");
  EXPECT_TRUE(has_text(debug, "Sim disconnected, ending recording") ||
              has_text(debug, "Le Mans Ultimate process no longer running. Ending recording."));
  const auto all = events.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(events.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle"}));

  auto sessions = db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  EXPECT_TRUE(row.endedAt);
  EXPECT_EQ(all.back().name, "session-ended");
  EXPECT_EQ(all.back().payload, "\"" + row.id + "\"");

  // The two finished laps with their scripted times, then the unfinished one.
  const auto completed = events.payloads("lap-completed");
  ASSERT_EQ(completed.size(), 2u);
  const int first = std::stoi(completed[0]);
  EXPECT_EQ(completed[1], std::to_string(first + 1));
  auto laps = db->get_laps(row.id);
  ASSERT_TRUE(laps);
  ASSERT_EQ(laps->size(), 3u);
  const auto* a = lap_numbered(*laps, first);
  const auto* b = lap_numbered(*laps, first + 1);
  const auto* partial = lap_numbered(*laps, first + 2);
  ASSERT_TRUE(a && b && partial);
  ASSERT_TRUE(a->lapTime && b->lapTime);
  const int k = scripted_lap(*a->lapTime);
  ASSERT_GE(k, 0) << *a->lapTime;
  EXPECT_EQ(scripted_lap(*b->lapTime), k + 1) << *b->lapTime;
  EXPECT_FALSE(incomplete(*a));
  EXPECT_FALSE(incomplete(*b));
  EXPECT_TRUE(incomplete(*partial)) << partial->metadata.value_or("");
  EXPECT_FALSE(partial->lapTime);
  EXPECT_FALSE(partial->isValid);

  // The unfinished lap's samples are its file with its row, up to the moment the game died.
  auto files = db->list_telemetry_files(row.id);
  ASSERT_TRUE(files);
  const auto file = std::find_if(files->begin(), files->end(),
                                 [&](const auto& f) { return f.lap && *f.lap == first + 2; });
  ASSERT_NE(file, files->end());
  auto samples = as::read_lap_telemetry_at(dir_ / "telemetry", row.id, first + 2);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_EQ(file->sampleCount, static_cast<std::int32_t>(samples->size()));
  EXPECT_GT(samples->size(), 59u);
  for (const auto& s : *samples) {
    ASSERT_EQ(s.lap, first + 2);
    ASSERT_LE(s.sessionTime, killed_at + 0.01);
  }
  // Nothing is left to recover: the journals went with the ordinary end, and no sample was left
  // over for an incomplete-lap file.
  const auto names = file_names(session_folder(row.id));
  EXPECT_TRUE(matching(names, "_active.*").empty()) << ::testing::PrintToString(names);
  EXPECT_TRUE(matching(names, "incomplete_lap.*").empty()) << ::testing::PrintToString(names);
  EXPECT_EQ(matching(names, "lap_[0-9]+\\.bin").size(), 3u) << ::testing::PrintToString(names);
  EXPECT_TRUE(fs::exists(session_folder(row.id) / "extended.bin"));
  EXPECT_TRUE(fs::exists(session_folder(row.id) / "standings.bin"));
}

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

  // The child's session folder, then two laps written, then a checkpoint in the middle of a lap.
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
  std::uintmax_t seen = size_or_zero(journal);
  bool mid_lap_checkpoint = false;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = size_or_zero(journal);
        if (now == seen) return false;
        seen = now;
        const double p = lap_progress();
        mid_lap_checkpoint = p > 0.15 && p < 0.5;
        return mid_lap_checkpoint;
      },
      10s));
  child.kill();
  // The game waits in its pause menu until the recorder is back, so that a slow restart cannot
  // let the crashed lap end before anyone records it.
  ASSERT_TRUE(sim_->pause());
  EXPECT_EQ(child.wait(5s), 128 + SIGKILL);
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
  EXPECT_EQ((*crashed)->endedAt.has_value(), !c.handle_survives_crash);

  Recording recording(*this, *db, pid);
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.session();
  (void)eventually(
      [&] {
        const auto states = events.states();
        return std::find(states.begin(), states.end(), "recording") != states.end();
      },
      10s);
  ASSERT_TRUE(sim_->resume());
  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 2; }))
      << "laps completed: " << events.count("lap-completed");
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);
  ASSERT_TRUE(done.get());

  // The journaled part of the crashed lap is a recovered-lap file, ending before the crash, and
  // no journal is left.
  const auto after = file_names(folder);
  const auto recovered =
      matching(after, "recovered_lap" + std::to_string(crashed_lap) + "_[0-9]+\\.bin");
  ASSERT_EQ(recovered.size(), 1u) << ::testing::PrintToString(after);
  EXPECT_EQ(matching(after, "recovered_lap.*").size(), 1u) << ::testing::PrintToString(after);
  EXPECT_TRUE(matching(after, "_active_.*").empty()) << ::testing::PrintToString(after);
  auto head = as::read_telemetry_file(folder / recovered.front());
  ASSERT_TRUE(head) << head.error().text();
  ASSERT_FALSE(head->empty());
  for (const auto& s : *head) {
    ASSERT_EQ(s.lap, crashed_lap);
    ASSERT_LE(s.sessionTime, killed_at + 0.01);
  }
  EXPECT_TRUE(log.contains(support::log::Level::Info, "activity_store",
                           "Recovered lap " + std::to_string(crashed_lap) + " with " +
                               std::to_string(head->size()) + " samples for session " + id));
  EXPECT_TRUE(fs::exists(folder / "extended.bin"));
  EXPECT_TRUE(fs::exists(folder / "standings.bin"));

  auto sessions = db->list_sessions(10);
  ASSERT_TRUE(sessions);
  const std::string status_id = events.payloads("session-ended").back();
  auto old_laps = db->get_laps(id);
  ASSERT_TRUE(old_laps);
  if (c.handle_survives_crash) {
    // The open row is taken up again: same id and start, the laps before and after the crash.
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(status_id, "\"" + id + "\"");
    EXPECT_EQ(sessions->front().startedAt, started_at);
    EXPECT_TRUE(sessions->front().endedAt);
    EXPECT_TRUE(log.contains(support::log::Level::Info, "pacefold_lib::recorder",
                             "Reusing existing session " + id));
    const auto completed = events.payloads("lap-completed");
    EXPECT_EQ(completed.front(), std::to_string(crashed_lap));
    for (const auto& name : lap_files) {
      EXPECT_TRUE(lap_numbered(*old_laps, std::stoi(name.substr(4)))) << name;
    }
    EXPECT_TRUE(lap_numbered(*old_laps, crashed_lap));
    EXPECT_TRUE(lap_numbered(*old_laps, crashed_lap + 1));
    // The crashed lap's file holds what was driven after the restart.
    auto tail = as::read_lap_telemetry_at(root, id, crashed_lap);
    ASSERT_TRUE(tail) << tail.error().text();
    ASSERT_FALSE(tail->empty());
    EXPECT_GT(tail->front().sessionTime, head->back().sessionTime);
  } else {
    // The start closed the crashed row; the new recording is a session of its own.
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_NE(status_id, "\"" + id + "\"");
    EXPECT_EQ(old_laps->size(), lap_files.size());
    const auto& fresh = sessions->at(0).id == id ? sessions->at(1) : sessions->at(0);
    EXPECT_EQ(status_id, "\"" + fresh.id + "\"");
    auto new_laps = db->get_laps(fresh.id);
    ASSERT_TRUE(new_laps);
    EXPECT_GE(new_laps->size(), 2u);
  }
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

  // Two laps written, then the kill a moment after the next lap's file appears.
  const fs::path root = dir_ / "telemetry";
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
  child.kill();
  // The game waits in its pause menu until the recorder is back.
  ASSERT_TRUE(sim_->pause());
  EXPECT_EQ(child.wait(5s), 128 + SIGKILL);
  const auto killed_files = matching(file_names(root / id), "lap_[0-9]+\\.bin");
  const int killed_lap = std::stoi(killed_files.back().substr(4));

  // The next application start, over the same folder.
  auto db = open_store(dir_);
  ASSERT_TRUE(db);
  Recording recording(*this, *db, pid);
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.session();
  (void)eventually(
      [&] {
        const auto states = events.states();
        return std::find(states.begin(), states.end(), "recording") != states.end();
      },
      10s);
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

// The player changes car, or the game moves on to the next session, while a recording runs: the
// session ends on that condition with its laps, and the next one starts a row of its own.
struct ChangeCase {
  const char* name;
  std::function<platform::Result<void>(lmu_kit::LmuSimProcess&)> change;
  std::string_view new_type;
  bool car_changes;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class LmuChangeWhileRecording : public LmuRoughCases,
                                public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LmuChangeWhileRecording, EndsTheSessionAndStartsANewRow) {
  const ChangeCase c = GetParam();
  start_game({2.00, 1.10, 1.20, 1.30, 1.40, 1.50, 1.60});
  auto db = open_store(dir_);
  ASSERT_TRUE(db);
  Recording recording(*this, *db, sim_->pid());
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.runner.spawn<void>(
      [&]() { return pacefold::run_recorder(recording.ctx, recording.status, 2); });

  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 2; }));
  const std::size_t laps_before = events.count("lap-completed");
  ASSERT_TRUE(c.change(*sim_));
  ASSERT_TRUE(eventually([&] { return events.count("session-ended") == 1; }));
  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") > laps_before; }));
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);

  const auto ended = events.payloads("session-ended");
  ASSERT_EQ(ended.size(), 2u);
  ASSERT_NE(ended[0], ended[1]);
  const std::string first_id = ended[0].substr(1, ended[0].size() - 2);
  const std::string second_id = ended[1].substr(1, ended[1].size() - 2);
  auto first = db->get_session(first_id);
  auto second = db->get_session(second_id);
  ASSERT_TRUE(first && *first && second && *second);
  const as::RaceSession& a = **first;
  const as::RaceSession& b = **second;
  EXPECT_TRUE(a.endedAt);
  EXPECT_TRUE(b.endedAt);
  EXPECT_EQ(a.sessionType, "practice");
  EXPECT_EQ(b.sessionType, c.new_type);
  EXPECT_EQ(b.trackName, a.trackName);
  ASSERT_TRUE(a.carInternalId && b.carInternalId);
  if (c.car_changes) {
    EXPECT_NE(*b.carInternalId, *a.carInternalId);
    EXPECT_NE(b.carName, a.carName);
  } else {
    EXPECT_EQ(*b.carInternalId, *a.carInternalId);
    EXPECT_EQ(b.carName, a.carName);
  }

  // The end condition that ended the first session, in the recorder's words.
  const std::string end_text =
      c.car_changes
          ? "Car changed (" + *a.carInternalId + " -> " + *b.carInternalId + "), ending recording"
          : "Session changed (type: practice \u2192 " + std::string(c.new_type) +
                ", track: " + a.trackName + " \u2192 " + b.trackName +
                "). Ending recording to start new session.";
  const auto debug = events.payloads("sim-debug-log");
  EXPECT_TRUE(has_text(debug, end_text)) << end_text;

  // Each session keeps the laps driven in it: the first its laps before the change, the second
  // the new car's or session's first lap, which the game timed from its own start.
  auto first_laps = db->get_laps(a.id);
  auto second_laps = db->get_laps(b.id);
  ASSERT_TRUE(first_laps && second_laps);
  const auto timed = [](const std::vector<as::LapTime>& laps) {
    std::vector<double> out;
    for (const auto& l : laps) {
      if (l.lapTime) out.push_back(*l.lapTime);
    }
    return out;
  };
  EXPECT_GE(timed(*first_laps).size(), 2u);
  const auto second_times = timed(*second_laps);
  ASSERT_FALSE(second_times.empty());
  EXPECT_EQ(scripted_lap(second_times.front()), 0) << second_times.front();

  // Two whole passes through the status, with the reset in between.
  EXPECT_EQ(events.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle",
                                      "connecting", "waitingForSession", "recording", "idle"}));
}

INSTANTIATE_TEST_SUITE_P(Change, LmuChangeWhileRecording,
                         ::testing::Values(ChangeCase{"CarChange",
                                                      [](lmu_kit::LmuSimProcess& sim) {
                                                        lmu_kit::LmuCarScript car;
                                                        car.driver = "Alex Pace";
                                                        car.vehicle_name = "Pacefold GT #7";
                                                        car.veh_filename = "PF_GT3_7.veh";
                                                        car.model = "Pacefold GT3";
                                                        car.vehicle_class = "GT3";
                                                        return sim.change_car(car);
                                                      },
                                                      "practice", true},
                                           ChangeCase{"SessionChange",
                                                      [](lmu_kit::LmuSimProcess& sim) {
                                                        return sim.change_session(5);
                                                      },
                                                      "qualify", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
