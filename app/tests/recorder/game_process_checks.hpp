// Pieces of the recorder tests that drive a kit game in another process: a steady clock that can
// be moved past the recorder's 5 s rule, a sync sink that looks at the store when each job
// arrives, and the checks of a stored session's laps against the game's scripted lap times.
#pragma once

#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <support/time.hpp>
#include <vector>

#include "pacefold/recorder/recorder_services.hpp"

namespace rec_test {

// The real steady clock plus an offset the test moves forward: the game runs in real time, while
// the recorder's timed checks can be brought on at once.
class SkippableSteadyClock final : public support::time::SteadyClock {
 public:
  support::time::SteadyTime now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void skip(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// What the store held when a job reached the queue.
struct SeenJob {
  pacefold::SyncJob job;
  bool lap_row_stored = false;   // UploadLap: its lap_times row existed
  bool lap_file_stored = false;  // UploadLap: its telemetry_files row existed
  bool session_ended = false;    // SyncSession: the session row was closed (or deleted)
};

class StoreCheckingSink final : public pacefold::SyncJobSink {
 public:
  explicit StoreCheckingSink(const activity_store::Database* db) : db_(db) {}

  asio::awaitable<void> enqueue(pacefold::SyncJob job) override {
    SeenJob seen{job};
    if (const auto* up = std::get_if<pacefold::UploadLap>(&job)) {
      if (auto laps = db_->get_laps(up->session_id)) {
        seen.lap_row_stored = std::any_of(laps->begin(), laps->end(), [&](const auto& l) {
          return l.lapNumber == up->lap_number;
        });
      }
      if (auto files = db_->list_telemetry_files(up->session_id)) {
        seen.lap_file_stored = std::any_of(files->begin(), files->end(), [&](const auto& f) {
          return f.lap && *f.lap == up->lap_number;
        });
      }
    } else {
      const auto& sync = std::get<pacefold::SyncSession>(job);
      auto row = db_->get_session(sync.session_id);
      seen.session_ended = row && (!*row || (*row)->endedAt.has_value());
    }
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(seen));
    co_return;
  }
  std::vector<SeenJob> jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  const activity_store::Database* db_;
  mutable std::mutex mutex_;
  std::vector<SeenJob> jobs_;
};

// Laps first..last of a session whose game numbers its laps from 1 with lap k lasting
// scripted[k-1] (the last entry repeats): each row carries its scripted time within two game
// frames, is valid, and its lap file reads back with the row's sample count, every sample
// carrying the lap's number. A lap driven whole holds about one sample per recorder pass.
inline void expect_scripted_laps(const activity_store::Database& db,
                                 const std::filesystem::path& telemetry_root,
                                 const std::string& session_id, const std::vector<double>& scripted,
                                 int first, int last, double game_rate_hz) {
  auto laps = db.get_laps(session_id);
  ASSERT_TRUE(laps);
  auto files = db.list_telemetry_files(session_id);
  ASSERT_TRUE(files);
  for (int number = first; number <= last; ++number) {
    SCOPED_TRACE("lap " + std::to_string(number));
    const double want =
        scripted[std::min<std::size_t>(std::size_t(number - 1), scripted.size() - 1)];
    const auto lap = std::find_if(laps->begin(), laps->end(),
                                  [&](const auto& l) { return l.lapNumber == number; });
    ASSERT_NE(lap, laps->end());
    ASSERT_TRUE(lap->lapTime);
    EXPECT_NEAR(*lap->lapTime, want, 2.0 / game_rate_hz);
    EXPECT_TRUE(lap->isValid);
    EXPECT_FALSE(activity_store::is_incomplete(*lap));
    EXPECT_EQ(lap->id, session_id + "_" + std::to_string(number));

    auto samples = activity_store::read_lap_telemetry_at(telemetry_root, session_id, number);
    ASSERT_TRUE(samples) << samples.error().text();
    const auto file = std::find_if(files->begin(), files->end(),
                                   [&](const auto& f) { return f.lap && *f.lap == number; });
    ASSERT_NE(file, files->end());
    EXPECT_EQ(file->sampleCount, static_cast<std::int32_t>(samples->size()));
    ASSERT_FALSE(samples->empty());
    for (const auto& s : *samples) ASSERT_EQ(s.lap, number);
    // The recorder polls about 60 times a second; a loaded machine makes it slower, never
    // faster. The first lap may have begun before the recording did.
    EXPECT_LE(double(samples->size()), want * 66.0);
    if (number > first) {
      EXPECT_GE(double(samples->size()), want * 10.0);
    }
  }
}

}  // namespace rec_test
