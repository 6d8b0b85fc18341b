// The recorder's hot paths: the per-frame work (sample building and buffering) as a share of the
// 16.7 ms frame period at 60 Hz, the inline flush of a 5,400-sample lap with its rows against the
// 16 ms frame budget, and a 10-second checkpoint of 600 samples.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "pacefold/recorder/conversions.hpp"
#include "pacefold/recorder/lap_record.hpp"
#include "pacefold/recorder/recorder_store.hpp"

namespace {

namespace as = activity_store;
namespace fs = std::filesystem;
// The benchmarks drive a real store on a temporary database: BenchStore opens it, open_session
// must succeed before samples are pushed, and the flushes then consume what was pushed. Mean
// nanoseconds per round from per_round_ns are divided by one of these two limits to give a
// percentage. One frame at 60 Hz is about 16,666,667 ns.
constexpr double kFramePeriodNs = 1e9 / 60.0;
constexpr double kFlushBudgetNs = 16e6;

// Owns the folder, the database and the store built on it. If the database does not open, `db` and
// `store` stay empty and the constructor still returns; open_session then reports false, which is
// how the benchmarks notice.
struct BenchStore {
  fs::path dir;
  std::optional<as::Database> db;
  std::shared_ptr<pacefold::RecorderStore> store;
  BenchStore() {
    // The library may call a benchmark function several times while it settles the iteration
    // count, and each call builds a new BenchStore. Process id plus this counter gives each one
    // its own folder, such as pf_bench_recorder_4242_0.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("pf_bench_recorder_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir / "telemetry");
    as::DbOpenOptions options;
    auto root = dir / "telemetry";
    // The path is captured by value, so the callback does not depend on the local `root` after the
    // constructor ends.
    options.telemetry.root = [root]() -> std::expected<fs::path, as::StoreError> { return root; };
    auto opened =
        as::open_activity_db_at(dir / "activities.db", as::ActivitySource::Hangar, options);
    if (opened) {
      db.emplace(std::move(*opened));
      // Built from the member, after the move, and not from the local `opened`, which is gone when
      // the constructor returns.
      store = pacefold::make_database_store(*db);
    }
  }
  ~BenchStore() {
    // Order matters: the store goes before the database it was made from, and both before their
    // files are deleted. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    store.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool open_session(const std::string& id) {
    as::RaceSession s;
    s.id = id;
    s.trackName = "Bench Ring";
    s.sessionType = "practice";
    s.startedAt = "2026-01-01T00:00:00+00:00";
    // Stops at the first failure, so a null store is never called and telemetry is set up only
    // once the session row is in.
    return store && store->upsert_session(s) && store->init_session_telemetry(id);
  }
};

double per_round_ns(std::chrono::steady_clock::duration total, const benchmark::State& state) {
  // The floor of 1 avoids a division by zero when no iteration was run.
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count()) /
         double(std::max<std::int64_t>(1, state.iterations()));
}

// Depends on `i` alone, so runs see the same input. Frame 60 is at 1.0 s with 190 km/h; trackPct
// reaches 0.5 at frame 2700 and wraps to 0 at 5400.
sim_bridge::TelemetryFrame frame_at(std::uint64_t i) {
  sim_bridge::TelemetryFrame f;
  f.sessionTime = double(i) / 60.0;
  f.speedKph = 180.0f + float(i % 50);
  f.rpm = 7000;
  f.throttle = 0.8f;
  f.steering = 0.1f;
  f.gear = 4;
  f.fuelLiters = 40;
  f.trackPct = float(i % 5400) / 5400.0f;
  f.pathLateral = 1.2f;
  f.trackEdge = 3.4f;
  return f;
}

