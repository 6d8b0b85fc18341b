// pitgrab's cost while it records: the whole capture run (adapter worker, monitor, the recording
// loop, on the tool's own runtime) in this process against the kit's Le Mans Ultimate publishing
// at 60 Hz from another process. Counter "cpu_percent" is this process's CPU time over the run in
// percent of one core (goal at the default 16 ms poll: under 1 %), "ratio" = share / 1 %, and
// "sleeps_per_s" its voluntary context switches per second. Same-run reference "timer_percent": a
// bare timer on a one-thread runtime firing every poll interval, the least any loop that pauses
// between reads costs here. The run that polls once a second shows what
// the adapter's own capture worker costs without the loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "pacefold/pitgrab/capture_loop.hpp"
#include "pacefold/pitgrab/pitgrab_main.hpp"
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "test_kit/lmu/lmu_game.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using pf_bench::process_cpu_seconds;
using pf_bench::process_sleeps;

// CPU share of a bare timer loop firing every `period` for `window`.
double bare_timer_share(std::chrono::milliseconds period, std::chrono::milliseconds window) {
  asio::io_context io(1);
  asio::steady_timer timer(io);
  const auto end = Clock::now() + window;
  std::function<void(const std::error_code&)> tick = [&](const std::error_code&) {
    if (Clock::now() >= end) return;
    timer.expires_after(period);
    timer.async_wait(tick);
  };
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  tick({});
  io.run();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  return 100.0 * (process_cpu_seconds() - cpu_before) / wall;
}

void BM_PitgrabRecordingCpuShare(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "bench-pitgrab-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temp folder");
    return;
  }
  setenv("PACEFOLD_SHM_DIR", folder.c_str(), 1);

  test_kit::lmu::LmuSimOptions sim_options;
  sim_options.script.player_lap_seconds = {3600.0};  // no lap ends: recording all the way
  sim_options.script.rate_hz = 60.0;
  sim_options.script.quit_after_s = 120.0;
  auto sim = test_kit::lmu::LmuSimProcess::start(sim_options);
  if (!sim) {
    state.SkipWithError(("lmu-sim: " + sim.error().text).c_str());
    return;
  }

  const auto window = std::chrono::seconds(state.range(0));
  double share = 0.0;
  double sleeps_per_s = 0.0;
  for (auto _ : state) {
    auto adapter = sim_bridge::make_lmu_adapter();
    pacefold::pitgrab::SteadyCaptureClock clock;
    std::ostringstream out;
    pacefold::pitgrab::CaptureOptions options;
    options.output_dir = folder;
    options.poll_ms = static_cast<std::uint64_t>(state.range(1));
    options.max_wait_secs = static_cast<std::uint64_t>(window.count());  // ends the run
    pacefold::pitgrab::CaptureEnv env;
    env.adapter = adapter.get();
    env.clock = &clock;
    env.out = &out;

    // The tool's own runtime: its threads, with the calling thread driving the run.
    asio::io_context runtime(pacefold::pitgrab::kRuntimeThreads);
    const double cpu_before = process_cpu_seconds();
    const double sleeps_before = process_sleeps();
    const auto wall_before = Clock::now();
    std::optional<std::expected<void, pacefold::pitgrab::CaptureError>> result;
    asio::co_spawn(
        runtime, pacefold::pitgrab::run_capture(options, env),
        [&](std::exception_ptr e, std::expected<void, pacefold::pitgrab::CaptureError> r) {
          if (!e) result = std::move(r);
          runtime.stop();
        });
    std::vector<std::jthread> helpers;
    for (int i = 1; i < pacefold::pitgrab::kRuntimeThreads; ++i)
      helpers.emplace_back([&] { runtime.run(); });
    runtime.run();
    helpers.clear();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    sleeps_per_s = (process_sleeps() - sleeps_before) / wall;
    if (!result || *result || out.str().find("Recording until") == std::string::npos) {
      state.SkipWithError("the run did not record");
      break;
    }
    share = 100.0 * cpu / wall;
  }
  state.counters["cpu_percent"] = share;
  state.counters["ratio"] = share / 1.0;
  state.counters["sleeps_per_s"] = sleeps_per_s;
  state.counters["timer_percent"] =
      bare_timer_share(std::chrono::milliseconds(state.range(1)), std::chrono::seconds(3));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
// Arguments: seconds of recording, poll interval in ms.
BENCHMARK(BM_PitgrabRecordingCpuShare)
    ->ArgNames({"secs", "poll_ms"})
    ->Args({5, 16})
    ->Args({5, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
