// Session listings at 10,000 stored sessions (three laps each), each as the page gets its answer
// (the JSON text) through the window's dispatch, against a reference measured in the same run:
//  - list_recorded_sessions of every session reports "vs_join_json": its time over one statement
//    that reads every session with its two lap counts plus writing the same JSON;
//  - the History page's listing (list_recorded_sessions, limit 20) reports "vs_sql": its time over
//    that statement with LIMIT 20, its rows read but not written;
//  - activity_list_sessions of every session reports "vs_query_json": its time over one query of
//    the sessions plus writing their JSON.
// Each also reports "vs_sqlite3_json": its time over the sqlite3 tool running the command's own
// statement on the same file with -json (the tool's start included, its output discarded).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <activity_store/plugin/activity_store_plugin.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <pacefold/lib/commands.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <support/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace as = activity_store;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10'000;
constexpr int kLapsPerSession = 3;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The statements the listings run, their bound values written in.
std::string summary_sql(std::string_view limit) {
  // The lap subquery packs three counts into one integer: all laps from bit 0, unsynced laps not
  // marked incomplete from bit 21, and from bit 42 the unsynced laps whose metadata mentions
  // "incomplete" in another form or holds a backslash. A seeded session outside the cloud has 3
  // laps, 2 of them in the second group, so it yields 3 + (2 << 21) = 4194307. COALESCE is needed
  // because SUM over no rows is NULL, which would make the whole value NULL. The limit sits in the
  // inner SELECT, so laps are counted only for the sessions listed.
  return "SELECT s.id, s.sim, s.track_name, s.track_config, s.track_length, s.session_type, "
         "s.car_name, s.car_class, s.series_name, s.started_at, s.ended_at, s.source, s.metadata, "
         "s.track_display_name, s.track_config_display_name, s.track_internal_id, "
         "s.car_internal_id, s.created_at, s.cloud_id, (SELECT COUNT(*) + "
         "(COALESCE(SUM(cloud_synced = 0 AND (metadata IS NULL OR metadata NOT LIKE "
         "'%\"incomplete\":true%')), 0) << 21) + (COALESCE(SUM(cloud_synced = 0 AND metadata IS "
         "NOT NULL AND metadata NOT LIKE '%\"incomplete\":true%' AND (metadata LIKE "
         "'%incomplete%' OR instr(metadata, '\\') > 0)), 0) << 42) FROM lap_times WHERE "
         "session_id = s.id) FROM (SELECT * FROM sessions ORDER BY created_at DESC LIMIT " +
         std::string(limit) + " OFFSET 0) s";
}
// In SQLite a negative LIMIT means no limit. This statement never touches lap_times, unlike the
// summary one.
constexpr std::string_view kSessionsSql =
    "SELECT id, sim, track_name, track_config, track_length, session_type, car_name, car_class, "
    "series_name, started_at, ended_at, source, metadata, track_display_name, "
    "track_config_display_name, track_internal_id, car_internal_id, created_at FROM sessions "
    "ORDER BY created_at DESC LIMIT -1 OFFSET 0";

// One run of `sqlite3 -json` with `sql` on `db`, its output read and dropped: its wall time.
double sqlite3_json_seconds(const fs::path& db, std::string_view sql) {
  // The statement reaches the tool through standard input, so its quotes need no shell escaping.
  // The two paths are put in single quotes and must not contain one themselves.
  const fs::path script = db.parent_path() / "statement.sql";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // shell opens it, and writing it is not timed.
  std::ofstream(script) << sql << ";\n";
  const std::string cmd = "sqlite3 -json '" + db.string() + "' < '" + script.string() + "'";
  const auto t0 = Clock::now();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 0;
  char buf[65536];
  // Reading to the end keeps the tool from blocking on a full pipe before pclose waits for it.
  std::size_t bytes = 0;
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) bytes += n;
  const int status = ::pclose(pipe);
  const double seconds = seconds_of(Clock::now() - t0);
  // popen succeeds even when the tool is not installed, because the shell itself starts; the exit
  // status and the byte count reveal that case. A failed run returns 0, and a total of 0 makes the
  // callers report a ratio of 0.
  return status == 0 && bytes > 0 ? seconds : 0;
}

