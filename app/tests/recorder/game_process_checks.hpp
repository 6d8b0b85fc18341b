// Pieces of the recorder tests that drive a kit game in another process: a steady clock that can
// be moved past the recorder's 5 s rule, a sync sink that looks at the store when each job
// arrives, the bridge and Le Mans Ultimate game set-up they share, a recording run until the game
// quits, and the checks of a stored session against the game's script.
#pragma once

#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <platform/named_event.hpp>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/lmu/lmu_adapter.hpp>
#include <sim_bridge/provider/detection.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <support/time.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/process_filter.hpp>
#include <vector>

#include "pacefold/recorder/recorder_services.hpp"
#include "recorder_test_support.hpp"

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
// The recording began after this lap's line (its first frame lay mid-lap).
inline bool joined_part_way(const activity_store::LapTime& lap) {
  if (!lap.metadata) return false;
  auto meta = support::json::parse(*lap.metadata);
  const auto* mid = meta ? meta->find("startedMidLap") : nullptr;
  return mid && mid->as_bool().value_or(false);
}

// A whole lap is valid and complete; one the recording joined keeps its time but is partial.
inline void expect_whole_or_joined(const activity_store::LapTime& lap, bool may_be_joined) {
  if (may_be_joined && joined_part_way(lap)) {
    EXPECT_FALSE(lap.isValid);
    EXPECT_TRUE(activity_store::is_incomplete(lap)) << lap.metadata.value_or("");
  } else {
    EXPECT_TRUE(lap.isValid);
    EXPECT_FALSE(activity_store::is_incomplete(lap)) << lap.metadata.value_or("");
  }
}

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
    expect_whole_or_joined(*lap, number == first);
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

// What a test of one kit game recorded into a temp store holds. The members go in reverse order:
// the runtime first, the store last, and the process lister only after the bridge that uses it.
template <class Game, class Sink>
class GameRecordingTest : public ::testing::Test {
 protected:
  pacefold::RecorderContext context() {
    return recorder_context(bridge_, store_.store(), prefs_, sink_, events_);
  }
  // Records with automatic uploads on (and the detection of the experimental games when asked)
  // until `laps` laps are completed, then quits the game: the session ends by itself.
  void record_uploading_until_the_game_quits(std::size_t laps, bool experimental_sims = false) {
    pacefold::RecorderPreferences prefs;
    prefs.autoUpload = true;
    prefs.experimentalSimAutoDetect = experimental_sims;
    prefs_->set(prefs);
    pacefold::RecorderState status;
    const auto ctx = context();
    ASSERT_NO_FATAL_FAILURE(record_until_the_game_quits(
        runner_, ctx, status, events_, laps, [&] { return sim_->quit(); }, release_game_));
  }

  // For a game started with its clock standing: lets it drive once the recording has begun its
  // session (a standing game sends no frames), so the first lap is recorded whole however long
  // the recorder took to start.
  std::function<bool()> release_when_recording() {
    return [this] {
      using namespace std::chrono_literals;
      const bool recording =
          eventually([&] { return !events_.session_id().empty(); }, test_kit::kPatience, 2ms);
      return recording && sim_->resume().has_value();
    };
  }

  std::string prefix_;
  TempStore store_;
  std::shared_ptr<OwnProcessLister> lister_;
  std::optional<Game> sim_;
  sim_bridge::SimBridgeState bridge_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<Sink> sink_;
  EventLog events_;
  std::function<bool()> release_game_;  // empty: the game drives from its start
  Runner runner_;
};

// A provider over `env` with `adapter` registered on the bridge; false when the new provider could
// not be locked for it.
[[nodiscard]] inline bool install_adapter(sim_bridge::SimBridgeState& bridge,
                                          sim_bridge::DetectionEnv env,
                                          std::unique_ptr<sim_bridge::SimAdapter> adapter) {
  bridge.provider = sim_bridge::Locked<sim_bridge::SimProvider>::make(std::move(env));
  auto provider = bridge.provider.try_write();
  if (!provider) return false;
  (*provider)->register_adapter(sim_bridge::SharedAdapter::adopt(std::move(adapter)));
  return true;
}

// Probes the game's mappings by their "Local\\" names with `prefix` after that part, where the
// test's games carry it.
inline std::function<bool(std::string_view)> local_prefixed_probe(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view name) {
    std::string named(name);
    const std::string local = "Local\\";
    if (named.starts_with(local)) named.insert(local.size(), prefix);
    return sim_bridge::probe_mapping(named);
  };
}

