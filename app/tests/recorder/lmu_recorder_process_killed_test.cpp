// The recorder as a program of its own, ended by force (SIGKILL; TerminateProcess on Windows) in
// the windows where a kill costs most, and started again at once as the next application start:
// the session goes on as one row, every lap keeps its time and file, nothing recovered is left.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <platform/process.hpp>
#include <string>
#include <test_kit/wait.hpp>

#include "recorder/lmu_killed_laps.hpp"

namespace {

using namespace rough_test;

// A path as the UTF-8 text the program takes its arguments in.
std::string utf8_argument(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the recorder program; it reports by appending lines to a file of its own.
class ProgramRecorder final : public KilledRecorder {
 public:
  ProgramRecorder(const fs::path& data, const std::string& prefix, std::uint32_t pid,
                  const fs::path& reports, const fs::path& log)
      : reports_(reports) {
    platform::SpawnOptions spawn;
    spawn.program = PF_LMU_RECORDER_PROGRAM;
    spawn.args = {utf8_argument(data), prefix, std::to_string(pid), utf8_argument(reports)};
    spawn.output_file = log;
    spawn.end_with_parent = true;
    auto child = platform::ChildProcess::spawn(spawn);
    if (child) {
      child_ = std::move(*child);
    } else {
      ADD_FAILURE() << "cannot start " << PF_LMU_RECORDER_PROGRAM << ": " << child.error().text;
    }
  }
  bool wait_report(std::chrono::milliseconds timeout) override {
    bool ended = false;
    (void)eventually(
        [&] {
          ended = !child_.running();
          return reports() > seen_ || ended;
        },
        timeout, std::chrono::milliseconds(2));
    if (reports() <= seen_) return false;
    ++seen_;
    return true;
  }
  int kill() override {
    auto status = child_.stop();
    return status ? *status : -1;
  }
  int wait(std::chrono::milliseconds timeout) override {
    auto status = child_.wait(timeout);
    return status ? *status : -1;
  }

 private:
  int reports() const {
    const std::string text = whole_file(reports_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path reports_;
  platform::ChildProcess child_;
  int seen_ = 0;
};

class LmuRecorderProgramKilled : public LmuKilledLaps {
 protected:
  void TearDown() override {
    // What each run of the program said, when the case failed.
    if (HasFailure()) {
      for (int k = 0; k < runs_; ++k) {
        std::printf("--- recorder run %d:\n%s\n", k, whole_file(log_of(k)).c_str());
      }
    }
    LmuKilledLaps::TearDown();
  }
  std::unique_ptr<KilledRecorder> start_recorder(std::uint32_t pid) override {
    const int run = runs_++;
    return std::make_unique<ProgramRecorder>(
        data_, prefix_, pid, dir_ / ("reports-" + std::to_string(run) + ".txt"), log_of(run));
  }
  fs::path log_of(int run) const { return dir_ / ("recorder-" + std::to_string(run) + ".log"); }
  int runs_ = 0;
};

// Three kills in one session: at a checkpoint of the journal in the middle of a lap, just before
// a line (which then passes while no recorder runs), and while a lap waits for the game's
// scoring to show its time.
TEST_F(LmuRecorderProgramKilled, EachLapKeepsItsTimeAndFileInOneSession) {
  start_game(lap_lengths(), static_cast<int>(kRate / 2));
  const std::uint32_t pid = sim_->pid();
  auto child = first_recorder(pid);
  ASSERT_FALSE(HasFailure());
  std::string trace;

  // After the first lap's row, once the journal grows again.
  ASSERT_TRUE(eventually([&] { return timed_laps() >= 1; }));
  const auto sessions = rows_of(data_ / "activities.db", "SELECT id FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  const fs::path journal =
      data_ / "telemetry" / sessions.front() / as::samples_journal_name(sessions.front());
  const auto journal_then = size_or_zero(journal);
  ASSERT_TRUE(eventually([&] { return size_or_zero(journal) > journal_then; }));
  kill_now(child, trace);
  const int first_kill_lap = lap_at(sim_->session_time());
  ASSERT_NO_FATAL_FAILURE(restart(child, pid));

  // A fifth of a second before the line after next; the next recorder starts once it passed.
  const int line = first_kill_lap + 2;
  ASSERT_LT(sim_->session_time(), lap_start(line) - 0.2);
  ASSERT_TRUE(eventually([&] { return sim_->session_time() >= lap_start(line) - 0.2; }));
  kill_now(child, trace);
  ASSERT_TRUE(eventually([&] { return sim_->player_lap_number() >= counter_at(line); },
                         test_kit::kPatience, std::chrono::milliseconds(1)));
  child = start_recorder(pid);
  ASSERT_NO_FATAL_FAILURE(wait_recording(*child, lap_start(line) + 0.4 * lap_length(line)));

  // A quarter of a second after the counter moves at the line after next, inside the scoring's
  // wait for the lap's time.
  const int waited = line + 2;
  ASSERT_TRUE(eventually([&] { return sim_->player_lap_number() >= counter_at(waited); },
                         test_kit::kPatience, std::chrono::milliseconds(1)));
  const double seen = sim_->session_time();
  ASSERT_TRUE(eventually([&] { return sim_->session_time() >= seen + 0.25; }));
  kill_now(child, trace);
  ASSERT_NO_FATAL_FAILURE(restart(child, pid));

  std::printf("kill times (game seconds):%s\n", trace.c_str());
  ASSERT_NO_FATAL_FAILURE(finish(child, waited + 1));
  expect_every_lap_once(waited + 1, trace);
}

}  // namespace
