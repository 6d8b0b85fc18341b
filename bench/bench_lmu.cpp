// Le Mans Ultimate hot paths, each next to a reference measured in the same run:
// - lmu_copy_snapshot (lock, fresh buffer, copy, release) against a plain memcpy of the same bytes
//   into a fresh buffer; counter "ratio" = snapshot / memcpy.
// - lmu_build_frame per frame against copying the player's 1,888-byte telemetry entry; "ratio".
// - the "lmu-capture" thread's CPU share while the kit's game (another process) publishes at
//   400 Hz to two subscribers; counter "cpu_percent" (goal: under 5 % of one core, "goal_ratio"
//   = share / 5 %), "process_percent" with the subscribers' threads, and "ratio" against
//   "bare_percent": a bare thread that only waits for the same event and copies the region;
//   "sleeps_per_s" counts the worker's own wake-ups.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cpu_time.hpp"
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

using pf_bench::process_cpu_seconds;

// Run time of one thread of this process, in seconds, from the scheduler's nanosecond account.
double thread_cpu_seconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0.0;
  in >> ns;
  return ns / 1e9;
}

// Times thread `tid` went to sleep of its own accord (each one a wake-up later).
double thread_sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stod(line.substr(24));
  }
  return 0.0;
}

// The id of this process's thread called `name`, or 0.
pid_t find_thread(std::string_view name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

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

struct Share {
  double thread = 0.0;        // percent of one core
  double process = 0.0;       // percent of one core
  double sleeps_per_s = 0.0;  // of the thread
};

// CPU of thread `tid` and of the whole process over `window`.
Share measure(pid_t tid, std::chrono::milliseconds window) {
  const double t0 = thread_cpu_seconds(tid);
  const double p0 = process_cpu_seconds();
  const double s0 = thread_sleeps(tid);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(window);
  const double wall = seconds(Clock::now() - w0);
  return {100.0 * (thread_cpu_seconds(tid) - t0) / wall,
          100.0 * (process_cpu_seconds() - p0) / wall, (thread_sleeps(tid) - s0) / wall};
}

// The least any capture thread does per signal: wait for the data event and copy the region into
// one kept buffer, with no lock, cache or frames. Its share is the same-run reference.
double bare_capture_share(const std::string& prefix, std::chrono::milliseconds window) {
  auto objects = lmu::lmu_open_shared_objects(lmu::LmuObjectNames::with_prefix(prefix));
  if (!objects) return 0.0;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::jthread bare([&] {
    tid.store(current_tid());
    auto buffer = std::make_unique<lmu::LmuData>();
    while (!stop.load()) {
      if (objects->data_event.wait(std::chrono::milliseconds(250)) !=
          platform::WaitResult::signalled)
        continue;
      std::memcpy(static_cast<void*>(buffer.get()), objects->data.data(), lmu::kSnapshotSize);
      benchmark::DoNotOptimize(buffer.get());
      benchmark::ClobberMemory();
    }
  });
  while (tid.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double share = measure(tid.load(), window).thread;
  stop.store(true);
  return share;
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
  const auto window = std::chrono::seconds(2);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::jthread runtime([&] { io.run(); });
  sim_bridge::LmuAdapterOptions adapter_options;
  adapter_options.names = lmu::LmuObjectNames::with_prefix(prefix);
  auto adapter = sim_bridge::make_lmu_adapter(adapter_options);
  auto first = await(io, adapter->subscribe_telemetry());
  auto second = await(io, adapter->subscribe_telemetry());
  const pid_t worker = [&]() -> pid_t {
    if (!first || !second || !await(io, adapter->connect())) return 0;
    for (int i = 0; i < 100; ++i) {
      if (const pid_t tid = find_thread("lmu-capture")) return tid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }();
  if (worker == 0) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Share share;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const std::uint64_t r0 = received.load();
    share = measure(worker, window);
    frames = received.load() - r0;
  }
  done.store(true);
  a.join();
  b.join();
  (void)await(io, adapter->disconnect());
  work.reset();
  io.stop();
  // The adapter is gone: the bare loop is now the only waiter on the data event.
  const double reference = bare_capture_share(prefix, window);
  // The game quits as a game does, taking its objects with it.
  (void)sim->quit();
  state.counters["cpu_percent"] = share.thread;
  state.counters["process_percent"] = share.process;  // with the two subscribers' threads
  state.counters["bare_percent"] = reference;
  state.counters["sleeps_per_s"] = share.sleeps_per_s;
  state.counters["ratio"] = reference > 0.0 ? share.thread / reference : 0.0;
  state.counters["goal_ratio"] = share.thread / 5.0;
  state.counters["frames_per_s"] =
      static_cast<double>(frames) / 2.0 / std::chrono::duration<double>(window).count();
}
BENCHMARK(BM_LmuWorkerCpuAt400Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