// The 32-bit value at `offset` of the named mapping as it is now; -1 while it is not there.
inline std::int32_t mapped_i32(const std::string& mapping, std::size_t offset) {
  auto page = platform::open_readonly(mapping);
  if (!page || page->size() < offset + sizeof(std::int32_t)) return -1;
  std::int32_t value = 0;
  std::memcpy(&value, page->data() + offset, sizeof value);
  return value;
}

// The kit's Le Mans Ultimate with three cars and scoring a few frames behind telemetry, its
// objects named with `prefix`, the player driving `laps` (the last one repeats).
inline test_kit::lmu::LmuScript lmu_script(const std::string& prefix, std::vector<double> laps,
                                           double rate_hz) {
  test_kit::lmu::LmuScript s;
  s.names = test_kit::lmu::LmuObjectNames::with_prefix(prefix);
  s.player_lap_seconds = std::move(laps);
  s.rate_hz = rate_hz;
  s.cars = 3;
  s.scoring_delay_frames = 4;
  return s;
}

// What a game with `prefix` may have left behind after a kill.
inline void remove_lmu_objects(const std::string& prefix) {
  const auto names = test_kit::lmu::LmuObjectNames::with_prefix(prefix);
  for (const auto& m : {names.data, names.lock_data}) (void)platform::remove_shared_memory(m);
  for (const auto& e : {names.data_event, names.lock_event}) (void)platform::remove_named_event(e);
}

// Registers an LMU adapter for the game with this prefix and process id, with short monitor
// intervals so that a vanished game is noticed quickly. Null when it could not be registered.
inline std::shared_ptr<test_kit::OnlyProcessLister> attach_lmu(sim_bridge::SimBridgeState& bridge,
                                                               const std::string& prefix,
                                                               std::uint32_t pid) {
  auto lister = std::make_shared<test_kit::OnlyProcessLister>(pid);
  sim_bridge::DetectionEnv env;
  env.lister = lister.get();
  env.probe = [prefix](std::string_view name) {
    return sim_bridge::probe_mapping(prefix + std::string(name));
  };
  sim_bridge::LmuAdapterOptions options;
  options.names = sim_bridge::lmu::LmuObjectNames::with_prefix(prefix);
  options.monitor_interval = std::chrono::milliseconds(100);
  options.open_retry_interval = std::chrono::milliseconds(50);
  options.process_lister = lister;
  if (!install_adapter(bridge, std::move(env), sim_bridge::make_lmu_adapter(options))) return {};
  return lister;
}

// Records one session while the game drives: once `laps` laps are completed, `quit` ends the game,
// and the session must then end by itself without an error. `ctx` and `status` outlive the run.
template <class Quit>
void record_until_the_game_quits(Runner& runner, const pacefold::RecorderContext& ctx,
                                 pacefold::RecorderState& status, const EventLog& events,
                                 std::size_t laps, Quit&& quit,
                                 const std::function<bool()>& release_game = {}) {
  using namespace std::chrono_literals;
  // A failed check returns from here while the recording may still run with the caller's objects:
  // it is stopped and waited for before they go.
  pacefold::RecorderContext stoppable = ctx;
  if (!stoppable.stop) stoppable.stop = std::make_shared<pacefold::RecorderStop>();
  auto done = runner.spawn<std::expected<void, std::string>>(
      [&]() { return pacefold::record_session(stoppable, status); });
  struct Settle {
    std::future<std::expected<void, std::string>>& done;
    pacefold::RecorderStop& stop;
    ~Settle() {
      if (!done.valid()) return;
      stop.request();
      if (done.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "the recording did not stop within a minute of its failed check\n");
        std::abort();
      }
    }
  } settle{done, *stoppable.stop};
  if (release_game) {
    ASSERT_TRUE(release_game()) << "the recording began no session";
  }
  // The game drives on whatever the pace: the laps come, however long a starved recorder takes
  // to begin.
  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= laps; }))
      << "laps completed: " << events.count("lap-completed");
  ASSERT_TRUE(quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error();
}

