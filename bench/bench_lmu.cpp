// Le Mans Ultimate hot paths, each next to a reference measured in the same run:
// - lmu_copy_snapshot (lock, fresh buffer, copy, release) against a plain memcpy of the same bytes
//   into a fresh buffer; counter "ratio" = snapshot / memcpy.
// - lmu_build_frame per frame against copying the player's 1,888-byte telemetry entry; "ratio".
// - the capture worker's CPU share while the kit's game (another process) publishes at 400 Hz to
//   two subscribers; counter "cpu_percent" (goal: under 5 % of one core) and "ratio" = share / 5 %.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::lmu;
namespace lmu = sim_bridge::lmu;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_LmuCopySnapshotVsMemcpy(benchmark::State& state) {
  kit::LmuScript script;
  const std::string prefix = test_kit::unique_name("pfBenchLmu") + "_";
  script.names = kit::LmuObjectNames::with_prefix(prefix);
  auto game = kit::LmuGame::create(script);
  auto objects = lmu::lmu_open_shared_objects(lmu::LmuObjectNames::with_prefix(prefix));
  if (!game || !objects) {
    state.SkipWithError("shared memory unavailable");
    return;
  }
  Clock::duration snap{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto copy = lmu::lmu_copy_snapshot(*objects);
    benchmark::DoNotOptimize(copy);
    const auto t1 = Clock::now();
    auto buffer = std::make_shared_for_overwrite<lmu::LmuData>();
    std::memcpy(static_cast<void*>(buffer.get()), objects->data.data(), lmu::kSnapshotSize);
    benchmark::DoNotOptimize(buffer.get());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    snap += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] = seconds(snap) / seconds(plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lmu::kSnapshotSize));
}
BENCHMARK(BM_LmuCopySnapshotVsMemcpy);

void BM_LmuBuildFrame(benchmark::State& state) {
  kit::LmuScript script;
  script.cars = 20;
  script.player_slot = 13;
  kit::LmuSession session(script);
  kit::LmuImage image;
  for (int i = 0; i < 300; ++i) session.step(image);
  auto data = std::make_shared<lmu::LmuData>();
  std::memcpy(static_cast<void*>(data.get()), image.bytes().data(), lmu::kSnapshotSize);
  const auto player = lmu::find_player(*data);
  if (!player) {
    state.SkipWithError("no player");
    return;
  }
  lmu::LmuTelemetryEntry entry;
  Clock::duration build{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto frame = lmu::lmu_build_frame(*data);
    benchmark::DoNotOptimize(frame);
    const auto t1 = Clock::now();
    std::memcpy(static_cast<void*>(&entry), player->telemetry, sizeof(entry));
    benchmark::DoNotOptimize(&entry);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    build += t1 - t0;
    reference += t2 - t1;
  }
  state.counters["ratio"] = seconds(build) / seconds(reference);
}
BENCHMARK(BM_LmuBuildFrame);

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class T>
T await(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto result = promise.get_future();
  asio::co_spawn(
      io,
      [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        promise.set_value(co_await std::move(task));
      },
      asio::detached);
  return result.get();
}

void BM_LmuWorkerCpuAt400Hz(benchmark::State& state) {
  kit::LmuSimOptions options;
  const std::string prefix = test_kit::unique_name("pfBenchCpu") + "_";
  options.script.names = kit::LmuObjectNames::with_prefix(prefix);
  options.script.rate_hz = 400.0;
  options.script.cars = 20;
  auto sim = kit::LmuSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::jthread runtime([&] { io.run(); });
  sim_bridge::LmuAdapterOptions adapter_options;
  adapter_options.names = lmu::LmuObjectNames::with_prefix(prefix);
  auto adapter = sim_bridge::make_lmu_adapter(adapter_options);
  auto first = await(io, adapter->subscribe_telemetry());
  auto second = await(io, adapter->subscribe_telemetry());
  if (!first || !second || !await(io, adapter->connect())) {
    state.SkipWithError("could not connect");
    work.reset();
    io.stop();
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  auto drain = [&](sim_bridge::TelemetryReceiver& rx) {
    while (!done.load()) {
      if (rx.recv_for(std::chrono::milliseconds(50))) received.fetch_add(1);
    }
  };
  std::jthread a([&] { drain(*first); });
  std::jthread b([&] { drain(*second); });
  double cpu = 0.0, wall = 0.0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu += process_cpu_seconds() - c0;
    wall += seconds(Clock::now() - w0);
  }
  done.store(true);
  a.join();
  b.join();
  (void)await(io, adapter->disconnect());
  work.reset();
  io.stop();
  const double share = 100.0 * cpu / wall;
  state.counters["cpu_percent"] = share;
  state.counters["ratio"] = share / 5.0;
  state.counters["frames_per_s"] = static_cast<double>(received.load()) / 2.0 / wall;
}
BENCHMARK(BM_LmuWorkerCpuAt400Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