// The first call creates the directories and points the XDG variables at them, so it has to come
// before anything that looks those variables up. ListBench ensures this by calling it in its first
// member's initializer. The process id in the name keeps parallel runs apart.
const fs::path& sandbox() {
  static const fs::path* dir = [] {
    auto* p = new fs::path(fs::temp_directory_path() /
                           ("pf_bench_session_list_" + std::to_string(::getpid())));
    fs::create_directories(*p / "data");
    fs::create_directories(*p / "run");
    fs::permissions(*p / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_DATA_HOME", (*p / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*p / "run").c_str(), 1);
    // The path is allocated and never freed, so it is still valid when this handler runs at exit.
    // The error_code overload keeps a failed removal from throwing out of the handler. The
    // database may still be open then, which POSIX allows for files being unlinked.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(sandbox(), ec);
    });
    return p;
  }();
  return *dir;
}

// Closed sessions of one minute apart, every other one in the cloud, with three laps each: the
// last one incomplete, the laps of cloud sessions synced.
void seed(as::Database& db) {
  // Held until the whole script has run.
  auto guard = db.lock().value();
  const std::string n = std::to_string(kSessions);
  const std::string laps = std::to_string(kLapsPerSession);
  // Both inserts share one transaction. The first counter yields 10,000 sessions; the second
  // crosses the same counter with 1 to 3 for 30,000 laps. Session bench-1 starts at 00:01, has a
  // NULL cloud id and three unsynced laps; bench-2 starts at 00:02, has a cloud id and synced
  // laps. A CASE without ELSE gives NULL, so laps 1 and 2 have no metadata. The creation times all
  // differ, so sorting by created_at gives one fixed order with bench-10000 first.
  auto done = guard->exec(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n +
      ") INSERT INTO sessions (id, sim, track_name, track_config, track_length, session_type, "
      "car_name, car_class, series_name, started_at, ended_at, source, metadata, created_at, "
      "cloud_id, track_display_name) SELECT 'bench-' || i, 'lmu', 'spa', 'gp', 7004.0, 'race', "
      "'Porsche 963', 'Hypercar', 'WEC', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || "
      "i || ' minutes'), strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || (i + 1) || ' "
      "minutes'), 'hangar', '{\"weather\":\"dry\",\"airTemp\":21.5}', datetime('2026-01-01', '+' "
      "|| i || ' minutes'), CASE WHEN i % 2 = 0 THEN 'ABCDEFGHIJKLMNOP' END, "
      "'Circuit de Spa-Francorchamps' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n + "), l(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM l WHERE k < " + laps +
      ") INSERT INTO lap_times (id, session_id, lap_number, lap_time, sector1, sector2, sector3, "
      "is_valid, position, completed_at, metadata, cloud_synced) SELECT 'bench-' || i || '_lap_' "
      "|| k, 'bench-' || i, k, 130.25 + k, 40.5, 48.25, 41.5, 1, 3, '2026-01-01T10:00:00+00:00', "
      "CASE WHEN k = " +
      laps +
      " THEN '{\"incomplete\":true}' END, CASE WHEN i % 2 = 0 THEN 1 ELSE 0 END FROM n, l;"
      "COMMIT;");
  // Timings over a partly filled database would mean nothing, so the run ends here.
  if (!done) std::abort();
}

// Holds two routes to one database file: `db` for the direct reference queries and `app` for
// commands sent through the window's dispatch. The order of the members matters: `db` is opened
// from `db_path` and seeded while the members are initialized, before the constructor body builds
// the app on the same file.
struct ListBench {
  fs::path db_path = sandbox() / "list.db";
  as::Database db = [this] {
    auto opened = as::open_activity_db_at(db_path, as::ActivitySource::Hangar).value();
    seed(opened);
    return opened;
  }();
  std::optional<shell::App> app;

  ListBench() {
    as::ActivityStorePluginOptions options;
    options.start_daemon_client = false;
    // The plugin must open the file that was just seeded, or the command and its reference would
    // list different rows.
    options.db_path = db_path;
    auto built = shell::Builder()
                     .plugin(as::activity_store_plugin(as::AppKind::Hangar, std::move(options)))
                     .invoke_handler(pacefold::app_invoke_handler())
                     .capability({.identifier = "main",
                                  .windows = {"main"},
                                  .permissions = {"activity-store:default"}})
                     .build();
    if (built) app.emplace(std::move(*built));
  }
  ~ListBench() {
    if (app) app->shutdown();
  }

