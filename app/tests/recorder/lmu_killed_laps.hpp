// The recorder killed again and again while the kit's Le Mans Ultimate drives on, each time
// started again at once as the next application start over the same folder: the game's laps, the
// recorders' start and kill, and the checks of what the kills left (every timed lap stored once
// with its time, in one session, nothing recovered where no row points). How a recorder runs
// apart from the test (a fork, another program) is the test's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <vector>

#include "recorder/lmu_rough_cases.hpp"
#include "recorder/store_rows.hpp"

namespace rough_test {

// The exit status of a recorder ended by force: 128 + SIGKILL, as the platform's process stop
// also reports it where there are no signals.
inline constexpr int kKilledExit = 128 + 9;

// A recorder running apart from the test (`record_as_next_start` there).
class KilledRecorder {
 public:
  virtual ~KilledRecorder() = default;
  // Waits for its next report (recording, then its first frame stored); false on timeout or
  // when it ended first.
  virtual bool wait_report(std::chrono::milliseconds timeout) = 0;
  // Ends it by force; its exit status.
  virtual int kill() = 0;
  // Its exit status once it ended by itself; -1 when it did not within `timeout`.
  virtual int wait(std::chrono::milliseconds timeout) = 0;
};

class LmuKilledLaps : public LmuRoughCases {
 protected:
  // A recorder as the next application start over `data_`, of the game with process id `pid`.
  virtual std::unique_ptr<KilledRecorder> start_recorder(std::uint32_t pid) = 0;

  // Thirteen scripted laps; the game's first is driven whole by the first recorder, the kills
  // fall in the others. Every lap the game may drive differs, including those a slow recorder
  // lets it drive past the last one, so that each stored time names one lap.
  static constexpr int kLaps = 13;
  std::vector<double> lap_lengths() const {
    std::vector<double> laps;
    for (int k = 0; k < kLaps + 40; ++k) laps.push_back(2.0 + 0.08 * k);
    return laps;
  }

  // The first recorder, with the game in its pause menu until it records, so that a slow start
  // cannot miss the game's first lap.
  std::unique_ptr<KilledRecorder> first_recorder(std::uint32_t pid) {
    using namespace std::chrono_literals;
    EXPECT_TRUE(sim_->pause());
    auto child = start_recorder(pid);
    EXPECT_TRUE(child->wait_report(60s));
    EXPECT_TRUE(sim_->resume());
    EXPECT_TRUE(child->wait_report(60s));
    return child;
  }

