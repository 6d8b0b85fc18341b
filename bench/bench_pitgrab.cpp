// pitgrab's cost while it records: the whole capture run (adapter worker, monitor, the recording
// loop, on a runtime of two threads as the tool's) in this process against the kit's Le Mans
// Ultimate publishing at 60 Hz from another process. Counter "cpu_percent" is this process's CPU
// time over the run in percent of one core (goal at the default 16 ms poll: under 1 %), "ratio" =
// share / 1 %. The reference run polls once a second, so it shows what the adapter's own capture
// worker costs without the loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pacefold/pitgrab/capture_loop.hpp"
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "test_kit/lmu/lmu_game.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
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

    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    std::jthread a([&] { runtime.run(); });
    std::jthread b([&] { runtime.run(); });
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    auto done =
        asio::co_spawn(runtime, pacefold::pitgrab::run_capture(options, env), asio::use_future);
    const auto result = done.get();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    work.reset();
    runtime.stop();
    if (result || out.str().find("Recording until") == std::string::npos) {
      state.SkipWithError("the run did not record");
      break;
    }
    share = 100.0 * cpu / wall;
  }
  state.counters["cpu_percent"] = share;
  state.counters["ratio"] = share / 1.0;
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