  // As a page gets the answer: JSON text as it stands, or the compact text of a value.
  std::string call_text(const std::string& command, std::string_view args) {
    // A promise cannot be copied, so the two callbacks share one. Only one of them may answer, as
    // setting the value twice throws. Sharing also keeps the promise alive for as long as a
    // callback exists.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::TextReply reply;
    reply.text = [promise](std::string json) { promise->set_value(std::move(json)); };
    // An answer that arrives as a value is turned into text here, inside the time the callers
    // measure. An error becomes text beginning with "error", which no JSON array can begin with,
    // so callers can test the prefix.
    reply.value = [promise](shell::InvokeResult r) {
      promise->set_value(r ? support::json::to_json(*r)
                           : "error: " + shell::rejection_text(r.error()));
    };
    // `args` must be valid JSON, because the parse result is dereferenced directly. The get()
    // below then waits for whichever callback answers.
    app->handle().invoke("main", command, *support::json::parse(args), reply);
    return future.get();
  }

  // The one statement: every session's columns with its two lap counts.
  std::string join_sql(std::string_view limit) const {
    // The column order is a contract with join(), which reads by index: 0 to 17 follow its key
    // list, 18 is the cloud id, 19 the lap total and 20 the unsynced laps that are not marked
    // incomplete.
    return "SELECT s.id, s.sim, s.track_name, s.track_internal_id, s.track_config, "
           "s.track_display_name, s.track_config_display_name, s.track_length, s.session_type, "
           "s.car_name, s.car_internal_id, s.car_class, s.series_name, s.started_at, s.ended_at, "
           "s.source, s.metadata, s.created_at, s.cloud_id, (SELECT COUNT(*) FROM lap_times "
           "WHERE session_id = s.id), (SELECT COUNT(*) FROM lap_times WHERE session_id = s.id "
           "AND cloud_synced = 0 AND (metadata IS NULL OR metadata NOT LIKE "
           "'%\"incomplete\":true%')) FROM (SELECT * FROM sessions ORDER BY created_at DESC "
           "LIMIT " +
           std::string(limit) + ") s";
  }

  // Runs the join; with `json`, writes the listing's JSON from its rows.
  std::size_t join(std::string_view limit, bool json) {
    // The lock is released on return, before the callers time the command.
    auto guard = db.lock().value();
    auto stmt = guard->prepare(join_sql(limit)).value();
    std::string text;
    support::json::Writer w(text);
    w.begin_array();
    std::size_t rows = 0;
    // Each key names the column at the same index, so a change to the SELECT list has to be
    // repeated here.
    static constexpr std::array<const char*, 18> kKeys = {"id",
                                                          "sim",
                                                          "trackName",
                                                          "trackInternalId",
                                                          "trackConfig",
                                                          "trackDisplayName",
                                                          "trackConfigDisplayName",
                                                          "trackLength",
                                                          "sessionType",
                                                          "carName",
                                                          "carInternalId",
                                                          "carClass",
                                                          "seriesName",
                                                          "startedAt",
                                                          "endedAt",
                                                          "source",
                                                          "metadata",
                                                          "createdAt"};
    while (stmt.step().value()) {
      ++rows;
      std::array<std::optional<std::string>, 18> texts;
      for (int c = 0; c < 18; ++c) {
        // Column 7, the track length, is the one number among the first 18 and is read as a real
        // below. A NULL or a failed read leaves the entry empty, which is written as null.
        if (c != 7)
          texts[static_cast<std::size_t>(c)] = stmt.optional_text(c).value_or(std::nullopt);
      }
      const auto length = stmt.optional_real(7).value_or(std::nullopt);
      const auto cloud = stmt.optional_text(18).value_or(std::nullopt);
      const auto total = stmt.int64(19).value_or(0);
      const auto unsynced = stmt.int64(20).value_or(0);
      // Skipping only after the reads makes the SQL-only reference pay for fetching each column as
      // well.
      if (!json) continue;
      w.begin_object();
      for (std::size_t c = 0; c < 18; ++c) {
        w.key(kKeys[c]);
        if (c == 7) {
          if (length) {
            w.value(*length);
          } else {
            w.null_value();
          }
        } else if (texts[c]) {
          w.value(std::string_view(*texts[c]));
        } else {
          w.null_value();
        }
      }
      w.key("cloudId");
      if (cloud) {
        w.value(std::string_view(*cloud));
      } else {
        w.null_value();
      }
      w.key("totalLaps").value(total);
      w.key("unsyncedLaps").value(unsynced);
      // A session without laps has nothing unsynced, so the cloud id is required too. bench-2 has
      // 0 unsynced laps and an id and gives true; bench-1 has 2 and no id and gives false.
      w.key("isFullySynced").value(unsynced == 0 && cloud.has_value());
      w.end_object();
    }
    w.end_array();
    benchmark::DoNotOptimize(text.data());
    // With `json` the caller gets the size of the text, otherwise the number of rows.
    return json ? text.size() : rows;
  }
};