  // Waits until the new recorder records and has stored its first frame. Unless it has begun
  // by then, the game pauses by itself at `pause_at` on its own clock, so that however slowly a
  // busy machine starts the recorder (or runs this test) no second line passes without one; it
  // drives on once the recorder has begun.
  void wait_recording(KilledRecorder& child, double pause_at) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(sim_->pause_at(pause_at));
    ASSERT_TRUE(child.wait_report(60s)) << "the recorder did not begin recording";
    ASSERT_TRUE(sim_->pause_at(std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(sim_->resume());
    ASSERT_TRUE(child.wait_report(60s)) << "the recorder stored no frame";
  }

  // Ends the recorder by force while the test holds the game's shared-memory lock.
  void kill_now(std::unique_ptr<KilledRecorder>& child, std::string& trace) {
    holding_game_lock([&] { EXPECT_EQ(child->kill(), kKilledExit); });
    trace += " " + std::to_string(sim_->session_time());
  }

  // The next recorder at once after a kill: the game shows the time of its last lap only, so a
  // kill while a lap still waits for its time (none stored yet for a lap before this one) must
  // not let the next line pass too. Otherwise one line may pass while none runs.
  void restart(std::unique_ptr<KilledRecorder>& child, std::uint32_t pid) {
    using namespace std::chrono_literals;
    const double killed_at = sim_->session_time();
    const int killed_in = lap_at(killed_at);
    const bool waiting = timed_laps() < killed_in || killed_at - lap_start(killed_in) < 0.75;
    const double next_line = lap_start(killed_in + 1);
    const double pause_at = waiting ? next_line - 0.2 : next_line + 0.4 * lap_length(killed_in + 1);
    // Armed before the recorder starts: its start may take longer than the game needs to get there.
    ASSERT_TRUE(sim_->pause_at(pause_at));
    child = start_recorder(pid);
    ASSERT_NO_FATAL_FAILURE(wait_recording(*child, pause_at));
    // The next kill waits until this recorder has taken up the laps that ended before the last
    // one: a recorder killed before it could do anything tells nothing, and a machine that
    // starves it would otherwise decide the verdict. A lap it never takes up fails the checks
    // at the end.
    (void)eventually([&] { return timed_laps() >= killed_in; }, 30s);
  }

  // The game's lap counter while it drives its lap `j` (it counts from 1): reaching it is the
  // line at lap_start(j) as the recorder sees it.
  static std::int32_t counter_at(int j) { return j + 1; }

  // After the last kill: the game drives until its lap `last` and that lap's scoring are over,
  // quits, and the recorder's session ends.
  void finish(std::unique_ptr<KilledRecorder>& child, int last) {
    using namespace std::chrono_literals;
    const double done_at = lap_start(last + 1) + 1.0;
    ASSERT_TRUE(eventually([&] { return sim_->session_time() >= done_at; }, 120s));
    ASSERT_TRUE(eventually([&] { return timed_laps() >= last + 1; }, 60s))
        << "timed laps: " << timed_laps();
    ASSERT_TRUE(sim_->quit());
    EXPECT_EQ(child->wait(60s), kRecorderSessionEnded);
  }

  // The "missedFrames" of a lap row's metadata as listed here (0 without).
  static double missed_frames(const std::string& row) {
    const auto at = row.find("\"missedFrames\":");
    return at == std::string::npos ? 0.0 : std::stod(row.substr(at + 15));
  }

  int timed_laps() const {
    auto rows = rows_of(data_ / "activities.db",
                        "SELECT COUNT(*) FROM lap_times WHERE lap_time IS NOT NULL");
    return rows.empty() ? 0 : std::stoi(rows.front());
  }

  // What the kills left: one session; every game lap up to `last` stored once, numbered as the
  // recorder numbers it (the game's completed laps plus one) with its scripted time; every lap
  // file with its lap row and no recovered file beside them; a lap whose samples stop short or
  // have a hole is marked incomplete.
  void expect_every_lap_once(int last, const std::string& trace) {
    SCOPED_TRACE("kills at" + trace);
    const fs::path db_path = data_ / "activities.db";
    const auto sessions = rows_of(db_path, "SELECT id FROM sessions");
    ASSERT_EQ(sessions.size(), 1u) << ::testing::PrintToString(sessions);
    const std::string id = sessions.front();
    const auto laps = rows_of(db_path,
                              "SELECT lap_number, COALESCE(lap_time, -1), COALESCE(metadata, '') "
                              "FROM lap_times ORDER BY lap_number");
    std::string listing;
    for (const auto& l : laps) listing += "\n  " + l;
    SCOPED_TRACE("laps:" + listing);
    std::map<int, int> seen;
    // The recorder numbers a lap one above the game's count of completed laps, which starts
    // from the lap the game began in.
    std::optional<int> offset;
    for (const auto& l : laps) {
      const auto a = l.find('|');
      const auto b = l.find('|', a + 1);
      const int number = std::stoi(l.substr(0, a));
      const double time = std::stod(l.substr(a + 1, b - a - 1));
      const bool marked = l.find("\"incomplete\":true", b) != std::string::npos;
      if (time < 0) continue;
      const int j = scripted_lap(time);
      ASSERT_GE(j, 0) << "lap " << number << " time " << time;
      if (!offset) offset = number - j;
      EXPECT_EQ(number, j + *offset) << "lap " << number << " has the time of game lap " << j;
      ++seen[j];
      // Samples of the lap: partial when a hole or a short file leaves half a second or more
      // of the lap without them. A partial lap says so: marked incomplete where a recorder was
      // not there, or, where a busy machine's capture fell behind the game, by the frames it
      // counted as missed (so many that they account for what is missing).
      auto samples = as::read_lap_telemetry_at(data_ / "telemetry", id, number);
      const double count = samples ? double(samples->size()) : 0.0;
      bool partial = count < (time - 0.5) * 60.0;
      double holes = 0;
      if (samples) {
        for (std::size_t k = 1; k < samples->size(); ++k) {
          const double gap = (*samples)[k].sessionTime - (*samples)[k - 1].sessionTime;
          if (gap > 0.5) holes += gap;
        }
      }
      partial |= holes > 0;
      const double missing = std::max(holes, time - count / 60.0);
      const double counted = missed_frames(l) / kRate;
      if (partial && !marked) {
        EXPECT_GE(counted + 0.5, missing)
            << "lap " << number << " has partial samples: " << missing << " s missing, " << counted
            << " s counted as missed, not marked incomplete";
      }
    }
    for (int j = 0; j <= last; ++j) EXPECT_EQ(seen[j], 1) << "game lap " << j;
    ASSERT_TRUE(offset);
    // Nothing recovered beside the lap files; every lap file of the laps driven, and its file
    // row, has its lap row (the lap the game quit in may end with a file too short for a row).
    const auto names = file_names(data_ / "telemetry" / id);
    EXPECT_TRUE(matching(names, "recovered_.*|_active_.*").empty())
        << ::testing::PrintToString(names);
    const std::string driven = std::to_string(last + *offset);
    EXPECT_EQ(
        rows_of(db_path,
                "SELECT lap FROM telemetry_files t WHERE lap IS NOT NULL AND lap <= " + driven +
                    " AND NOT EXISTS (SELECT 1 FROM lap_times l WHERE l.session_id = "
                    "t.session_id AND l.lap_number = t.lap)"),
        std::vector<std::string>{});
    for (const auto& name : matching(names, "lap_[0-9]+\\.bin")) {
      const int number = std::stoi(name.substr(4));
      if (number > last + *offset) continue;
      EXPECT_FALSE(
          rows_of(db_path, "SELECT 1 FROM lap_times WHERE lap_number = " + std::to_string(number))
              .empty())
          << name;
    }
  }

  fs::path data_ = dir_;
};

}  // namespace rough_test
