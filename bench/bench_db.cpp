// The activity database's hot paths on a file of 10,000 sessions and 200,000 activities. Each
// read benchmark reports "vs_sqlite3": our time per call over the time the sqlite3 command-line
// tool needs for the same SQL on the same file, measured in the same run (the engine's own cost;
// the difference is our binding, stepping and row mapping).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "activity_store/db/database.hpp"

namespace {

using activity_store::ActivityFilter;
using activity_store::ActivitySource;
using activity_store::Database;
using activity_store::LapTime;
using activity_store::RaceActivityRecord;
using activity_store::RaceSession;

// The queries below name session_4242 and session_7, so this must stay above 4242 for them to find
// their session.
constexpr int kSessions = 10'000;
constexpr int kActivitiesPerSession = 20;
// Activities cycle through these by index, so the 20 in a session split into five of each
// category.
const char* const kCategories[] = {"incident", "position", "flag", "pit"};

// One database shared by the benchmarks here, together with the reference timings already taken
// from it.
struct Fixture {
  std::filesystem::path folder;
  std::filesystem::path db_path;
  std::optional<Database> db;
  std::map<std::string, double> cli_seconds;  // per query, by SQL text
};

Fixture& fixture() {
  // Built on the first call and reused after that. The object is never deleted, so the exit
  // handler can still reach its folder.
  static Fixture* f = [] {
    auto* fx = new Fixture;
    // The process id keeps two runs at the same time from sharing a database file.
    fx->folder =
        std::filesystem::temp_directory_path() / ("pf_bench_db_" + std::to_string(::getpid()));
    std::filesystem::create_directories(fx->folder);
    fx->db_path = fx->folder / "activities.db";
    auto db = activity_store::open_activity_db_at(fx->db_path, ActivitySource::Hangar);
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().text().c_str());
      std::exit(1);
    }
    fx->db = std::move(*db);
    std::vector<RaceActivityRecord> batch;
    for (int s = 0; s < kSessions; ++s) {
      // The session is written before the batch holding its activities, so the rows never refer to
      // a session that is yet to be added.
      RaceSession session;
      session.id = "session_" + std::to_string(s);
      session.trackName = "Spa";
      session.sessionType = "race";
      session.startedAt = "2026-12-01T10:00:00+00:00";
      session.endedAt = "2026-12-01T11:00:00+00:00";
      session.source = ActivitySource::Hangar;
      (void)fx->db->upsert_session(session);
      for (int a = 0; a < kActivitiesPerSession; ++a) {
        RaceActivityRecord r;
        // Prefixing the session id keeps activity ids unique across the whole file.
        r.id = session.id + "_a" + std::to_string(a);
        r.sessionId = session.id;
        // Values follow from the index: a = 7 gives category pit, session time 70, lap 1 and
        // importance 1 + 2 = 3.
        r.category = kCategories[a % 4];
        r.activityType = "t";
        r.timestamp = a;
        r.sessionTime = a * 10.0;
        r.lap = a / 4;
        r.description = "event";
        r.importance = 1 + a % 5;
        r.data = "{}";
        batch.push_back(std::move(r));
      }
      // Each session adds 20 rows, so a batch is flushed after 500 sessions, 20 times in all. The
      // call after the loop picks up a remainder if the constants stop dividing evenly.
      if (batch.size() >= 10'000) {
        (void)fx->db->add_activities_batch(batch);
        batch.clear();
      }
    }
    (void)fx->db->add_activities_batch(batch);
    // The generated SQL script sits in the same folder, so this removes it as well.
    std::atexit([] { std::filesystem::remove_all(fixture().folder); });
    return fx;
  }();
  return *f;
}