// At least `at_least` laps were completed while recording, numbered one after the other from
// `first` to `last`.
inline void expect_consecutive_laps(const EventLog& events, std::size_t at_least, int& first,
                                    int& last) {
  const auto completed = events.payloads("lap-completed");
  ASSERT_GE(completed.size(), at_least);
  first = std::stoi(completed.front());
  for (std::size_t i = 0; i < completed.size(); ++i) {
    EXPECT_EQ(completed[i], std::to_string(first + int(i)));
  }
  last = first + int(completed.size()) - 1;
}

// Whether the recorder's debug log holds one of `lines` (each a JSON string).
inline bool debug_logged_any(const EventLog& events,
                             std::initializer_list<std::string_view> lines) {
  const auto debug = events.payloads("sim-debug-log");
  return std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// The store holds exactly one session, closed, with the telemetry contract in its metadata.
inline void expect_one_closed_session(const activity_store::Database& db,
                                      activity_store::RaceSession& row) {
  auto sessions = db.list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  row = sessions->front();
  EXPECT_TRUE(row.endedAt);
  ASSERT_TRUE(row.metadata);
  EXPECT_NE(row.metadata->find("\"telemetryContractVersion\":1"), std::string::npos);
}

// Every stored lap is numbered from `first`; those after `last` (the lap the game ended in) are at
// most incomplete rows, never timed ones.
inline void expect_laps_after_are_incomplete(const activity_store::Database& db,
                                             const std::string& session_id, int first, int last) {
  auto stored = db.get_laps(session_id);
  ASSERT_TRUE(stored);
  for (const auto& lap : *stored) {
    EXPECT_GE(lap.lapNumber, first);
    if (lap.lapNumber > last) {
      EXPECT_TRUE(activity_store::is_incomplete(lap)) << "lap " << lap.lapNumber;
      EXPECT_FALSE(lap.lapTime);
    }
  }
}

// Extended telemetry and standings read every second: at least three of each, every extended
// sample with `cars` cars, the standings' first driver in `car_name` (and exactly `drivers`
// drivers when given).
inline void expect_extended_and_standings(const std::filesystem::path& telemetry_root,
                                          const std::string& session_id, std::int32_t cars,
                                          const std::string& car_name,
                                          std::optional<std::size_t> drivers = std::nullopt) {
  auto extended = activity_store::read_extended_file(telemetry_root, session_id);
  ASSERT_TRUE(extended) << extended.error().text();
  EXPECT_GE(extended->size(), 3u);
  for (const auto& x : *extended) ASSERT_EQ(x.carsInSession, cars);
  auto standings = activity_store::read_standings_file_at(telemetry_root, session_id);
  ASSERT_TRUE(standings) << standings.error().text();
  ASSERT_TRUE(*standings);
  EXPECT_GE((*standings)->snapshots.size(), 3u);
  if (drivers) {
    ASSERT_EQ((*standings)->drivers.size(), *drivers);
  } else {
    ASSERT_FALSE((*standings)->drivers.empty());
  }
  EXPECT_EQ((*standings)->drivers.front().carName, car_name);
}

// The events of one whole session: "session-ended" with its id comes last, and the status went
// once through connecting, waiting, recording and back to idle.
inline void expect_one_whole_session_events(const EventLog& events, const std::string& session_id) {
  const auto all = events.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "session-ended");
  EXPECT_EQ(all.back().payload, "\"" + session_id + "\"");
  EXPECT_EQ(events.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle"}));
}

// One upload per completed lap, numbered from `first_lap`, each queued once its row and file were
// stored; the closed session is synced last.
inline void expect_upload_per_lap_then_sync(const std::vector<SeenJob>& jobs,
                                            const std::string& session_id, std::size_t laps,
                                            std::int32_t first_lap) {
  ASSERT_EQ(jobs.size(), laps + 1);
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<pacefold::UploadLap>(jobs[i].job));
    EXPECT_EQ(std::get<pacefold::UploadLap>(jobs[i].job),
              (pacefold::UploadLap{session_id, first_lap + std::int32_t(i)}));
    EXPECT_TRUE(jobs[i].lap_row_stored);
    EXPECT_TRUE(jobs[i].lap_file_stored);
  }
  ASSERT_TRUE(std::holds_alternative<pacefold::SyncSession>(jobs.back().job));
  EXPECT_EQ(std::get<pacefold::SyncSession>(jobs.back().job), (pacefold::SyncSession{session_id}));
  EXPECT_TRUE(jobs.back().session_ended);
}

}  // namespace rec_test