// Frame copy, sample building and the push into the session buffer.
void BM_PerFrame(benchmark::State& state) {
  BenchStore bench;
  if (!bench.open_session("bench-frame")) {
    state.SkipWithError("store");
    return;
  }
  std::uint64_t i = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const sim_bridge::TelemetryFrame frame = frame_at(i++);
    const auto sample = pacefold::build_telemetry_sample(frame, 3, 85.0);
    benchmark::DoNotOptimize(bench.store->push_sample("bench-frame", sample));
  }
  // The clock also covers frame_at and the loop itself. A mean of 1,667 ns per frame would show as
  // 0.01 percent.
  state.counters["share_of_frame_pct"] =
      100.0 * per_round_ns(std::chrono::steady_clock::now() - begin, state) / kFramePeriodNs;
}
BENCHMARK(BM_PerFrame);

// A 90 s lap at 60 Hz written inline: the lap file with its telemetry_files row, then the lap row.
void BM_FlushLap5400(benchmark::State& state) {
  BenchStore bench;
  if (!bench.open_session("bench-lap")) {
    state.SkipWithError("store");
    return;
  }
  const pacefold::LapRowContext ctx{"bench-lap", "Driver", "Medium",
                                    2,           nullptr,  "2026-01-01T00:00:00+00:00"};
  // Goes up each round, so every flush writes a new lap instead of repeating the last one.
  std::int32_t lap = 1;
  std::chrono::steady_clock::duration measured{};
  for (auto _ : state) {
    state.PauseTiming();
    // Refilling is setup, kept out of the library's time by the pause and out of `measured`
    // because t0 is taken later.
    for (std::uint64_t i = 0; i < 5400; ++i) {
      (void)bench.store->push_sample("bench-lap",
                                     pacefold::build_telemetry_sample(frame_at(i), lap, 85.0));
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto file = bench.store->flush_lap_file("bench-lap", lap);
    const auto row = pacefold::completed_lap_row(lap, 90.0, {}, {}, {}, false, ctx);
    benchmark::DoNotOptimize(bench.store->upsert_lap(row));
    measured += std::chrono::steady_clock::now() - t0;
    // Fails on an error, on no file, and on a count other than 5400, so a flush that wrote less
    // cannot pass as a fast one. The check is outside `measured`.
    if (!file || !*file || (*file)->sampleCount != 5400) state.SkipWithError("flush");
    ++lap;
  }
  // A 4 ms mean gives 25 percent.
  state.counters["share_of_16ms_budget_pct"] =
      100.0 * per_round_ns(measured, state) / kFlushBudgetNs;
}
BENCHMARK(BM_FlushLap5400)->Unit(benchmark::kMillisecond);

// Ten seconds of samples appended to the journal.
void BM_Checkpoint600(benchmark::State& state) {
  BenchStore bench;
  if (!bench.open_session("bench-ckpt")) {
    state.SkipWithError("store");
    return;
  }
  // Not reset between rounds, so session time keeps rising across checkpoints, 10 s per round.
  std::uint64_t i = 0;
  std::chrono::steady_clock::duration measured{};
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < 600; ++k) {
      (void)bench.store->push_sample("bench-ckpt",
                                     pacefold::build_telemetry_sample(frame_at(i++), 1, 85.0));
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto n = bench.store->flush_active_samples("bench-ckpt");
    measured += std::chrono::steady_clock::now() - t0;
    // Proves that the round journaled exactly the samples just pushed and none left from an
    // earlier one.
    if (!n || *n != 600) state.SkipWithError("checkpoint");
    // The buffer is bounded; drop what was journaled so every round appends 600.
    state.PauseTiming();
    (void)bench.store->flush_lap_file("bench-ckpt", 1);
    state.ResumeTiming();
  }
  // Set against one frame, not ten seconds: a 500,000 ns checkpoint gives 3 percent.
  state.counters["share_of_frame_pct"] = 100.0 * per_round_ns(measured, state) / kFramePeriodNs;
}
BENCHMARK(BM_Checkpoint600)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it can appear only once in the linked program.
BENCHMARK_MAIN();