// Returns the wall time of one sqlite3 process fed the script on standard input, including its
// start-up, which the caller subtracts.
double run_cli(const std::filesystem::path& db, const std::string& script) {
  const auto file = db.string() + ".bench.sql";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before the tool reads it.
  std::ofstream(file) << script;
  const std::string command = "sqlite3 -batch '" + db.string() + "' < '" + file + "' > /dev/null";
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per run of `sql` inside the sqlite3 tool: a script with the query repeated, less a
// script without it (the tool's start-up and the pragmas).
double cli_seconds_per_query(const std::string& sql, int repeats) {
  auto& fx = fixture();
  // The library may call a benchmark function several times while settling on an iteration count,
  // and the lookup spares repeating the slow tool runs. The key is the SQL alone, so a different
  // repeat count for the same text returns the earlier figure.
  if (auto it = fx.cli_seconds.find(sql); it != fx.cli_seconds.end()) return it->second;
  const std::string prologue = "PRAGMA cache_size = 10000;\n";
  std::string script = prologue;
  for (int i = 0; i < repeats; ++i) script += sql + ";\n";
  double best_with = 1e9;
  double best_without = 1e9;
  // Keeps the fastest of three rounds for each script, since other load on the machine can only
  // add time.
  for (int round = 0; round < 3; ++round) {
    best_with = std::min(best_with, run_cli(fx.db_path, script));
    best_without = std::min(best_without, run_cli(fx.db_path, prologue));
  }
  // With 0.250 s for 20 repeats and 0.010 s for the bare script, this gives 0.240 / 20 = 0.012 s.
  // The floor keeps the result positive when noise makes the difference zero or negative, as it is
  // later a divisor.
  double per = std::max(best_with - best_without, 1e-9) / repeats;
  fx.cli_seconds[sql] = per;
  return per;
}

// Both arguments are seconds per call: 0.0006 ours against 0.0005 gives a ratio of 1.2 and 500 us
// for the tool.
void report_ratio(benchmark::State& state, double reference_seconds, double ours_seconds) {
  state.counters["vs_sqlite3"] = ours_seconds / reference_seconds;
  state.counters["sqlite3_us"] = reference_seconds * 1e6;
}

template <class F>
double seconds_per_call(benchmark::State& state, F&& call) {
  auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    call();
    ++n;
  }
  // A loop that never ran has no average, so this avoids dividing by zero.
  if (n == 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(n);
}

void BM_ListSessionsWithCounts(benchmark::State& state) {
  auto& db = *fixture().db;
  // Taken before the timed loop so the tool's processes stay out of our figure. The SQL and its
  // limit of 50 must be kept in step by hand with what the call below runs, or the ratio compares
  // different work.
  const double reference = cli_seconds_per_query(
      "SELECT s.id, s.sim, s.track_name, s.track_config, s.track_length, s.session_type, "
      "s.car_name, s.car_class, s.series_name, s.started_at, s.ended_at, s.source, s.metadata, "
      "(SELECT COUNT(*) FROM activities WHERE session_id = s.id) as activity_count, "
      "s.track_display_name, s.track_config_display_name, s.track_internal_id, "
      "s.car_internal_id, s.created_at FROM sessions s ORDER BY s.created_at DESC "
      "LIMIT 50 OFFSET 0",
      20);
  const double ours = seconds_per_call(state, [&] {
    auto list = db.list_sessions_with_counts(50);
    benchmark::DoNotOptimize(list);
  });
  report_ratio(state, reference, ours);
}
BENCHMARK(BM_ListSessionsWithCounts)->Unit(benchmark::kMicrosecond);

void BM_QueryActivitiesBySessionAndCategory(benchmark::State& state) {
  auto& db = *fixture().db;
  // Uses 200 repeats instead of 20, which spreads any error left from subtracting the start-up
  // over more queries.
  const double reference = cli_seconds_per_query(
      "SELECT id, session_id, category, activity_type, timestamp, session_time, lap, "
      "track_position, replay_frame, description, importance, involves_player, source, data "
      "FROM activities WHERE 1=1 AND session_id = 'session_4242' AND category IN "
      "('incident','position') ORDER BY session_time ASC",
      200);
  // Mirrors the WHERE clause above. Two categories of five activities each make ten rows per call.
  ActivityFilter filter;
  filter.sessionId = "session_4242";
  filter.categories = {{"incident", "position"}};
  const double ours = seconds_per_call(state, [&] {
    auto rows = db.query_activities(filter);
    benchmark::DoNotOptimize(rows);
  });
  report_ratio(state, reference, ours);
}
BENCHMARK(BM_QueryActivitiesBySessionAndCategory)->Unit(benchmark::kMicrosecond);

// Has no sqlite3 reference and reports only the library's own timing.
void BM_UpsertLap(benchmark::State& state) {
  auto& db = *fixture().db;
  LapTime lap;
  lap.id = "bench_lap";
  lap.sessionId = "session_7";
  lap.lapTime = 90.0;
  lap.metadata = R"({"k":1})";
  std::int32_t n = 0;
  for (auto _ : state) {
    // Lap numbers and ids wrap together after 100, so later calls write laps that already exist
    // and the table does not grow with the iteration count.
    lap.lapNumber = n++ % 100;
    lap.id = "bench_lap_" + std::to_string(lap.lapNumber);
    auto r = db.upsert_lap(lap);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpsertLap)->Unit(benchmark::kMicrosecond);

}  // namespace
