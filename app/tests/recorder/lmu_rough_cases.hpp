// The fixture of the recorder's rough days with the kit's Le Mans Ultimate run as another
// process: the game, a store of the test's own and a recorder on a runtime thread.
#pragma once

#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <support/log.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <test_kit/temp_dir.hpp>

#include "recorder/game_process_checks.hpp"
#include "recorder/lmu_recorder_run.hpp"
#include "recorder/recorder_test_support.hpp"

namespace rough_test {

using namespace rec_test;
namespace lmu_kit = test_kit::lmu;
namespace fs = std::filesystem;

inline std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> matching(const std::vector<std::string>& names,
                                         const std::string& re) {
  std::vector<std::string> out;
  const std::regex pattern(re);
  for (const auto& n : names) {
    if (std::regex_match(n, pattern)) out.push_back(n);
  }
  return out;
}

inline std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

inline bool incomplete(const as::LapTime& lap) {
  return lap.metadata && lap.metadata->find("\"incomplete\":true") != std::string::npos;
}

inline const as::LapTime* lap_numbered(const std::vector<as::LapTime>& laps, std::int32_t n) {
  auto it = std::find_if(laps.begin(), laps.end(), [n](const auto& l) { return l.lapNumber == n; });
  return it == laps.end() ? nullptr : &*it;
}

inline bool has_text(const std::vector<std::string>& payloads, std::string_view text) {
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
    return lmu_recorder_context(bridge, db, events, clock_, prefs_, sink_);
  }

  // A recorder over `db` and the game with process id `pid`, on a runtime thread of its own
  // (stopped first when it goes).
  struct Recording : LmuRecording {
    Recording(LmuRoughCases& test, as::Database& db, std::uint32_t pid)
        : LmuRecording(db, test.prefix_, pid, test.clock_, test.prefs_, test.sink_) {}
  };

  fs::path session_folder(const std::string& id) const { return dir_ / "telemetry" / id; }

  static constexpr double kRate = 120.0;
  std::string prefix_;
  test_kit::TempDir temp_{"pf_rough"};
  fs::path dir_ = temp_.path();
  std::vector<double> laps_;
  std::optional<lmu_kit::LmuSimProcess> sim_;
  FastClock clock_{kFastClockFactor};
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace rough_test