// Created on first use and then shared by the three benchmarks, so seeding happens once. Each of
// them calls this before its loop, which keeps the setup out of the timings.
ListBench& bench() {
  static ListBench* b = new ListBench();
  return *b;
}

void BM_ListRecordedSessions10k(benchmark::State& state) {
  auto& b = bench();
  double reference = 0, command = 0, tool = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reference and command run back to back in each pass, so a change in machine load tends to
    // affect both.
    const auto t0 = Clock::now();
    bytes = b.join("-1", true);
    const auto t1 = Clock::now();
    const std::string text = b.call_text("list_recorded_sessions", R"({"limit":-1})");
    const auto t2 = Clock::now();
    if (text.starts_with("error")) state.SkipWithError(text.c_str());
    // Runs after t2, so starting the tool does not count towards the command.
    tool += sqlite3_json_seconds(b.db_path, summary_sql("-1"));
    reference += seconds_of(t1 - t0);
    command += seconds_of(t2 - t1);
    // Only the command's span is reported as the benchmark's time; the join and the tool appear in
    // the counters alone.
    state.SetIterationTime(seconds_of(t2 - t1));
  }
  state.counters["reference_ms"] = 1000.0 * reference / static_cast<double>(state.iterations());
  state.counters["vs_join_json"] = reference > 0 ? command / reference : 0;
  state.counters["sqlite3_json_ms"] = 1000.0 * tool / static_cast<double>(state.iterations());
  state.counters["vs_sqlite3_json"] = tool > 0 ? command / tool : 0;
  state.counters["reference_bytes"] = static_cast<double>(bytes);
}
// The count is fixed because the library would otherwise choose it from the manual time, which
// leaves out the join and the tool run of each pass.
BENCHMARK(BM_ListRecordedSessions10k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_HistoryListing(benchmark::State& state) {
  auto& b = bench();
  double reference = 0, command = 0, tool = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The seed holds far more than 20 sessions, so any other count means the reference did not do
    // the intended work.
    if (b.join("20", false) != 20) state.SkipWithError("the join did not list 20 rows");
    const auto t1 = Clock::now();
    // This side also writes JSON and passes through the dispatch, so "vs_sql" includes both costs.
    const std::string text = b.call_text("list_recorded_sessions", R"({"limit":20})");
    const auto t2 = Clock::now();
    if (text.starts_with("error")) state.SkipWithError(text.c_str());
    tool += sqlite3_json_seconds(b.db_path, summary_sql("20"));
    reference += seconds_of(t1 - t0);
    command += seconds_of(t2 - t1);
    state.SetIterationTime(seconds_of(t2 - t1));
  }
  state.counters["reference_ms"] = 1000.0 * reference / static_cast<double>(state.iterations());
  state.counters["vs_sql"] = reference > 0 ? command / reference : 0;
  state.counters["sqlite3_json_ms"] = 1000.0 * tool / static_cast<double>(state.iterations());
  state.counters["vs_sqlite3_json"] = tool > 0 ? command / tool : 0;
}
BENCHMARK(BM_HistoryListing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ActivityListSessions10k(benchmark::State& state) {
  auto& b = bench();
  double reference = 0, command = 0, tool = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto sessions = b.db.list_sessions(-1);
    // The direct call serializes the same list as the command, so the two texts must match byte
    // for byte. The comparison below is made after t2 and is not timed.
    const std::string direct = support::json::to_json(sessions.value());
    const auto t1 = Clock::now();
    const std::string text =
        b.call_text("plugin:activity-store|activity_list_sessions", R"({"limit":-1})");
    const auto t2 = Clock::now();
    if (text != direct) state.SkipWithError("the command's answer differs from the direct JSON");
    // This listing carries no lap counts, so the tool gets the plain sessions statement.
    tool += sqlite3_json_seconds(b.db_path, kSessionsSql);
    reference += seconds_of(t1 - t0);
    command += seconds_of(t2 - t1);
    state.SetIterationTime(seconds_of(t2 - t1));
  }
  state.counters["reference_ms"] = 1000.0 * reference / static_cast<double>(state.iterations());
  state.counters["vs_query_json"] = reference > 0 ? command / reference : 0;
  state.counters["sqlite3_json_ms"] = 1000.0 * tool / static_cast<double>(state.iterations());
  state.counters["vs_sqlite3_json"] = tool > 0 ? command / tool : 0;
}
BENCHMARK(BM_ActivityListSessions10k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
