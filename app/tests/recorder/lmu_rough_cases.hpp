// The fixture of the recorder's rough days with the kit's Le Mans Ultimate run as another
// process: the game, a store of the test's own and a recorder on a runtime thread.
#pragma once

#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/journal.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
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

// The samples a recording's journal holds so far, read as recovery would read them: a chunk still
// being appended ends the list.
inline std::vector<as::TelemetrySample> journal_samples(const fs::path& journal) {
  std::vector<as::TelemetrySample> samples;
  std::ifstream in(journal, std::ios::binary);
  std::array<std::uint8_t, 4> prefix{};
  while (in.read(reinterpret_cast<char*>(prefix.data()), prefix.size())) {
    const std::uint32_t length =
        prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
    if (length == 0 || length > as::kMaxJournalChunk) break;
    std::vector<std::uint8_t> frame(length);
    if (!in.read(reinterpret_cast<char*>(frame.data()), length)) break;
    auto payload = as::decompress_payload(frame, as::kMaxJournalChunk);
    if (!payload) break;
    auto chunk = as::decode_samples(*payload);
    if (!chunk) break;
    samples.insert(samples.end(), chunk->begin(), chunk->end());
  }
  return samples;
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

  // Where the game's scripted lap `j` (index, from 0) starts on its session clock, and its length.
  double lap_start(int j) const {
    double t = 0;
    for (int k = 0; k < j; ++k) t += lap_length(k);
    return t;
  }
  double lap_length(int j) const { return laps_[std::min<std::size_t>(j, laps_.size() - 1)]; }
  // The game's lap (index into its script) at its session time `t`.
  int lap_at(double t) const {
    int j = 0;
    while (lap_start(j + 1) <= t) ++j;
    return j;
  }
  // Which scripted lap (index) took this long; -1 when none did.
  int scripted_lap(double seconds) const {
    for (std::size_t k = 0; k < laps_.size(); ++k) {
      if (std::fabs(laps_[k] - seconds) < 2.0 / kRate) return static_cast<int>(k);
    }
    return -1;
  }

  // Runs `kill`, a recorder's end by force, while holding the game's shared-memory lock. A
  // recorder killed inside its copy of the game's data would leave the lock's busy word set: the
  // game's protocol has no way back from a dead holder, so the game and every later reader would
  // time out on it from then on, whatever the recorder does.
  void holding_game_lock(const std::function<void()>& kill) {
    const auto names = lmu_kit::LmuObjectNames::with_prefix(prefix_);
    auto lock = test_kit::GameLock::open(names.lock_data, names.lock_event);
    const bool held = lock && lock->acquire(std::chrono::seconds(10));
    EXPECT_TRUE(held) << "the game's lock stays busy";
    kill();
    if (held) lock->release();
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
